#include "app/daemon/stop.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/daemon/log.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::daemon {

namespace detail {
struct StopState {
  mutable support::Mutex mutex;
  std::condition_variable cv;
  bool fired GUARDED_BY(mutex) = false;
  bool firing GUARDED_BY(mutex) = false;  // hooks are running outside the mutex
  std::condition_variable hooks_done;
  std::uint64_t next_id GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, std::function<void()>> hooks GUARDED_BY(mutex);
};
}  // namespace detail

namespace {

// A hook that throws is written to the log; the stop goes on with the other hooks.
void run_hook(const std::function<void()>& hook) {
  try {
    hook();
  } catch (...) {
    log_line(fmt::format("a stop hook failed: {}; the stop goes on without it",
                         exception_text(std::current_exception())));
  }
}

}  // namespace

StopSignal::StopSignal() : state_(std::make_shared<detail::StopState>()) {}

void StopSignal::fire() const {
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    support::Lock lk(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    state_->firing = true;
    hooks.swap(state_->hooks);
  }
  state_->cv.notify_all();
  for (auto& [id, hook] : hooks) run_hook(hook);
  {
    support::Lock lk(state_->mutex);
    state_->firing = false;
  }
  state_->hooks_done.notify_all();
}

bool StopSignal::fired() const {
  support::Lock lk(state_->mutex);
  return state_->fired;
}

bool StopSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  support::Lock lk(state_->mutex);
  return state_->cv.wait_until(lk.held(), deadline,
                               [&]() REQUIRES(state_->mutex) { return state_->fired; });
}

std::uint64_t StopSignal::on_fire(std::function<void()> hook) const {
  {
    support::Lock lk(state_->mutex);
    if (!state_->fired) {
      const auto id = state_->next_id++;
      state_->hooks.emplace(id, std::move(hook));
      return id;
    }
  }
  run_hook(hook);
  return 0;
}

void StopSignal::forget(std::uint64_t id) const {
  support::Lock lk(state_->mutex);
  state_->hooks.erase(id);
  // A hook taken out by fire() may be running right now; wait for it to finish. (A hook that
  // forgets itself would wait for itself: hooks never call forget.)
  state_->hooks_done.wait(lk.held(), [&]() REQUIRES(state_->mutex) { return !state_->firing; });
}

}  // namespace lorimet::daemon
