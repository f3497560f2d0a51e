// Subscriptions: reading the ring, waiting on it and waking.
#include <thread>
#include <utility>

#include "app/events/ring.hpp"

namespace lorimet::events {

Subscription::Subscription(std::shared_ptr<detail::Bus> bus, std::shared_ptr<detail::Waker> waker,
                           std::uint64_t next)
    : bus_(std::move(bus)), waker_(std::move(waker)), next_(next) {}

Subscription::Subscription(Subscription&& o) noexcept
    : bus_(std::move(o.bus_)), waker_(std::move(o.waker_)), next_(o.next_) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    release();
    bus_ = std::move(o.bus_);
    waker_ = std::move(o.waker_);
    next_ = o.next_;
  }
  return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  if (!bus_) return;
  disarm();
  bus_->change_wakers(waker_, false);
  bus_->subscribers.fetch_sub(1);
  {
    // A publisher holding the old list may still signal; it must not call the hook any more.
    support::Lock lock(waker_->m);
    waker_->hook = nullptr;
  }
  disarm();  // a hook that threw meanwhile armed it again
  bus_.reset();
  waker_.reset();
}

void Subscription::arm() {
  if (!waker_->armed.exchange(true)) bus_->armed.fetch_add(1);
}

void Subscription::disarm() {
  if (waker_->armed.exchange(false)) bus_->armed.fetch_sub(1);
}

Subscription::Next Subscription::poll() {
  detail::Slot& slot = bus_->ring[next_ % Events::kCapacity];
  const std::uint64_t stamp = slot.stamp.load();
  if (stamp <= next_) return {};  // not published yet
  if (stamp == next_ + 1) {
    std::shared_ptr<const Published> item;
    {
      support::Lock lock(slot.m);
      item = slot.item;
    }
    if (item->seq == next_) {
      ++next_;
      return {State::event, std::move(item), 0};
    }
  }
  // The slot went round at least once more: everything before tail - kCapacity is gone.
  const std::uint64_t oldest = bus_->tail.load() - Events::kCapacity;
  const std::uint64_t missed = oldest - next_;
  next_ = oldest;
  return {State::lagged, nullptr, missed};
}

Subscription::Next Subscription::try_next() {
  if (!bus_) return {State::closed, nullptr, 0};
  if (Next n = poll(); n.state != State::empty) return n;
  arm();
  if (Next n = poll(); n.state != State::empty) {
    disarm();
    return n;
  }
  if (bus_->closed.load()) {
    disarm();
    return {State::closed, nullptr, 0};
  }
  return {};
}

Subscription::Next Subscription::next(std::chrono::steady_clock::time_point deadline) {
  if (!bus_) return {State::closed, nullptr, 0};
  // A reader that has just caught up usually finds the next event within microseconds while
  // events come fast: look a few times before going to sleep, so publishers need not wake it.
  for (int spin = 0; spin < 64; ++spin) {
    if (Next n = poll(); n.state != State::empty) return n;
    if (bus_->closed.load() || waker_->armed.load()) break;
    std::this_thread::yield();
  }
  detail::Waker& w = *waker_;
  for (;;) {
    {
      support::Lock lock(w.m);
      w.signalled = false;
    }
    if (Next n = try_next(); n.state != State::empty) return n;
    support::Lock lock(w.m);
    if (!w.cv.wait_until(lock.held(), deadline,
                         [&]() REQUIRES(w.m) { return w.signalled || w.interrupted; }))
      return {};
    if (w.interrupted) {
      w.interrupted = false;
      return {};
    }
  }
}

void Subscription::wake() {
  if (waker_) waker_->signal(true, bus_->armed);
}

void Subscription::on_wake(std::function<void()> hook) {
  if (!waker_) return;
  support::Lock lock(waker_->m);
  waker_->hook = std::move(hook);
}

}  // namespace lorimet::events
