#pragma once
// The task board: tasks are entries of the store under "{namespace}:task:{id}"; the only state
// of its own is the in-memory table of claim leases that a whole process shares.
//
// Lock order: the lease table first, then the store's own locks. The table stays locked for the
// whole of a claim, finish or plan, store transaction and commit included, so within a process
// the check of a lease, the commit and the change of the lease are one step. Waiting for it
// needs no deadline: every holder does bounded work (at most kAttempts commits) and takes no
// other lock of ours while it holds it. See doc/locks.md.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/board/plans/acceptance.hpp"
#include "app/board/plans/checks.hpp"
#include "app/board/plans/plan.hpp"
#include "app/board/listing.hpp"
#include "app/board/task.hpp"
#include "core/db.hpp"
#include "core/txn.hpp"
#include "core/view.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::board {

using Time = std::chrono::system_clock::time_point;
using lorimet::core::db::Db;

// Commits a claim, finish or plan tries before a head that keeps moving wins.
inline constexpr int kAttempts = 16;
// Lease lengths, in seconds.
inline constexpr std::uint64_t kMinLeaseSeconds = 1;
inline constexpr std::uint64_t kMaxLeaseSeconds = 3600;
// Task views a list returns; the rest are only counted.
inline constexpr std::size_t kListViews = 200;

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

// Who claims: the holder name (the writer, or "unknown client") and the session id. A lease
// belongs to a claimant when both are equal.
struct Claimant {
  std::string holder;
  std::string session;
};

// An in-memory claim on a task: who holds it, until when, and for how long each renewal
// extends it.
struct Lease {
  std::string holder;
  std::string session;
  Time expires{};
  std::uint64_t seconds = 0;  // 1 to 3,600

  bool live(Time now) const { return now < expires; }
  bool belongs_to(const Claimant& c) const { return holder == c.holder && session == c.session; }
  bool operator==(const Lease&) const = default;
};

// `now` plus whole seconds, saturating at the end of the clock's range.
Time later(Time now, std::uint64_t seconds);
// Whole seconds from `now` until `expires`, rounded up; 0 once it has passed. Never overflows,
// however far apart the two instants are.
std::uint64_t seconds_left(Time expires, Time now);

// Task key -> lease, behind one mutex.
class LeaseTable {
 public:
  using Map = std::map<std::string, Lease, std::less<>>;

  // Runs f(Map&) with the table locked and returns what it returns. f must not call back into
  // the same table.
  template <class F>
  decltype(auto) with(F&& f) {
    support::Lock lock(mutex_);
    return std::forward<F>(f)(map_);
  }

 private:
  support::Mutex mutex_;
  Map map_ GUARDED_BY(mutex_);
};

enum class ClaimOutcome { Claimed, HeldElsewhere, AlreadyDone };

// What a finish writes: release ("open"), done ("done") or reopen ("open").
enum class Target { Open, Done, Reopen };

// A live lease as others see it.
struct Holding {
  std::string holder;
  std::uint64_t seconds_left = 0;
  bool operator==(const Holding&) const = default;
};

// A task for Board::add. The title, detail and accept are trimmed and cut by the board.
struct NewTask {
  std::optional<std::string> id{};  // numbered by the board when absent
  std::string title{};
  std::optional<std::string> detail{};
  std::vector<std::string> depends_on{};
  std::optional<std::string> accept{};
  std::optional<std::uint64_t> timeout_seconds{};
};

// The process-wide board. Built by the shared state with a SystemClock and an empty lease
// table. Results are JSON objects with their keys in the order callers show them.
struct Board {
  std::shared_ptr<const Clock> clock;
  LeaseTable leases;
  // Called with the branch right after each transaction a claim, finish or plan opens, before
  // it commits. Empty in production; tests move the branch under a commit with it.
  std::function<void(std::string_view branch)> on_transaction;

  // ---- claims and leases ----

  // Commits "claimed" (holder, claims + 1) and takes a lease of `seconds` clamped to 1..3,600.
  [[nodiscard]]
  Result<std::pair<json::Value, ClaimOutcome>> claim(const Db& db, std::string_view branch,
                                                     std::string_view key, const Claimant& who,
                                                     std::uint64_t seconds);
  // Extends the claimant's own lease, live or expired, by its length. Touches no store.
  json::Value renew(std::string_view key, const Claimant& who);
  // Writes the target's status (and "done_by" for done), holder null, and drops the lease;
  // refused ("changed" false) while somebody else holds a live lease.
  [[nodiscard]]
  Result<json::Value> finish(const Db& db, std::string_view branch, std::string_view key,
                             const Claimant& who, Target target);
  // Marks done, judged by the acceptance result when the task has an acceptance command: done
  // when it passed, reopened when it failed. The answer carries the judgement ("accepted",
  // and what a failed command did) also when another holder keeps the task.
  [[nodiscard]]
  Result<json::Value> done(const Db& db, std::string_view branch, std::string_view key,
                           const Claimant& who, const std::optional<board::plans::Acceptance>& result);
  // The key's live lease: holder name and seconds left.
  std::optional<Holding> holder(std::string_view key);
  // The holder name of a live lease on the key that is not the claimant's.
  std::optional<std::string> held_elsewhere(std::string_view key, const Claimant& who);

  // ---- adding, listing, views, readiness ----

  // Puts one new task on the namespace's board: "open", holder null, claims 0. Numbering, the
  // existence check and the write happen under the lease table's lock, so adds in one process
  // never take the same id; any lease left on the key from an earlier task is dropped.
  [[nodiscard]]
  Result<json::Value> add(Db& db, std::string_view branch, std::string_view ns,
                          const NewTask& task, std::optional<std::string_view> writer);
  // The views of the tasks that pass `filter` ("open", "claimed", "done", "unfinished",
  // "ready", "blocked" or "all"), at most 200, with "count" and "omitted". One read of the
  // branch serves the views, the count and the readiness they are annotated with.
  [[nodiscard]]
  Result<json::Value> list(const Db& db, std::string_view branch, std::string_view ns,
                           std::string_view filter);
  // The same list from one commit of `branch` read already (the Brain's views), without
  // noting the reads in the memory budget's access log.
  [[nodiscard]]
  Result<json::Value> list_in(const lorimet::core::view::ReadView& view, std::string_view branch,
                              std::string_view ns, std::string_view filter);
  // The view callers see of one task entry; `prefix` is the namespace's task prefix.
  json::Value view(std::string_view key, const lorimet::core::entry::Entry& entry,
                   std::string_view prefix);
  // Task id -> its dependencies not yet done, for every task of the namespace not done.
  [[nodiscard]]
  Result<Readiness> readiness(const Db& db, std::string_view branch, std::string_view ns);
  // Task id -> its dependencies, for every task under `prefix` except the ids in `skip`.
  [[nodiscard]]
  static Result<board::plans::DependencyMap> graph(const Db& db, std::string_view branch,
                                            std::string_view prefix,
                                            const std::vector<std::string>& skip);
  // Whether any task of the namespace depends on another; false when the store cannot be read.
  bool uses_plans(const Db& db, std::string_view branch, std::string_view ns);

  // ---- whole plans ----

  // Writes every task of the plan in one commit "plan: {n} tasks in {ns}", replacing only
  // tasks that are open and unclaimed, after the shape checks and the graph checks against the
  // board.
  [[nodiscard]]
  Result<json::Value> plan(const Db& db, std::string_view branch, std::string_view ns,
                           std::vector<board::plans::PlanTask> tasks,
                           std::optional<std::string_view> plan_file,
                           std::optional<std::string_view> writer);

 private:
  // One finish with the table locked. With `sent`, the task's acceptance command is read again
  // inside each transaction and the target follows from it and the result.
  [[nodiscard]]
  Result<json::Value> finish_locked(LeaseTable::Map& leases, const Db& db,
                                    std::string_view branch, std::string_view key,
                                    const Claimant& who, Target target,
                                    const board::plans::Acceptance* sent);
  // The list of the tasks read (under the task prefix of `ns`).
  [[nodiscard]]
  Result<json::Value> list_of(const listing::Tasks& tasks, std::string_view branch,
                              std::string_view ns, std::string_view filter);
  // Opens a write transaction on the branch (and tells on_transaction).
  [[nodiscard]] Result<lorimet::core::txn::Txn> open(const Db& db, std::string_view branch);
};

}  // namespace lorimet::board
