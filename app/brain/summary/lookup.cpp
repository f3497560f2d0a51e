/*
 * Resolves the branch and the project a Brain route works on, and holds two text helpers. scope_of
 * runs branch_of before namespace_of because the project fallback lists the namespaces present on
 * that branch. head_of then reads the resolved branch's head.
 */
#include "app/brain/summary/lookup.hpp"

#include <fmt/format.h>

#include "app/brain/namespaces.hpp"
#include "app/persist/namespace.hpp"
#include "support/unicode.hpp"

namespace lorimet::brain::summary {

std::expected<std::string, Error> branch_of(const Context& context, const Query& query) {
  std::string branch(query.get("branch").value_or(context.db.default_branch()));
  // An unknown branch named in the query and an unknown default both give 404.
  if (!context.db.has_branch(branch))
    return std::unexpected(Error{404, fmt::format(fmt::runtime(lookup_texts::kNoBranch), branch)});
  return branch;
}

std::expected<std::string, Error> namespace_of(const Context& context, const Query& query,
                                               std::string_view branch) {
  if (auto ns = query.get("ns")) {
    // An explicit `ns` is checked only for form, so a well-formed project with no entries is still
    // accepted.
    if (auto why = persist::namespace_::validate(*ns))
      return std::unexpected(Error{400, fmt::format(fmt::runtime(lookup_texts::kBadProject), *why)});
    return std::string(*ns);
  }
  // Events may be absent. When they are present, the front of the connected list decides before
  // the store is consulted.
  if (context.events) {
    auto connected = context.events->connected();
    if (!connected.empty()) return std::move(connected.front().namespace_);
  }
  auto present = namespaces(context.db, branch);
  if (!present) return std::unexpected(std::move(present.error()));
  // A branch with no projects falls back to the fixed name "default".
  if (present->empty()) return std::string(lookup_texts::kNoProject);
  return std::move(present->front());
}

std::expected<Scope, Error> scope_of(const Context& context, const Query& query) {
  auto branch = branch_of(context, query);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto ns = namespace_of(context, query, *branch);
  if (!ns) return std::unexpected(std::move(ns.error()));
  return Scope{std::move(*branch), std::move(*ns)};
}

std::expected<lorimet::core::view::ReadView, Error> head_of(const Context& context,
                                                           std::string_view branch) {
  auto head = context.db.read(branch);
  if (!head) return std::unexpected(Error{404, head.error().to_string()});
  return std::move(*head);
}

std::string clip(std::string_view text, std::size_t max) {
  const auto kept = support::unicode::cut_scalars(text, max);
  // cut_scalars counts scalar values, not bytes. An uncut text comes back unchanged; otherwise
  // "héllo" with max 3 gives "hél…".
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "…";
}

std::string short_(std::string_view project, std::string_view key) {
  const std::string prefix = std::string(project) + ":";
  // The colon is part of the prefix, so with project "app" the key "app:x" gives "x" while
  // "apple:x" is left unchanged.
  if (key.starts_with(prefix)) return std::string(key.substr(prefix.size()));
  return std::string(key);
}

}  // namespace lorimet::brain::summary
