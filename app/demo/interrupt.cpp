#include "app/demo/interrupt.hpp"

namespace lorimet::demo {

void Interrupt::trigger() {
  support::Lock lock(mu_);
  triggered_ = true;
  for (proxy::Upstream* session : sessions_) session->stop();
  cv_.notify_all();
}

bool Interrupt::triggered() const {
  support::Lock lock(mu_);
  return triggered_;
}

bool Interrupt::sleep(std::chrono::milliseconds ms) {
  support::Lock lock(mu_);
  return cv_.wait_for(lock.held(), ms, [this]() REQUIRES(mu_) { return triggered_; });
}

void Interrupt::wait() {
  support::Lock lock(mu_);
  cv_.wait(lock.held(), [this]() REQUIRES(mu_) { return triggered_; });
}

Interrupt::Watch::Watch(Interrupt& interrupt, proxy::Upstream& session)
    : interrupt_(interrupt), session_(session) {
  support::Lock lock(interrupt_.mu_);
  interrupt_.sessions_.insert(&session_);
  // A trigger that came just before: the call about to start must not wait for its answer.
  if (interrupt_.triggered_) session_.stop();
}

Interrupt::Watch::~Watch() {
  support::Lock lock(interrupt_.mu_);
  interrupt_.sessions_.erase(&session_);
}

}  // namespace lorimet::demo
