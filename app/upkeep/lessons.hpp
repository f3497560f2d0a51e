#pragma once
// Lessons: one short line on what an attempt taught, stored as an ordinary entry under
// "{namespace}:lesson:{number}" (eight digits at least, zero-padded), numbered in writing order.
//
// A lesson from a fork is written on the branch the fork came from, before the fork is
// discarded; a lesson about a board task on the caller's branch. Every write keeps at most 200
// numbered lessons on the branch written, pruning the lowest numbers in the same commit.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/entry.hpp"
#include "core/error.hpp"
#include "core/id.hpp"
#include "support/json.hpp"

namespace lorimet::upkeep::lessons {

inline constexpr std::size_t kMaxChars = 300;
inline constexpr std::size_t kKept = 200;
inline constexpr int kAttempts = 16;
inline constexpr float kImportance = 0.8f;
inline constexpr std::string_view kEmpty =
    "a lesson cannot be empty; leave it out to discard without one";

// Serialises every lesson write in the process, from the first listing to the last commit
// attempt, so that two lessons written at once never share a number.
inline std::mutex lesson_number_mutex;

struct Recorded {
  std::string key;
  std::string branch;
  lorimet::core::id::CommitId commit;
  bool operator==(const Recorded&) const = default;
};

// White space runs collapsed to single spaces, ends trimmed, cut to 300 characters; an error
// text when nothing is left.
[[nodiscard]] std::expected<std::string, std::string> tidy(std::string_view text);

// "{ns}:lesson:"
std::string prefix(std::string_view ns);
// "{ns}:lesson:00000042"
std::string key(std::string_view ns, std::uint64_t number);
// The number of a key under `prefix` whose remainder is an unsigned decimal (an optional
// leading "+", then digits) that fits in 64 bits.
std::optional<std::uint64_t> number_of(std::string_view key, std::string_view prefix);

// Writes `value` (a JSON object) as the next lesson of `ns` on `branch`, pruning to 200.
[[nodiscard]]
lorimet::core::error::Result<Recorded> write(const lorimet::core::db::Db& db, std::string_view branch,
                                            const support::json::Value& value, std::string_view ns,
                                            std::optional<std::string_view> writer,
                                            std::string_view message);
// A lesson from `fork`, written on the branch it was forked from (call before discarding it).
[[nodiscard]]
lorimet::core::error::Result<Recorded> record(const lorimet::core::db::Db& db, std::string_view fork,
                                             std::string_view lesson, std::string_view ns,
                                             std::optional<std::string_view> writer);
// A lesson about a board task, written on `branch`.
[[nodiscard]]
lorimet::core::error::Result<Recorded> record_about_task(const lorimet::core::db::Db& db,
                                                        std::string_view branch,
                                                        std::string_view lesson,
                                                        std::string_view task_id,
                                                        std::string_view ns,
                                                        std::optional<std::string_view> writer);

// The branch `fork` was forked from: the one its fork named, while that branch lives; else the
// one its history suggests; the default branch when it cannot be told.
std::string parent_of(const lorimet::core::db::Db& db, std::string_view fork);

// {"key", "lesson", "branch", "by"[, "task"]}
support::json::Value view(std::string_view key, const lorimet::core::entry::Entry& entry);

// The views of the `limit` greatest lesson keys of `ns` on `branch`, greatest first.
[[nodiscard]]
lorimet::core::error::Result<std::vector<support::json::Value>> recent(
    const lorimet::core::db::Db& db, std::string_view branch, std::string_view ns,
    std::size_t limit);

}  // namespace lorimet::upkeep::lessons
