#include "app/brain/summary/entry.hpp"

#include <variant>

#include <fmt/format.h>

#include "app/brain/summary/entries.hpp"
#include "app/brain/summary/lookup.hpp"

namespace lorimet::brain::summary {

namespace json = support::json;
using lorimet::core::entry::Op;

namespace {

// The key's history along the branch's first parents from its head, newest first. Whatever
// goes wrong on the way only ends the walk; `truncated` says whether older history is left
// out (the rows are full, or the walk met a commit folded into the snapshot).
json::Value history(const lorimet::core::db::Db& db, std::string_view branch, std::string_view key,
                    Writers& writers, bool& truncated) {
  truncated = false;
  json::Value items = json::Value::array();
  auto head = db.head(branch);
  if (!head) return items;
  auto id = *head;
  for (std::size_t visited = 0; visited < kHistoryCommits && items.size() < kHistoryItems; ++visited) {
    auto commit = db.commit(id);
    if (!commit) {
      // A parent the store no longer holds: its history was folded away (by this build or an
      // earlier one, which kept no place for it).
      truncated = visited > 0;
      break;
    }
    const auto& c = **commit;
    for (const Op& op : c.ops) {
      if (op.key() != key) continue;
      json::Value row = json::Value::object();
      row["seq"] = c.seq;
      row["commit"] = c.id.to_hex();
      json::Value by(nullptr);
      if (const auto* put = std::get_if<Op::Put>(&op.v)) {
        row["what"] = entry_texts::kWritten;
        if (auto w = put->value.meta.find(lorimet::core::entry::kWriterMetaKey); w != put->value.meta.end())
          by = writers.display(w->second);
      } else {
        row["what"] = std::holds_alternative<Op::Delete>(op.v) ? entry_texts::kDeleted : entry_texts::kEvicted;
      }
      row["by"] = std::move(by);
      row["message"] = c.message ? json::Value(*c.message) : json::Value(nullptr);
      items.push_back(std::move(row));
    }
    if (c.parents.empty()) break;
    id = c.parents.front();
  }
  return items;
}

}  // namespace

std::expected<Answer, Error> entry(const Context& context, const Query& query) {
  auto branch = branch_of(context, query);
  if (!branch) return std::unexpected(std::move(branch.error()));
  const auto key = query.get("key");
  if (!key) return std::unexpected(Error{400, std::string(entry_texts::kKeyNeeded)});
  auto at = query.number("at");
  if (!at) return std::unexpected(std::move(at.error()));
  auto view = *at ? context.db.at(*branch, **at) : context.db.read(*branch);
  if (!view) return std::unexpected(Error{404, view.error().to_string()});
  const auto found = view->get(*key);
  if (!found) return std::unexpected(Error{404, fmt::format(fmt::runtime(entry_texts::kNoEntry), *key, *branch)});
  const auto& e = *found;

  const std::string_view ns = key->substr(0, key->find(':') == std::string_view::npos ? 0 : key->find(':'));
  const auto stale = context.shared->sidecar.stale_facts(ns);
  const auto fresh = context.shared->sidecar.fresh_facts(ns);
  const std::string_view state = fact_state(*key, KeySet(stale.begin(), stale.end()), KeySet(fresh.begin(), fresh.end()));
  Writers writers;
  json::Value out = json::Value::object();
  out["key"] = *key;
  out["branch"] = *branch;
  out["at"] = *at ? json::Value(**at) : json::Value(nullptr);
  out["value"] = clip(text_of(e), kEntryChars);
  out["bytes"] = e.value.size();
  out["by"] = writers.json_of(e);
  out["importance"] = importance_of(e);
  out["created_seq"] = e.created_seq;
  out["last_seq"] = e.last_access_seq;
  out["ttl_commits"] = e.ttl_commits ? json::Value(*e.ttl_commits) : json::Value(nullptr);
  out["meta"] = meta_of(e);
  out["sources"] = sources_of(e, state);
  bool folded = false;
  json::Value past = history(context.db, *branch, *key, writers, folded);
  const bool truncated = folded || past.size() == kHistoryItems;
  out["history"] = std::move(past);
  out["history_truncated"] = truncated;
  return Answer{std::move(out)};
}

}  // namespace lorimet::brain::summary
