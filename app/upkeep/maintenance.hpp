#pragma once
// Maintenance tasks: a project's memory degrades in four measurable ways (it grows large,
// superseded handoffs pile up, facts go stale, flags accumulate). Past a threshold each becomes
// a task on the shared board; the agent does the work on a fork, and the fork is judged by
// fixed rules and merged only if it passes.
//
//   firing    the due targets, in the order size, handoffs, stale_facts, flags
//   tend      files a task for each due target not already fired, re-arms finished ones
//   check     judges a fork against the commit it shares with the task's branch
//   merge     merges exactly the fork head that was checked, then discards the fork
//   replaces  the keys an entry's `replaces` metadata names
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/upkeep/sidecar.hpp"
#include "core/db.hpp"
#include "core/entry.hpp"
#include "core/error.hpp"
#include "core/id.hpp"
#include "support/json.hpp"

namespace lorimet::upkeep::maintenance {

inline constexpr std::uint64_t kSizeLimit = 262'144;   // more than this fires `size`
inline constexpr std::size_t kSupersededOver = 20;    // more superseded handoffs fire `handoffs`
inline constexpr std::size_t kStaleAt = 11;           // this many stale facts fire `stale_facts`
inline constexpr std::size_t kFlagsAt = 6;            // this many flags fire `flags`
inline constexpr std::size_t kKeysKept = 50;          // keys named by one task
inline constexpr std::uint64_t kRecentCommits = 50;   // removing younger keys is refused
inline constexpr float kTaskImportance = 0.5f;
inline constexpr std::string_view kWriter = "lorimet";

inline constexpr std::string_view kInstruction =
    "Fork memory first and do the work on the fork. Give an entry that replaces others a "
    "`replaces` meta listing their keys (a JSON list or comma-separated). Leave the latest "
    "handoff, open tasks and anything with importance 1 alone. Then mark this task done with "
    "`fork` naming your fork: Lorimet checks the result and merges it, or discards it with a "
    "lesson saying why.";

// The task title of a target ("size", "handoffs", "stale_facts" or "flags"); empty otherwise.
std::string_view title(std::string_view target);

struct Firing {
  std::string target;
  std::string detail;
  std::vector<std::string> keys;
  bool operator==(const Firing&) const = default;
};

// The due targets of namespace `ns` on `branch`, in table order.
[[nodiscard]]
lorimet::core::error::Result<std::vector<Firing>> firing(const lorimet::core::db::Db& db,
                                                        std::string_view branch,
                                                        std::string_view ns,
                                                        const upkeep::sidecar::Sidecar& sidecar);

// One pass: re-arms fired targets whose task is finished and no longer due, then files a task
// for every due target not fired. Returns {"key", "trigger", "task", "commit"} per task filed;
// nothing while maintenance is off for the project or refused by the machine policy.
[[nodiscard]]
lorimet::core::error::Result<std::vector<support::json::Value>> tend(lorimet::core::db::Db& db,
                                                                    std::string_view branch,
                                                                    std::string_view ns,
                                                                    upkeep::sidecar::Sidecar& sidecar);

// What a passed check judged: the fork's head and the commit it shares with the task's branch.
struct Checked {
  lorimet::core::id::CommitId fork_head;
  lorimet::core::id::CommitId base;
  bool operator==(const Checked&) const = default;
};

// Why a fork was refused, and whether it was a fork of the task's branch at all. Only a fork
// that was (`forked`) is the task's work and may be thrown away for failing; any other branch
// named as the fork belongs to somebody else and is left alone.
struct Refusal {
  std::string text;
  bool forked = false;
  bool operator==(const Refusal&) const = default;
};

// Judges `fork` for the task stored under `task_key` on `branch`: what the fork changed since
// it last shared a commit with `branch`. Work landed on `branch` meanwhile is not the fork's.
// A text saying why when the fork is refused.
[[nodiscard]]
std::expected<Checked, Refusal> check(const lorimet::core::db::Db& db, std::string_view branch,
                                          std::string_view fork, std::string_view ns,
                                          std::string_view task_key,
                                          const support::json::Value& task);

// Merges the fork head that `check` judged (`checked`, not whatever the fork holds by now) into
// `branch` under the fail policy, then discards the fork.
[[nodiscard]]
std::expected<void, std::string> merge(lorimet::core::db::Db& db, std::string_view branch,
                                       std::string_view fork,
                                       const lorimet::core::id::CommitId& checked);

// The keys named by the entry's `replaces` metadata: a JSON array of strings as written, or
// else comma-separated text, each piece trimmed and empty pieces dropped.
std::vector<std::string> replaces(const lorimet::core::entry::Entry& entry);

}  // namespace lorimet::upkeep::maintenance
