// The broadcast ring: order, lag, waiting with a deadline, waking from another thread, the wake
// hook, the bus closing, and many publishers with live and stalled subscribers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "app/events/events.hpp"

namespace lorimet::events {
namespace {

using State = Subscription::State;
using std::chrono::steady_clock;

constexpr std::uint64_t kN = Events::kCapacity;

// A small event that names itself by its schema field, so checks need no parsing.
Event numbered(std::uint32_t n) {
  Event e = Event::about("c", std::nullopt);
  e.schema = n;
  return e;
}

steady_clock::time_point far() { return steady_clock::now() + std::chrono::minutes(2); }

TEST(Bus, SubscribersSeeEventsPublishedAfterThemInOrder) {
  Events bus;
  bus.publish(numbered(0));  // nobody listens: dropped
  Subscription a = bus.subscribe();
  bus.publish(numbered(1));
  Subscription b = bus.subscribe();
  bus.publish(numbered(2));

  auto a1 = a.try_next();
  auto a2 = a.try_next();
  ASSERT_EQ(a1.state, State::event);
  ASSERT_EQ(a2.state, State::event);
  EXPECT_EQ(a1.event->event.schema, 1u);
  EXPECT_EQ(a2.event->event.schema, 2u);
  EXPECT_EQ(a.try_next().state, State::empty);

  auto b2 = b.try_next();
  ASSERT_EQ(b2.state, State::event);
  EXPECT_EQ(b2.event.get(), a2.event.get());  // written once, shared
  EXPECT_EQ(b2.event->json, b2.event->event.json());
  EXPECT_EQ(b.try_next().state, State::empty);
}

TEST(Bus, AStalledSubscriberLearnsWhatItMissedThenReadsTheNewest) {
  Events bus;
  Subscription stalled = bus.subscribe();
  for (std::uint32_t i = 0; i < 1500; ++i) bus.publish(numbered(i));

  auto lag = stalled.try_next();
  ASSERT_EQ(lag.state, State::lagged);
  EXPECT_EQ(lag.missed, 1500 - kN);
  for (std::uint32_t i = 1500 - kN; i < 1500; ++i) {
    auto n = stalled.try_next();
    ASSERT_EQ(n.state, State::event);
    ASSERT_EQ(n.event->event.schema, i);
  }
  EXPECT_EQ(stalled.try_next().state, State::empty);

  // Exactly full is no lag.
  for (std::uint32_t i = 0; i < kN; ++i) bus.publish(numbered(i));
  auto first = stalled.try_next();
  ASSERT_EQ(first.state, State::event);
  EXPECT_EQ(first.event->event.schema, 0u);
}

TEST(Bus, WaitingEndsOnAnEventTheDeadlineOrAWake) {
  Events bus;
  Subscription sub = bus.subscribe();

  auto timed_out = sub.next(steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_EQ(timed_out.state, State::empty);

  std::thread publisher([&] { bus.publish(numbered(7)); });
  auto got = sub.next(far());
  publisher.join();
  ASSERT_EQ(got.state, State::event);
  EXPECT_EQ(got.event->event.schema, 7u);

  // wake() counts whether it comes before or during the wait.
  std::thread waker([&] { sub.wake(); });
  EXPECT_EQ(sub.next(far()).state, State::empty);
  waker.join();
}

TEST(Bus, TheWakeHookFiresOnceWhenSomethingArrivesAfterAnEmptyRead) {
  Events bus;
  Subscription sub = bus.subscribe();
  std::atomic<int> calls{0};
  sub.on_wake([&] { ++calls; });

  bus.publish(numbered(1));  // not armed yet: nobody has found the subscription empty
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(sub.try_next().state, State::event);
  ASSERT_EQ(sub.try_next().state, State::empty);
  bus.publish(numbered(2));
  bus.publish(numbered(3));
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(sub.try_next().state, State::event);
  ASSERT_EQ(sub.try_next().state, State::event);
  ASSERT_EQ(sub.try_next().state, State::empty);
  sub.wake();
  EXPECT_EQ(calls, 2);
  bus.publish(numbered(4));
  EXPECT_EQ(calls, 3);

  // A throwing hook is contained.
  sub.on_wake([] { throw 1; });
  ASSERT_EQ(sub.try_next().state, State::event);
  ASSERT_EQ(sub.try_next().state, State::empty);
  bus.publish(numbered(5));
  ASSERT_EQ(sub.try_next().state, State::event);

  // A hook that threw woke nobody: the next event calls it again, without the reader having
  // looked in between, and once it has run the reader is no longer armed.
  int attempts = 0;
  sub.on_wake([&] {
    if (++attempts == 1) throw std::bad_alloc();
  });
  ASSERT_EQ(sub.try_next().state, State::empty);
  bus.publish(numbered(6));
  EXPECT_EQ(attempts, 1);
  bus.publish(numbered(7));
  EXPECT_EQ(attempts, 2);
  bus.publish(numbered(8));
  EXPECT_EQ(attempts, 2);
  sub.wake();
  EXPECT_EQ(attempts, 3);
  for (int seq = 6; seq <= 8; ++seq) ASSERT_EQ(sub.try_next().state, State::event);
}

TEST(Bus, ClosingDeliversWhatIsHeldThenEnds) {
  std::optional<Events> bus(std::in_place);
  Subscription reader = bus->subscribe();
  Subscription waiter = bus->subscribe();
  std::atomic<int> calls{0};
  reader.on_wake([&] { ++calls; });
  bus->publish(numbered(1));
  ASSERT_EQ(waiter.try_next().state, State::event);

  std::thread closer([&] { bus.reset(); });
  EXPECT_EQ(waiter.next(far()).state, State::closed);
  closer.join();
  EXPECT_EQ(calls, 1);

  auto held = reader.try_next();
  ASSERT_EQ(held.state, State::event);
  EXPECT_EQ(held.event->event.schema, 1u);
  EXPECT_EQ(reader.try_next().state, State::closed);
  EXPECT_EQ(reader.next(far()).state, State::closed);

  Subscription moved = std::move(reader);
  EXPECT_EQ(reader.try_next().state, State::closed);  // NOLINT: moved-from reads as closed
  EXPECT_EQ(Subscription().next(far()).state, State::closed);
}

TEST(Bus, ManyPublishersOneOrderForEveryLiveSubscriber) {
  constexpr std::uint32_t kPublishers = 8, kEach = 100'000;
  constexpr std::uint64_t kTotal = std::uint64_t{kPublishers} * kEach;
  Events bus;

  struct Seen {
    std::vector<std::uint64_t> seq;
    std::vector<std::uint32_t> who;  // publisher * kEach + count
    std::uint64_t missed = 0;
  };
  constexpr int kLive = 3;
  std::vector<Seen> seen(kLive);
  std::vector<Subscription> subs;
  for (int i = 0; i < kLive; ++i) subs.push_back(bus.subscribe());
  Subscription stalled = bus.subscribe();

  std::vector<std::thread> readers;
  for (int i = 0; i < kLive; ++i)
    readers.emplace_back([&, i] {
      Seen& s = seen[i];
      while (s.seq.size() + s.missed < kTotal) {
        auto n = subs[i].next(far());
        if (n.state == State::lagged) s.missed += n.missed;
        if (n.state == State::event) {
          s.seq.push_back(n.event->seq);
          s.who.push_back(n.event->event.schema);
        }
        if (n.state == State::empty || n.state == State::closed) return;  // a fault
      }
    });
  std::vector<std::thread> publishers;
  for (std::uint32_t p = 0; p < kPublishers; ++p)
    publishers.emplace_back([&, p] {
      for (std::uint32_t k = 0; k < kEach; ++k) bus.publish(numbered(p * kEach + k));
    });
  for (auto& t : publishers) t.join();
  for (auto& t : readers) t.join();

  // Every live subscriber read (or was told it missed) everything, in one shared order in
  // which each publisher's events keep the order it published them in.
  std::vector<std::uint32_t> by_seq(kTotal, UINT32_MAX);
  for (const Seen& s : seen) {
    ASSERT_EQ(s.seq.size() + s.missed, kTotal);
    std::vector<std::int64_t> last(kPublishers, -1);
    for (std::size_t i = 0; i < s.seq.size(); ++i) {
      if (i) {
        ASSERT_LT(s.seq[i - 1], s.seq[i]);
      }
      std::uint32_t& slot = by_seq[s.seq[i]];
      if (slot == UINT32_MAX) slot = s.who[i];
      ASSERT_EQ(slot, s.who[i]) << "two subscribers saw different events at " << s.seq[i];
      const std::uint32_t p = s.who[i] / kEach;
      ASSERT_LT(last[p], std::int64_t{s.who[i] % kEach});
      last[p] = s.who[i] % kEach;
    }
  }

  // The stalled one learns how much it missed, then reads the newest kN in order.
  auto lag = stalled.try_next();
  ASSERT_EQ(lag.state, State::lagged);
  EXPECT_EQ(lag.missed, kTotal - kN);
  for (std::uint64_t i = kTotal - kN; i < kTotal; ++i) {
    auto n = stalled.try_next();
    ASSERT_EQ(n.state, State::event);
    ASSERT_EQ(n.event->seq, i);
    if (by_seq[i] != UINT32_MAX) {
      ASSERT_EQ(n.event->event.schema, by_seq[i]);
    }
  }
  EXPECT_EQ(stalled.try_next().state, State::empty);
}

}  // namespace
}  // namespace lorimet::events
