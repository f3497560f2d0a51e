#pragma once
// The in-memory part of the task board that a whole process shares: the board's clock and the
// table of claim leases. The tasks themselves are entries of the store.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace lorimet::board {

using Time = std::chrono::system_clock::time_point;

// The store key of a board task: "{namespace}:task:{task id}".
std::string task_key(std::string_view ns, std::string_view task_id);

// The board's time source. One implementation is shared by the whole process.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // Debug text form, for diagnostics.
  virtual std::string debug() const = 0;
};

// The wall clock.
class SystemClock final : public Clock {
 public:
  Time now() const override;
  std::string debug() const override;  // "SystemClock"
};

// An in-memory claim on a task: who holds it and until when.
struct Lease {
  std::string holder;
  Time expires{};

  bool operator==(const Lease&) const = default;
};

// Task key -> lease, behind one mutex.
class LeaseTable {
 public:
  using Map = std::map<std::string, Lease, std::less<>>;

  // Runs f(Map&) with the table locked and returns what it returns. f must not call back into
  // the same table.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(map_);
  }

 private:
  std::mutex mutex_;
  Map map_;
};

// The process-wide board state. Built by the shared state with a SystemClock and an empty
// lease table.
struct Board {
  std::shared_ptr<const Clock> clock;
  LeaseTable leases;
};

}  // namespace lorimet::board
