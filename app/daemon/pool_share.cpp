#include "app/daemon/pool_share.hpp"

#include <algorithm>

namespace lorimet::daemon {

std::size_t PoolShare::for_busy_jobs(std::size_t pool_threads, std::size_t usable_cores) {
  // Half the pool keeps threads free for other jobs, but threads are not cores: a graph build
  // keeps its core busy for its whole length, so half of a large pool on a few cores would take
  // every core, and a tool call then waits for a processor rather than a thread. A quarter of the
  // cores leaves the rest to tool calls, the I/O threads sending the built answers and whatever
  // else runs on the machine. Measured with 16 clients reloading a 10^5-entry graph on 6 usable,
  // loaded cores, a tool call's p99 meanwhile: with half the pool (32 of 64 threads) building,
  // 43-88 ms; with two builds, 5-18 ms; with one, 3-25 ms, mostly near its p99 alone.
  return std::max<std::size_t>(1, std::min(pool_threads / 2, usable_cores / 4));
}

PoolShare::PoolShare(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}

PoolShare::Place PoolShare::place() {
  // The place holds the share alive, so a job that outlives the route still gives it back.
  auto self = shared_from_this();
  return Place(static_cast<void*>(this), [self](void*) { self->leave(); });
}

void PoolShare::enter(std::function<void(Place)> start) {
  {
    support::Lock lk(mu_);
    if (taken_ >= limit_) {
      waiting_.push_back(std::move(start));
      return;
    }
    ++taken_;
  }
  start(place());
}

void PoolShare::leave() {
  support::Lock lk(mu_);
  --taken_;
  if (starter_ != std::thread::id()) return;  // that thread sees the freed place below
  starter_ = std::this_thread::get_id();
  while (taken_ < limit_ && !waiting_.empty()) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    ++taken_;
    lk.unlock();
    next(place());
    lk.lock();
  }
  starter_ = std::thread::id();
}

}  // namespace lorimet::daemon
