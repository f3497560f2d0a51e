#include "app/daemon/stop.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace lorimet::daemon {

namespace detail {
struct StopState {
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  bool firing = false;  // hooks are running outside the mutex
  std::condition_variable hooks_done;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> hooks;
};
}  // namespace detail

StopSignal::StopSignal() : state_(std::make_shared<detail::StopState>()) {}

void StopSignal::fire() const {
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lk(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    state_->firing = true;
    hooks.swap(state_->hooks);
  }
  state_->cv.notify_all();
  for (auto& [id, hook] : hooks) {
    try {
      hook();
    } catch (...) {
    }
  }
  {
    std::lock_guard lk(state_->mutex);
    state_->firing = false;
  }
  state_->hooks_done.notify_all();
}

bool StopSignal::fired() const {
  std::lock_guard lk(state_->mutex);
  return state_->fired;
}

bool StopSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(state_->mutex);
  return state_->cv.wait_until(lk, deadline, [&] { return state_->fired; });
}

std::uint64_t StopSignal::on_fire(std::function<void()> hook) const {
  {
    std::lock_guard lk(state_->mutex);
    if (!state_->fired) {
      const auto id = state_->next_id++;
      state_->hooks.emplace(id, std::move(hook));
      return id;
    }
  }
  try {
    hook();
  } catch (...) {
  }
  return 0;
}

void StopSignal::forget(std::uint64_t id) const {
  std::unique_lock lk(state_->mutex);
  state_->hooks.erase(id);
  // A hook taken out by fire() may be running right now; wait for it to finish. (A hook that
  // forgets itself would wait for itself: hooks never call forget.)
  state_->hooks_done.wait(lk, [&] { return !state_->firing; });
}

}  // namespace lorimet::daemon
