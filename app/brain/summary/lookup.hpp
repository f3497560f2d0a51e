#pragma once
// How every Brain route picks its branch and its project, and shapes text for display.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/brain/query.hpp"
#include "app/brain/route.hpp"
#include "core/view.hpp"

namespace lorimet::brain::summary {

namespace lookup_texts {
// Placeholder: the branch asked for (or the default one).
inline constexpr std::string_view kNoBranch = "there is no branch `{}`";
// Placeholder: why the project name is refused.
inline constexpr std::string_view kBadProject = "`ns`: {}";
inline constexpr std::string_view kNoProject = "default";
}  // namespace lookup_texts

// The query's `branch` (unchanged) or the store's default branch; 404 when it does not exist.
[[nodiscard]]
std::expected<std::string, Error> branch_of(const Context& context, const Query& query);

// The project of `branch` (resolved by branch_of first): the query's `ns` when it is a valid
// project name (400 with the reason otherwise; it need not exist), else the project of the
// client connected longest, else the first project present on the branch, else "default".
[[nodiscard]]
std::expected<std::string, Error> namespace_of(const Context& context, const Query& query,
                                               std::string_view branch);

// The branch and the project a route works on, resolved in that order.
struct Scope {
  std::string branch;
  std::string ns;
};
[[nodiscard]] std::expected<Scope, Error> scope_of(const Context& context, const Query& query);

// A view of the branch's head; a failed lookup is 404 with the store's text.
[[nodiscard]]
std::expected<lorimet::core::view::ReadView, Error> head_of(const Context& context,
                                                           std::string_view branch);

// The text when it has at most `max` characters (Unicode scalar values), else its first `max`
// characters and "…".
std::string clip(std::string_view text, std::size_t max);

// The key without the project's prefix ("{project}:"), or unchanged when it has another.
// (`short` is a keyword, hence the trailing underscore.)
std::string short_(std::string_view project, std::string_view key);

}  // namespace lorimet::brain::summary
