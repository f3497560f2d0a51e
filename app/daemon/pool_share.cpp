#include "app/daemon/pool_share.hpp"

#include <algorithm>

namespace lorimet::daemon {

std::size_t PoolShare::half_of(std::size_t pool_threads) { return std::max<std::size_t>(1, pool_threads / 2); }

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
