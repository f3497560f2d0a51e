#include "app/daemon/pool.hpp"

#include <fmt/format.h>

#include "app/daemon/log.hpp"

namespace lorimet::daemon {

void Pool::Waiter::wake() {
  {
    support::Lock lk(mutex);
    woken = true;
  }
  cv.notify_one();
}

void Pool::Waiter::wait() {
  support::Lock lk(mutex);
  cv.wait(lk.held(), [&]() REQUIRES(mutex) { return woken; });
  woken = false;
}

Pool::Pool(std::size_t threads) {
  waiters_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) waiters_.push_back(std::make_unique<Waiter>());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this, w = waiters_[i].get()] { work(*w); });
}

Pool::~Pool() { close(); }

bool Pool::post(std::function<void()> job) {
  Waiter* idle = nullptr;
  {
    support::Lock lk(mutex_);
    if (closing_) return false;
    jobs_.push_back(std::move(job));
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
    }
  }
  if (idle) idle->wake();
  return true;
}

void Pool::close() {
  std::vector<Waiter*> idle;
  {
    support::Lock lk(mutex_);
    closing_ = true;
    idle.swap(idle_);
  }
  for (Waiter* w : idle) w->wake();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Pool::work(Waiter& me) {
  for (;;) {
    std::function<void()> job;
    {
      support::Lock lk(mutex_);
      while (!closing_ && jobs_.empty()) {
        // Listed before the lock is let go: a post from then on finds it and wakes it.
        idle_.push_back(&me);
        lk.unlock();
        me.wait();
        lk.lock();
      }
      if (jobs_.empty()) return;  // closing, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // The job's work is lost; a request it held is answered 500 as its Respond goes below.
      log_line(fmt::format("a job of the blocking pool failed: {}; what it was doing is lost, and a "
                           "request it held is answered 500",
                           exception_text(std::current_exception())));
    }
    job = nullptr;  // its captures (a Respond among them) go before the next wait
  }
}

}  // namespace lorimet::daemon
