#pragma once
// The attention route, /brain/attention: one flat list of what a person should look at in a
// project's memory: the flag scan's findings, facts gone stale, maintenance tasks put up,
// claims whose holder left, forks autopilot kept and memory branches whose git branch is gone.
#include <expected>
#include <string_view>

#include "app/brain/query.hpp"
#include "app/brain/route.hpp"
#include "core/view.hpp"
#include "support/json.hpp"

namespace lorimet::brain::summary {

namespace attention_texts {
inline constexpr std::string_view kStaleTitle = "Fact went stale";
// Placeholder: the key without its project.
inline constexpr std::string_view kStaleDetail = "{} · re-check before trusting";
inline constexpr std::string_view kMaintenanceTitle = "Memory could use tidying";
// Placeholders: the target (underscores as spaces), the task without its project.
inline constexpr std::string_view kMaintenanceDetail = "{} · task {} is on the board";
inline constexpr std::string_view kStuckTitle = "A claim whose holder is not connected";
// Placeholders: the task without its project, the holder, whole seconds left.
inline constexpr std::string_view kStuckDetail = "{} held by {} · lease ends in {} s";
inline constexpr std::string_view kKeptTitle = "A fork autopilot kept";
// Placeholder: the fork's branch.
inline constexpr std::string_view kKeptDetail = "{} · no check judged it: merge it, or discard it with a lesson";
inline constexpr std::string_view kOrphanTitle = "Memory branch with no git branch";
// Placeholders: the branch, why, the merge command, the discard command.
inline constexpr std::string_view kOrphanDetail = "{} · {} · {}, then {}";
// Placeholders: the branch, why, the discard command (its head is merged into main already).
inline constexpr std::string_view kMergedOrphanDetail = "{} · {} · {}";
inline constexpr std::string_view kDuplicateTitle = "Near-duplicate keys";
inline constexpr std::string_view kDisagreeTitle = "Facts from the same files disagree";
// Placeholder: the decision without its project.
inline constexpr std::string_view kDecisionsTitle = "Two decisions on {}";
// Placeholders: who, on which branch.
inline constexpr std::string_view kDecisionPart = "{} on {}";
inline constexpr std::string_view kKeysJoin = " and ";
inline constexpr std::string_view kPartsJoin = ", ";
inline constexpr std::string_view kSomeone = "someone";
inline constexpr std::string_view kUnknown = "?";
}  // namespace attention_texts

// The route: the branch (`branch`), then the project (`ns`), then the head.
[[nodiscard]] std::expected<Answer, Error> attention(const Context& context, const Query& query);

// {namespace, branch, attention} of `ns` on `branch`, the entry-based items from `head` (the
// branch's head, read already). Cannot fail: a flag scan that fails gives no flag items.
support::json::Value attention_in(const Context& context, std::string_view branch,
                                  std::string_view ns, const lorimet::core::view::ReadView& head);

}  // namespace lorimet::brain::summary
