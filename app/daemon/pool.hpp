#pragma once
// The daemon's blocking pool: a fixed number of threads for work that may block (store writes,
// file reads), so that the I/O threads never wait on it. close() runs every job already
// taken, then joins the threads; a job posted after that is refused.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/thread_safety.hpp"

namespace lorimet::daemon {

class Pool {
 public:
  explicit Pool(std::size_t threads);
  ~Pool();  // close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a job; false (and the job dropped) once the pool is closing. An exception thrown
  // by a job is swallowed.
  bool post(std::function<void()> job);
  // Runs what is queued and running to its end, then joins every thread. Idempotent.
  void close();

 private:
  void work();

  support::Mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace lorimet::daemon
