// Claims, renewals, finishes and the lease queries.
#include <algorithm>
#include <limits>

#include "app/board/attempts.hpp"
#include "app/board/board.hpp"
#include "app/board/messages.hpp"

namespace lorimet::board {

namespace {

using lorimet::core::error::Error;

// Maps a finish target to the word used both as the answer's "action" and at the head of the
// commit message; the return after the switch covers a value outside the three enumerators.
std::string_view label(Target t) {
  switch (t) {
    case Target::Open: return "release";
    case Target::Done: return "done";
    case Target::Reopen: return "reopen";
  }
  return "release";
}

// Only Done is stored as "done". Open (a release) and Reopen both put the task back as "open", so
// on the board they differ only in the label above.
std::string_view written_status(Target t) { return t == Target::Done ? "done" : "open"; }

// The keys a done judged by an acceptance result adds to its answer, whether the task was
// finished or another holder kept it: "accepted", and when the command failed, what it did.
void add_acceptance(json::Value& out, const board::plans::Acceptance& sent) {
  // The result passes only when exit_code holds 0 and the run did not time out. An empty exit_code
  // compares unequal to 0, so a command that never started counts as failed.
  const bool passed = sent.exit_code == 0 && !sent.timed_out;
  out["accepted"] = passed;
  if (passed) return;
  // When no exit code was recorded, the key is null rather than missing.
  out["exit_code"] = sent.exit_code ? json::Value(*sent.exit_code) : json::Value(nullptr);
  out["timed_out"] = sent.timed_out;
  out["output"] = sent.output;
}

// The live lease on `key` that is not the claimant's.
const Lease* other_live(const LeaseTable::Map& leases, std::string_view key, const Claimant& who,
                        Time now) {
  // Returns null when there is no lease on the key, when the lease has run out, or when it belongs
  // to the claimant. An expired lease of another holder therefore never blocks anything.
  auto it = leases.find(key);
  if (it == leases.end() || !it->second.live(now) || it->second.belongs_to(who)) return nullptr;
  return &it->second;
}

}  // namespace

Time SystemClock::now() const { return std::chrono::system_clock::now(); }

std::string SystemClock::debug() const { return "SystemClock"; }

// The sum is done in 128 bits so it cannot wrap. A moment at or past the duration's largest count
// becomes Time::max(). For example, with 1,000,000,000 ticks per second, 30 seconds adds
// 30,000,000,000 ticks.
Time later(Time now, std::uint64_t seconds) {
  using Rep = Time::duration::rep;
  constexpr auto per_second = std::chrono::duration_cast<Time::duration>(std::chrono::seconds(1)).count();
  const __int128 at = static_cast<__int128>(now.time_since_epoch().count()) +
                      static_cast<__int128>(seconds) * per_second;
  if (at >= std::numeric_limits<Rep>::max()) return Time::max();
  return Time(Time::duration(static_cast<Rep>(at)));
}

// The gap is rounded up to whole seconds, so a lease that is still live never reports 0. For
// example, a gap of 1.2 seconds gives (1.2 + 1 − 1 tick) / 1, which is 2. A gap of zero or less
// gives 0.
std::uint64_t seconds_left(Time expires, Time now) {
  constexpr auto per_second = std::chrono::duration_cast<Time::duration>(std::chrono::seconds(1)).count();
  const __int128 gap = static_cast<__int128>(expires.time_since_epoch().count()) -
                       static_cast<__int128>(now.time_since_epoch().count());
  if (gap <= 0) return 0;
  return static_cast<std::uint64_t>((gap + per_second - 1) / per_second);
}

// The on_transaction hook runs only after the transaction has opened, and it receives just the
// branch.
Result<lorimet::core::txn::Txn> Board::open(const Db& db, std::string_view branch) {
  auto txn = lorimet::core::txn::Txn::open(db, branch);
  if (!txn) return std::unexpected(BoardError(txn.error()));
  if (on_transaction) on_transaction(branch);
  return std::move(*txn);
}

Result<std::pair<json::Value, ClaimOutcome>> Board::claim(const Db& db, std::string_view branch,
                                                          std::string_view key,
                                                          const Claimant& who,
                                                          std::uint64_t seconds) {
  // A request below kMinLeaseSeconds gets the minimum, and one above kMaxLeaseSeconds gets the
  // maximum.
  const std::uint64_t length = std::clamp(seconds, kMinLeaseSeconds, kMaxLeaseSeconds);
  // Everything from the lease check to the lease insert happens inside one leases.with callback.
  // Renew, finish and plan use leases.with in the same way.
  return leases.with([&](LeaseTable::Map& table) -> Result<std::pair<json::Value, ClaimOutcome>> {
    json::Value out = json::Value::object();
    out["action"] = "claim";
    out["key"] = std::string(key);
    // Another claimant's live lease stops the claim before any transaction is opened, so nothing
    // is written.
    if (const Lease* other = other_live(table, key, who, clock->now())) {
      out["claimed"] = false;
      out["held_by"] = other->holder;
      // This is true when the lease carries the caller's holder name but belongs_to still refused
      // this claimant.
      out["same_client"] = other->holder == who.holder;
      out["seconds_left"] = seconds_left(other->expires, clock->now());
      out["hint"] = msg::kHeldElsewhere;
      return std::pair{std::move(out), ClaimOutcome::HeldElsewhere};
    }
    // nullopt: the task is done and nothing was written.
    auto committed = with_attempts([&]() -> Result<std::optional<lorimet::core::id::CommitId>> {
      auto txn = open(db, branch);
      if (!txn) return std::unexpected(txn.error());
      auto entry = txn->get(key);
      if (!entry) return std::unexpected(BoardError::Message{msg::no_task_to_claim(key, branch)});
      json::Value task = read_task(entry->value.view());
      // A done task is never claimed again. Returning nullopt, rather than an error, tells the
      // caller that nothing was committed.
      if (status_of(task) == "done") return std::nullopt;
      const std::uint64_t claims = claims_of(task);
      task["status"] = "claimed";
      task["holder"] = who.holder;
      // The counter stays at the largest uint64 instead of wrapping to 0.
      task["claims"] = claims == std::numeric_limits<std::uint64_t>::max() ? claims : claims + 1;
      if (auto put = txn->put(key, value(task, who.holder)); !put)
        return std::unexpected(BoardError(put.error()));
      auto id = std::move(*txn).commit(fmt::format("claim {}", key));
      if (!id) return std::unexpected(BoardError(id.error()));
      return *id;
    });
    if (!committed) return std::unexpected(committed.error());
    if (!*committed) {
      out["claimed"] = false;
      out["status"] = "done";
      out["hint"] = msg::kAlreadyDone;
      return std::pair{std::move(out), ClaimOutcome::AlreadyDone};
    }
    // The lease is recorded only after the commit has succeeded. Since other_live found no other
    // live lease, any entry replaced here is the claimant's own lease or one that has expired. The
    // expiry is counted from the moment after the commit.
    table.insert_or_assign(std::string(key),
                           Lease{who.holder, who.session, later(clock->now(), length), length});
    out["claimed"] = true;
    out["lease_seconds"] = length;
    out["commit"] = (*committed)->to_hex();
    return std::pair{std::move(out), ClaimOutcome::Claimed};
  });
}

// Renewing writes nothing to the board. It only moves the expiry forward by the lease's stored
// length, so the claim length never changes. There is no liveness check: an entry that has run out
// but is still in the table is renewed as well.
json::Value Board::renew(std::string_view key, const Claimant& who) {
  return leases.with([&](LeaseTable::Map& table) {
    json::Value out = json::Value::object();
    out["action"] = "renew";
    out["key"] = std::string(key);
    auto it = table.find(key);
    if (it == table.end() || !it->second.belongs_to(who)) {
      out["renewed"] = false;
      out["hint"] = msg::kNotHeld;
      return out;
    }
    it->second.expires = later(clock->now(), it->second.seconds);
    out["renewed"] = true;
    out["lease_seconds"] = it->second.seconds;
    return out;
  });
}

// A plain finish carries no acceptance result, so the target is written exactly as given.
Result<json::Value> Board::finish(const Db& db, std::string_view branch, std::string_view key,
                                  const Claimant& who, Target target) {
  return leases.with([&](LeaseTable::Map& table) {
    return finish_locked(table, db, branch, key, who, target, nullptr);
  });
}

// The caller must already be inside leases.with and pass that callback's table. Both finish and
// done enter it this way.
Result<json::Value> Board::finish_locked(LeaseTable::Map& table, const Db& db,
                                         std::string_view branch, std::string_view key,
                                         const Claimant& who, Target target,
                                         const board::plans::Acceptance* sent) {
  json::Value out = json::Value::object();
  // Only another claimant's live lease blocks the finish. An unclaimed task, or one whose lease
  // has run out, can be finished by anyone.
  if (const Lease* other = other_live(table, key, who, clock->now())) {
    out["action"] = label(target);
    out["key"] = std::string(key);
    out["changed"] = false;
    out["held_by"] = other->holder;
    out["hint"] = msg::kFinishHeldElsewhere;
    // Board::done has matched the result's command with the task's already.
    if (sent) add_acceptance(out, *sent);
    return out;
  }
  // What the committed attempt decided: the target it wrote and whether the acceptance result
  // judged it (it does not when the task no longer has an acceptance command).
  struct Written {
    lorimet::core::id::CommitId commit;
    Target target;
    bool judged;
  };
  auto written = with_attempts([&]() -> Result<Written> {
    auto txn = open(db, branch);
    if (!txn) return std::unexpected(txn.error());
    auto entry = txn->get(key);
    if (!entry) return std::unexpected(BoardError::Message{msg::no_task(key, branch)});
    json::Value task = read_task(entry->value.view());
    Target t = target;
    bool judged = false;
    // The target asked for is replaced by the target the result decides. A task that has lost its
    // command is simply marked Done, and judged stays false.
    if (sent) {
      // The command is read again here, under the commit's own view of the task: a task whose
      // command changed since the caller ran it is not judged by the old one.
      if (auto now = board::plans::done_command(task)) {
        if (now->command != sent->command)
          return std::unexpected(
              BoardError::Message{msg::acceptance_mismatch(sent->command, key, now->command)});
        judged = true;
        // Exit 0 without a timeout gives Done. Exit 1, for example, gives Reopen: the status is
        // written as "open" and the commit message as "reopen <key>".
        t = sent->exit_code == 0 && !sent->timed_out ? Target::Done : Target::Reopen;
      } else {
        t = Target::Done;
      }
    }
    task["status"] = written_status(t);
    // Every finish clears the holder. Only Done records done_by.
    task["holder"] = nullptr;
    if (t == Target::Done) task["done_by"] = who.holder;
    if (auto put = txn->put(key, value(task, who.holder)); !put)
      return std::unexpected(BoardError(put.error()));
    auto id = std::move(*txn).commit(fmt::format("{} {}", label(t), key));
    if (!id) return std::unexpected(BoardError(id.error()));
    return Written{*id, t, judged};
  });
  if (!written) return std::unexpected(written.error());
  // The lease is dropped only after a successful commit, whoever it belonged to. If there was no
  // lease, nothing changes.
  if (auto it = table.find(key); it != table.end()) table.erase(it);
  out["action"] = label(written->target);
  out["key"] = std::string(key);
  out["changed"] = true;
  out["status"] = written_status(written->target);
  out["commit"] = written->commit.to_hex();
  // The acceptance keys appear only when the committed attempt judged the result against a command
  // it still found.
  if (written->judged) add_acceptance(out, *sent);
  return out;
}

// The task is read straight from the branch, outside any transaction and lease table, only to
// decide whether a result is required. finish_locked reads it again under the commit's view.
Result<json::Value> Board::done(const Db& db, std::string_view branch, std::string_view key,
                                const Claimant& who,
                                const std::optional<board::plans::Acceptance>& result) {
  auto entry = db.get(branch, key);
  if (!entry) return std::unexpected(BoardError(entry.error()));
  // The read succeeded but found no entry for the key.
  if (!*entry) return std::unexpected(BoardError::Message{msg::no_task(key, branch)});
  auto command = board::plans::done_command(read_task((*entry)->value.view()));
  // A task without an acceptance command finishes as a plain done. Any result that was sent is
  // ignored.
  if (!command) return finish(db, branch, key, who, Target::Done);
  if (!result)
    return std::unexpected(BoardError::Message{msg::needs_acceptance(key, command->command)});
  if (result->command != command->command)
    return std::unexpected(
        BoardError::Message{msg::acceptance_mismatch(result->command, key, command->command)});
  // This is the target the result implies now. finish_locked recomputes it from the task it
  // commits against.
  const Target target = result->exit_code == 0 && !result->timed_out ? Target::Done
                                                                     : Target::Reopen;
  return leases.with([&](LeaseTable::Map& table) {
    return finish_locked(table, db, branch, key, who, target, &*result);
  });
}

// Returns nothing for a missing lease or an expired one. The seconds left are rounded up as in
// seconds_left.
std::optional<Holding> Board::holder(std::string_view key) {
  return leases.with([&](LeaseTable::Map& table) -> std::optional<Holding> {
    auto it = table.find(key);
    if (it == table.end() || !it->second.live(clock->now())) return std::nullopt;
    return Holding{it->second.holder, seconds_left(it->second.expires, clock->now())};
  });
}

// Gives the other holder's name only when their lease is live.
std::optional<std::string> Board::held_elsewhere(std::string_view key, const Claimant& who) {
  return leases.with([&](LeaseTable::Map& table) -> std::optional<std::string> {
    if (const Lease* other = other_live(table, key, who, clock->now())) return other->holder;
    return std::nullopt;
  });
}

}  // namespace lorimet::board
