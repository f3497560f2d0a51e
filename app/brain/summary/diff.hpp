#pragma once
// The diff route, /brain/diff: the keys whose entries differ between the heads of two
// branches, what a merge of one into the other would face, with each side's value shortened.
#include <cstddef>
#include <expected>
#include <string_view>

#include "app/brain/query.hpp"
#include "app/brain/route.hpp"

namespace lorimet::brain::summary {

namespace diff_texts {
inline constexpr std::string_view kANeeded = "`a` is needed";
inline constexpr std::string_view kBNeeded = "`b` is needed";
}  // namespace diff_texts

// The most changes rendered, and how many characters of each side.
inline constexpr std::size_t kDiffChanges = 500;
inline constexpr std::size_t kDiffChars = 300;

// The route: `a` and `b` (required, then checked to exist in that order), optionally only the
// keys of project `ns`. Both heads are read once; the changes and both sides' values come from
// those two commits.
[[nodiscard]] std::expected<Answer, Error> diff(const Context& context, const Query& query);

}  // namespace lorimet::brain::summary
