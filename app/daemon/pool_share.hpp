#pragma once
// A share of the blocking pool for one kind of job (the Brain's): at most `limit` of them are
// in the pool (queued or running) at once; the others wait here, in arrival order, outside the
// pool's queue, so a burst of them never stands in front of other work such as tool calls.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "support/thread_safety.hpp"

namespace lorimet::daemon {

class PoolShare : public std::enable_shared_from_this<PoolShare> {
 public:
  // A place in the share. Whoever holds it holds the place: the job keeps it until the job
  // itself is destroyed (after it ran, or when the pool refused it), which lets the next
  // waiting job in.
  using Place = std::shared_ptr<void>;

  // The share for jobs that keep a core busy from start to end (the Brain's graph builds):
  // at most half the pool's threads and at most a quarter of the cores the process may use, at
  // least one. See the definition for why.
  static std::size_t for_busy_jobs(std::size_t pool_threads, std::size_t usable_cores);

  // Make one through std::make_shared: places refer back to it.
  explicit PoolShare(std::size_t limit);

  // Calls start(place) now when a place is free, else later, from the thread that frees one.
  // `start` posts the job that keeps the place; it must not block.
  void enter(std::function<void(Place)> start);

  std::size_t limit() const { return limit_; }

 private:
  Place place();
  void leave();

  const std::size_t limit_;
  support::Mutex mu_;
  std::size_t taken_ GUARDED_BY(mu_) = 0;
  std::deque<std::function<void(Place)>> waiting_ GUARDED_BY(mu_);
  // The thread now starting waiting jobs: a place freed inside one of those starts (a job the
  // pool refused at once) leaves the starting to it rather than recursing.
  std::thread::id starter_ GUARDED_BY(mu_);
};

}  // namespace lorimet::daemon
