#pragma once
// The daemon's blocking pool: a fixed number of threads for work that may block (store writes,
// file reads), so that the I/O threads never wait on it. close() runs every job already
// taken, then joins the threads; a job posted after that is refused.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
  // by a job ends only that job: the daemon's log gets a line saying so, and a Respond the job
  // held answers 500 as it goes.
  bool post(std::function<void()> job);
  // Runs what is queued and running to its end, then joins every thread. Idempotent.
  void close();

 private:
  // Where an idle thread sleeps until a post hands it a job. Each thread has its own, so a post
  // wakes the thread that went idle last (its stack and data still warm) rather than any.
  struct Waiter {
    support::Mutex mutex;
    std::condition_variable cv;
    bool woken GUARDED_BY(mutex) = false;
    void wake();
    void wait();
  };

  void work(Waiter& me);

  support::Mutex mutex_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  std::vector<Waiter*> idle_ GUARDED_BY(mutex_);  // threads waiting for a job, the latest last
  bool closing_ GUARDED_BY(mutex_) = false;
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::vector<std::thread> threads_;
};

}  // namespace lorimet::daemon
