/*
 * Gathers, for one project on one branch, a single list of things a person should look at, each
 * one built by item with kind, title, detail and keys. The list holds, in this order: upkeep
 * flags, stale facts still present at the head, fired maintenance tasks, task claims held by
 * writers who are not connected, and autopilot's kept forks and orphan branches. attention checks
 * the scope and the branch head before calling attention_in, which only reads the store and the
 * shared state.
 */
#include "app/brain/summary/attention.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/autopilot_engine/engine.hpp"
#include "app/board/task.hpp"
#include "app/brain/summary/entries.hpp"
#include "app/brain/summary/lookup.hpp"
#include "app/registry/display.hpp"
#include "app/upkeep/flags.hpp"

namespace lorimet::brain::summary {

namespace json = support::json;
namespace texts = attention_texts;

namespace {

// kind is copied as given, so it may be a string or null; keys may be null or an array.
json::Value item(const json::Value& kind, std::string title, std::string detail, json::Value keys) {
  json::Value out = json::Value::object();
  out["kind"] = kind;
  out["title"] = std::move(title);
  out["detail"] = std::move(detail);
  out["keys"] = std::move(keys);
  return out;
}

// The text of a member, or `otherwise` when the value is no object, lacks it or it is no text.
std::string text_at(const json::Value& v, const char* name, std::string_view otherwise = {}) {
  if (v.is_object())
    if (auto it = v.find(name); it != v.end() && it->is_string()) return it->get<std::string>();
  return std::string(otherwise);
}

// Only string members of "keys" are joined; for ["a", 3, "b"] the result is "a", kKeysJoin, "b".
std::string joined_keys(const json::Value& flag) {
  std::string out;
  if (flag.is_object())
    if (auto keys = flag.find("keys"); keys != flag.end() && keys->is_array())
      for (const auto& k : *keys) {
        if (!k.is_string()) continue;
        if (!out.empty()) out += texts::kKeysJoin;
        out += k.get_ref<const std::string&>();
      }
  return out;
}

// The title and detail depend on the flag's kind. A non-string kind gives an empty title and the
// "look" text. An unrecognised kind word becomes the title itself. Keys use the "keys" array when
// there is one, else a single string "key" wrapped in an array, else null.
json::Value flag_item(const json::Value& flag, std::string_view ns) {
  const json::Value kind = flag.is_object() && flag.contains("kind") ? flag["kind"] : json::Value(nullptr);
  std::string title, detail;
  if (!kind.is_string()) {
    detail = text_at(flag, "look");
  } else if (const auto& k = kind.get_ref<const std::string&>(); k == "duplicate") {
    title = texts::kDuplicateTitle;
    detail = joined_keys(flag);
  } else if (k == "facts_disagree") {
    title = texts::kDisagreeTitle;
    detail = joined_keys(flag);
  } else if (k == "conflicting_decisions") {
    title = fmt::format(fmt::runtime(texts::kDecisionsTitle), short_(ns, text_at(flag, "key")));
    if (auto rows = flag.find("branches"); rows != flag.end() && rows->is_array())
      for (const auto& row : *rows) {
        // A branch row with no string "by" is credited to kSomeone rather than skipped.
        const bool named = row.is_object() && row.contains("by") && row["by"].is_string();
        const std::string who = named ? registry::display_for_writer(row["by"].get_ref<const std::string&>())
                                      : std::string(texts::kSomeone);
        if (!detail.empty()) detail += texts::kPartsJoin;
        detail += fmt::format(fmt::runtime(texts::kDecisionPart), who, text_at(row, "branch", texts::kUnknown));
      }
  } else {
    title = k;
    detail = text_at(flag, "look");
  }
  json::Value keys(nullptr);
  if (flag.is_object()) {
    if (auto ks = flag.find("keys"); ks != flag.end() && ks->is_array())
      keys = *ks;
    else if (auto key = flag.find("key"); key != flag.end() && key->is_string())
      keys = json::Value::array({*key});
  }
  return item(kind, std::move(title), std::move(detail), std::move(keys));
}

// The n-th text of a member list, empty when missing or no text.
std::string nth_text(const json::Value& v, const char* name, std::size_t n) {
  if (!v.is_object()) return {};
  auto list = v.find(name);
  // Covers a missing member, a non-array, an index past the end and a non-string element, all
  // giving "".
  if (list == v.end() || !list->is_array() || list->size() <= n || !(*list)[n].is_string()) return {};
  return (*list)[n].get<std::string>();
}

}  // namespace

std::expected<Answer, Error> attention(const Context& context, const Query& query) {
  auto scope = scope_of(context, query);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto head = head_of(context, scope->branch);
  if (!head) return std::unexpected(std::move(head.error()));
  return Answer{attention_in(context, scope->branch, scope->ns, *head)};
}

json::Value attention_in(const Context& context, std::string_view branch, std::string_view ns,
                         const lorimet::core::view::ReadView& head) {
  tools::Shared& shared = *context.shared;
  const std::string prefix = std::string(ns) + ":";
  // holds binary-searches this vector by key, so it relies on entries_under returning items in
  // ascending key order.
  const std::vector<Item> mine = entries_under(head.entries(), prefix);
  // A task key built with an empty id, used only as the prefix every task key of this project
  // starts with.
  const std::string task_prefix = board::task_key(ns, "");
  KeySet connected;
  // Stores display names, so a claim holder is compared in the same form below; with no event
  // source the set is empty and every held claim counts as stuck.
  if (context.events)
    for (const auto& c : context.events->connected()) connected.insert(registry::display_for_writer(c.client));
  KeySet stale;
  for (auto& k : shared.sidecar.stale_facts(ns)) stale.insert(std::move(k));
  // If the scan fails, the list simply has no flags; the rest of the list is still built.
  auto flags = upkeep::flags::scan_in(context.db, head, branch, ns);

  json::Value list = json::Value::array();
  if (flags)
    for (const auto& flag : *flags) list.push_back(flag_item(flag, ns));

  const auto holds = [&](std::string_view key) {
    return std::ranges::binary_search(mine, key, {}, &Item::key);
  };
  // A stale fact is listed only if its key still exists at the head.
  for (const auto& key : stale)
    if (holds(key))
      list.push_back(item("stale_fact", std::string(texts::kStaleTitle),
                          fmt::format(fmt::runtime(texts::kStaleDetail), short_(ns, key)), json::Value::array({key})));

  for (const auto& [target, task] : shared.sidecar.fired_all(ns)) {
    std::string name = target;
    // Underscores in the target become spaces for display, so "a_b" reads as "a b".
    std::ranges::replace(name, '_', ' ');
    list.push_back(item("maintenance", std::string(texts::kMaintenanceTitle),
                        fmt::format(fmt::runtime(texts::kMaintenanceDetail), name, short_(ns, task)),
                        json::Value::array({task})));
  }

  for (const auto& t : mine) {
    if (!t.key.starts_with(task_prefix)) continue;
    auto holding = shared.board.holder(t.key);
    if (!holding) continue;
    const std::string holder = registry::display_for_writer(holding->holder);
    // A claim whose holder is connected right now is not reported.
    if (connected.contains(holder)) continue;
    list.push_back(item("stuck_claim", std::string(texts::kStuckTitle),
                        fmt::format(fmt::runtime(texts::kStuckDetail), short_(ns, t.key), holder, holding->seconds_left),
                        json::Value::array({t.key})));
  }

  const json::Value status = autopilot_engine::state_view(context.db, *context.shared, ns);
  if (auto kept = status.find("kept_forks"); kept != status.end() && kept->is_array())
    for (const auto& fork : *kept)
      list.push_back(item("autopilot_fork_kept", std::string(texts::kKeptTitle),
                          fmt::format(fmt::runtime(texts::kKeptDetail),
                                      fork.is_string() ? fork.get<std::string>() : std::string(texts::kUnknown)),
                          json::Value::array()));
  if (auto orphans = status.find("orphans"); orphans != status.end() && orphans->is_array())
    for (const auto& orphan : *orphans) {
      const std::string branch = text_at(orphan, "branch", texts::kUnknown);
      // Only a "merged" member equal to true selects the merged wording; any other value reads as
      // not merged.
      const bool merged = orphan.is_object() && orphan.contains("merged") && orphan.at("merged") == true;
      list.push_back(item("orphan_branch", std::string(texts::kOrphanTitle),
                          merged ? fmt::format(fmt::runtime(texts::kMergedOrphanDetail), branch,
                                               text_at(orphan, "why"), text_at(orphan, "discard"))
                                 : fmt::format(fmt::runtime(texts::kOrphanDetail), branch, text_at(orphan, "why"),
                                               nth_text(orphan, "merge_then_discard", 0),
                                               nth_text(orphan, "merge_then_discard", 1)),
                          json::Value::array()));
    }

  json::Value out = json::Value::object();
  // The answer echoes the project and branch it was computed for.
  out["namespace"] = ns;
  out["branch"] = branch;
  out["attention"] = std::move(list);
  return out;
}

}  // namespace lorimet::brain::summary
