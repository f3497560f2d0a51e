#pragma once
// The broadcast ring under the event bus (events.hpp), shared by the bus and its subscriptions.
//
// Publishers take a sequence number with one fetch-add and put the event into slot
// seq % kCapacity, unless a newer event got there first, then stamp the slot with seq + 1. A
// subscriber reading position p looks at the stamp of p's slot: an older stamp means p is not
// published yet (wait), p's own stamp means read it, a newer one means the slot went round
// (it lagged, and skips to the oldest position still held). Each slot's lock is held only to
// swap or copy one pointer; a subscriber that finds nothing takes no lock at all.
//
// Waking: a subscriber that found nothing arms itself and looks again; a publisher, after
// stamping, wakes the armed subscribers. Stamps and the armed count are sequentially
// consistent, so either the subscriber's second look sees the event or the publisher sees it
// armed. While nobody is armed a publisher reads one counter and does nothing per subscriber.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/events/events.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::events {

namespace detail {

struct Waker {
  std::atomic<bool> armed{false};
  support::Mutex m;
  std::condition_variable cv;
  bool signalled GUARDED_BY(m) = false;    // something may be ready
  bool interrupted GUARDED_BY(m) = false;  // wake() was called
  std::function<void()> hook GUARDED_BY(m);

  // Sets the flag, wakes a waiting `next` and calls the hook. `armed_count` is the bus's count
  // of armed wakers.
  void signal(bool interrupt, std::atomic<std::size_t>& armed_count) {
    support::Lock lock(m);
    (interrupt ? interrupted : signalled) = true;
    cv.notify_all();
    if (!hook) return;
    try {
      hook();
    } catch (...) {
      // Swallowed: the hook's failure (the daemon's event stream, out of memory while handing
      // the wake to its connection) is no failure of whoever signals, a tool call publishing
      // or the bus closing. But its reader was not woken and would sleep through every later
      // event, so the waker is armed again: the next event calls the hook once more. (Armed
      // under the lock, so a subscription letting go of its hook disarms it after this.)
      if (!armed.exchange(true)) armed_count.fetch_add(1);
    }
  }
};

using WakerList = std::vector<std::shared_ptr<Waker>>;

struct Slot {
  std::atomic<std::uint64_t> stamp{0};  // seq + 1 of the event held; 0 while empty
  support::Mutex m;
  std::shared_ptr<const Published> item GUARDED_BY(m);
};

struct Bus {
  std::array<Slot, Events::kCapacity> ring;
  alignas(64) std::atomic<std::uint64_t> tail{0};  // the next sequence number
  alignas(64) std::atomic<std::size_t> subscribers{0};
  std::atomic<std::size_t> armed{0};
  std::atomic<bool> closed{false};
  // The subscribers' wakers, replaced whole on (un)subscribing; the lock is held only to copy or
  // replace the pointer, never while waking.
  support::Mutex wakers_mutex;
  std::shared_ptr<const WakerList> wakers GUARDED_BY(wakers_mutex) =
      std::make_shared<const WakerList>();

  std::shared_ptr<const WakerList> current_wakers() {
    support::Lock lock(wakers_mutex);
    return wakers;
  }

  void change_wakers(const std::shared_ptr<Waker>& w, bool add) {
    std::shared_ptr<const WakerList> old;  // freed after the lock is let go
    support::Lock lock(wakers_mutex);
    auto list = std::make_shared<WakerList>(*wakers);
    if (add)
      list->push_back(w);
    else
      std::erase(*list, w);
    old = std::exchange(wakers, std::move(list));
  }

  void put(std::shared_ptr<const Published> mine) {
    const std::uint64_t seq = mine->seq;
    Slot& slot = ring[seq % Events::kCapacity];
    {
      support::Lock lock(slot.m);
      if (slot.item && slot.item->seq > seq) return;  // overtaken: already lost to everyone
      slot.item.swap(mine);  // the old event is freed after the lock is let go
      slot.stamp.store(seq + 1);
    }
  }

  void wake_armed() {
    if (armed.load() == 0) return;
    for (const auto& w : *current_wakers())
      if (w->armed.load() && w->armed.exchange(false)) {
        armed.fetch_sub(1);
        w->signal(false, armed);
      }
  }

  void close() {
    closed.store(true);
    for (const auto& w : *current_wakers()) w->signal(false, armed);
  }
};

}  // namespace detail

}  // namespace lorimet::events
