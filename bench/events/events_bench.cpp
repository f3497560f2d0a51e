// Publish rate of the event bus with 0, 1 and 8 subscribers that keep up, and with one that
// has stalled, against the plain fan-out measured in the same run: one mutex-guarded
// std::deque per subscriber, each publish copying the event into every queue (bounded to the
// same 1,024 events by dropping the oldest).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/events/events.hpp"

namespace {

using lorimet::events::Event;
using lorimet::events::Events;
using lorimet::events::Subscription;

Event sample() {
  Event e = Event::about("claude-code", "shop");
  e.operation = "put";
  e.key = "notes/2024-05-01/standup";
  e.branch = "main";
  e.detail = "stored 412 bytes";
  return e;
}

std::chrono::steady_clock::time_point far() {
  return std::chrono::steady_clock::now() + std::chrono::minutes(10);
}

// range(0): subscribers that keep reading; range(1): 1 adds one that never reads.
void BM_BusPublish(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  Events bus;
  std::atomic<bool> stop{false};
  std::vector<Subscription> subs;
  for (int i = 0; i < live; ++i) subs.push_back(bus.subscribe());
  Subscription stalled;
  if (state.range(1)) stalled = bus.subscribe();
  std::vector<std::thread> readers;
  for (auto& s : subs)
    readers.emplace_back([&stop, &s] {
      while (!stop.load()) {
        auto n = s.next(far());
        if (n.state == Subscription::State::closed) return;
        benchmark::DoNotOptimize(n.event);
      }
    });

  const Event e = sample();
  for (auto _ : state) bus.publish(e);
  state.SetItemsProcessed(state.iterations());

  stop = true;
  for (auto& s : subs) s.wake();
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_BusPublish)->Args({0, 0})->Args({1, 0})->Args({8, 0})->Args({0, 1})->Args({1, 1})->UseRealTime();

// The peer: a queue per subscriber.
struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Event> events;
  bool stop = false;
};

void BM_DequeFanOut(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  const int total = live + static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<Queue>> queues;
  for (int i = 0; i < total; ++i) queues.push_back(std::make_unique<Queue>());
  std::vector<std::thread> readers;
  for (int i = 0; i < live; ++i)
    readers.emplace_back([q = queues[i].get()] {
      std::deque<Event> batch;
      for (;;) {
        {
          std::unique_lock lock(q->m);
          q->cv.wait(lock, [&] { return q->stop || !q->events.empty(); });
          if (q->stop) return;
          batch.swap(q->events);
        }
        // Each subscriber writes the JSON of what it reads.
        for (const Event& e : batch) benchmark::DoNotOptimize(e.json());
        batch.clear();
      }
    });

  const Event e = sample();
  for (auto _ : state) {
    for (auto& q : queues) {
      {
        std::lock_guard lock(q->m);
        q->events.push_back(e);
        if (q->events.size() > Events::kCapacity) q->events.pop_front();
      }
      q->cv.notify_one();
    }
  }
  state.SetItemsProcessed(state.iterations());

  for (auto& q : queues) {
    std::lock_guard lock(q->m);
    q->stop = true;
    q->cv.notify_all();
  }
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_DequeFanOut)->Args({0, 0})->Args({1, 0})->Args({8, 0})->Args({0, 1})->Args({1, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
