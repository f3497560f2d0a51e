#pragma once
// The summary route, /brain/summary: everything the Brain's side panels show of one project on
// one branch's head, as one JSON object (the daemon and view, the headline counters, handoff
// notes and their pickups, the board, facts, lessons, briefings, autopilot, the policy line and
// a footer about the store).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/brain/query.hpp"
#include "app/brain/route.hpp"
#include "core/commit.hpp"
#include "core/view.hpp"
#include "support/json.hpp"

namespace lorimet::brain::summary {

namespace summary_texts {
// Placeholder: why the policy file could not be read.
inline constexpr std::string_view kPolicyUnreadable = "unreadable: {}";
}  // namespace summary_texts

// How many characters of a fact's value and of a handoff's summary the panels show.
inline constexpr std::size_t kShownChars = 300;

// Texts the summary cut for display: where the export's walk meets each cut string (a path
// such as "summary.facts[2].value") and the whole text it was cut from.
using Cuts = std::vector<std::pair<std::string, std::string>>;

// The route: the branch (`branch`), then the project (`ns`), then the head; every other
// parameter is ignored, `at` included: the summary always describes the head.
[[nodiscard]] std::expected<Answer, Error> summary(const Context& context, const Query& query);

// The summary object of `ns` on `branch`, every entry-derived member from `head` (the branch's
// head, read already). Cannot fail. `cuts`, when given, receives what was cut for display.
support::json::Value summary_in(const Context& context, std::string_view branch,
                                std::string_view ns, const lorimet::core::view::ReadView& head,
                                Cuts* cuts = nullptr);

// The sequence of the first commit of the history below `top` (its first parents down to a
// root); 0 when a commit on the way is missing.
std::uint64_t history_from_seq(const lorimet::core::db::Db& db,
                               lorimet::core::commit::CommitPtr top);

}  // namespace lorimet::brain::summary
