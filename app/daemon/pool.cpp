#include "app/daemon/pool.hpp"

namespace lorimet::daemon {

Pool::Pool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() { close(); }

bool Pool::post(std::function<void()> job) {
  {
    support::Lock lk(mutex_);
    if (closing_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void Pool::close() {
  {
    support::Lock lk(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Pool::work() {
  for (;;) {
    std::function<void()> job;
    {
      support::Lock lk(mutex_);
      cv_.wait(lk.held(), [&]() REQUIRES(mutex_) { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closing, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // its captures (a Respond among them) go before the next wait
  }
}

}  // namespace lorimet::daemon
