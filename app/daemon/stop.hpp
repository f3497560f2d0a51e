#pragma once
// The daemon's stop signal: fired once by any holder (the /shutdown route, the idle watcher, a
// termination signal), waited on by every other. Once fired it stays fired. Copies share it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace lorimet::daemon {

namespace detail {
struct StopState;
}

class StopSignal {
 public:
  StopSignal();

  // Fires the signal; only the first call has an effect. Safe from any thread.
  void fire() const;
  bool fired() const;
  // Waits until the signal fires or the deadline passes; true when it fired.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  // Calls `hook` once when the signal fires (at once, on this thread, when it already has).
  // The hook runs on the firing thread: it must be quick and must not throw (one that does is
  // written to the daemon's log). The id removes it.
  std::uint64_t on_fire(std::function<void()> hook) const;
  // Removes a hook; once this returns the hook is not running and will not run.
  void forget(std::uint64_t id) const;

 private:
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace lorimet::daemon
