#pragma once
// The entry route, /brain/entry: the detail sheet of one key on one branch, now or as it was at
// a past sequence, with the history of its writes, deletions and evictions along the branch.
#include <cstddef>
#include <expected>
#include <string_view>

#include "app/brain/query.hpp"
#include "app/brain/route.hpp"

namespace lorimet::brain::summary {

namespace entry_texts {
inline constexpr std::string_view kKeyNeeded = "`key` is needed";
// Placeholders: the key, the branch.
inline constexpr std::string_view kNoEntry = "there is no `{}` on {}";
inline constexpr std::string_view kWritten = "written";
inline constexpr std::string_view kDeleted = "deleted";
inline constexpr std::string_view kEvicted = "evicted to stay in budget";
}  // namespace entry_texts

// How much of a value the sheet shows, in characters.
inline constexpr std::size_t kEntryChars = 20000;
// The history's bounds: items answered, and commits walked to find them.
inline constexpr std::size_t kHistoryItems = 50;
inline constexpr std::size_t kHistoryCommits = 10000;

// The route: the branch (`branch`), the key (`key`, required), then `at`; the entry from the
// commit in force at `at` (or the head), its history always from the branch's head.
[[nodiscard]] std::expected<Answer, Error> entry(const Context& context, const Query& query);

}  // namespace lorimet::brain::summary
