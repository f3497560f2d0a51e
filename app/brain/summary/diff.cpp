/*
 * Answers the diff route by checking `a` and `b`, reading both branch heads once and walking the
 * changes between their entry maps. Only changes under the optional project prefix are kept, and
 * at most kDiffChanges rows are rendered, each with both sides' values clipped. `count` tallies
 * every matching change, including those past the cap, so `omitted` can report how many were left
 * out.
 */
#include "app/brain/summary/diff.hpp"

#include <fmt/format.h>

#include "app/brain/summary/entries.hpp"
#include "app/brain/summary/lookup.hpp"

namespace lorimet::brain::summary {

namespace json = support::json;
using lorimet::core::view::ChangeKind;

namespace {

// A key missing from this view gives null rather than empty text, so an added key shows `a` as
// null and a removed key shows `b` as null.
json::Value side(const lorimet::core::view::ReadView& view, std::string_view key) {
  const auto e = view.get(key);
  return e ? json::Value(clip(text_of(*e), kDiffChars)) : json::Value(nullptr);
}

}  // namespace

std::expected<Answer, Error> diff(const Context& context, const Query& query) {
  const auto a = query.get("a");
  if (!a) return std::unexpected(Error{400, std::string(diff_texts::kANeeded)});
  const auto b = query.get("b");
  if (!b) return std::unexpected(Error{400, std::string(diff_texts::kBNeeded)});
  for (auto name : {*a, *b})
    if (!context.db.has_branch(name))
      return std::unexpected(Error{404, fmt::format(fmt::runtime(lookup_texts::kNoBranch), name)});
  const auto ns = query.get("ns");
  // Without `ns` the prefix is empty, every key starts with it, and all changes pass. The colon
  // keeps project "app" from also matching keys of "apple".
  const std::string prefix = ns ? std::string(*ns) + ":" : std::string();

  auto va = context.db.read(*a);
  if (!va) return std::unexpected(Error{404, va.error().to_string()});
  auto vb = context.db.read(*b);
  if (!vb) return std::unexpected(Error{404, vb.error().to_string()});

  json::Value changes = json::Value::array();
  std::uint64_t count = 0;
  for (const auto& change : lorimet::core::db::diff_roots(va->entries(), vb->entries())) {
    if (!change.key.starts_with(prefix)) continue;
    // The post-increment counts the change before the cap test. With 520 matching changes, 500
    // rows are rendered, count is 520 and omitted is 20.
    if (count++ >= kDiffChanges) continue;
    json::Value row = json::Value::object();
    row["key"] = change.key;
    row["kind"] = change.kind == ChangeKind::Added ? "added" : change.kind == ChangeKind::Removed ? "removed" : "modified";
    row["a"] = side(*va, change.key);
    row["b"] = side(*vb, change.key);
    changes.push_back(std::move(row));
  }
  json::Value out = json::Value::object();
  out["a"] = *a;
  out["b"] = *b;
  out["namespace"] = ns ? json::Value(*ns) : json::Value(nullptr);
  out["count"] = count;
  out["changes"] = std::move(changes);
  out["omitted"] = count > kDiffChanges ? count - kDiffChanges : 0;
  return Answer{std::move(out)};
}

}  // namespace lorimet::brain::summary
