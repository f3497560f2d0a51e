/*
 * Builds the "since last" report of a briefing: what changed in one namespace since the commit a
 * client last saw. A Listing walks the namespace's keys at the branch head once and sorts them
 * into handoffs, decisions, lessons, tasks and facts. since_last checks that the seen commit still
 * sits at its sequence on the branch and diffs the two entry maps. It turns each new or changed
 * key into an item of its group, ranks the facts, and caps each group at kGroupCap, counting the
 * overflow in `omitted`. Since::json then renders the fields, the groups and any positive omitted
 * counts.
 */
#include "app/tools/since.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/persist/namespace.hpp"
#include "app/tools/entry_json.hpp"
#include "app/tools/readers.hpp"
#include "app/upkeep/facts.hpp"
#include "app/upkeep/lessons.hpp"
#include "support/json_read.hpp"

namespace lorimet::tools::handoff {

namespace {

using support::json::Value;
namespace entry = lorimet::core::entry;

// The diff callback only records New or Changed; Unchanged comes from change_of for keys the diff
// did not report.
enum class Change { New, Changed, Unchanged };

std::optional<std::string> writer_of(const entry::Entry& e) {
  auto by = e.meta.find(entry::kWriterMetaKey);
  if (by == e.meta.end()) return std::nullopt;
  return by->second;
}

Value or_null(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

}  // namespace

// Entries are ordered by key, so all keys starting with "name:" are contiguous: the loop starts at
// lower_bound and stops at the first key without the prefix.
Listing::Listing(lorimet::core::view::ReadView view, std::string_view name)
    : head(std::move(view)), ns(name), ns_prefix(std::string(name) + ":") {
  struct Kind {
    std::string_view name;
    std::vector<Ref>* into;
  };
  const Kind kinds[] = {
      {"handoff:", &handoffs}, {"decision:", &decisions}, {"lesson:", &lessons}, {"task:", &tasks}};
  const auto& entries = head.entries();
  for (auto it = entries.lower_bound(ns_prefix); it != entries.end(); ++it) {
    const std::string_view key = it.key();
    if (!key.starts_with(ns_prefix)) break;
    const entry::EntryPtr& e = it.value();
    // Key and value bytes of every namespace key count, whether or not the key lands in a list;
    // meta is not counted.
    memory_bytes += key.size() + e->value.size();
    const std::string_view rest = key.substr(ns_prefix.size());
    // A Ref holds a view of the key and a pointer to the EntryPtr inside head's map, so it is
    // valid only while this Listing's head is unchanged.
    const Ref ref{key, &e};
    bool kinded = false;
    for (const Kind& k : kinds)
      if (rest.starts_with(k.name)) {
        k.into->push_back(ref);
        kinded = true;
        break;
      }
    // Any other key is a fact only when its meta has the sources key and sources_of is truthy;
    // otherwise it is counted in memory_bytes but listed nowhere.
    if (!kinded && e->meta.contains(upkeep::facts::kSourcesMetaKey) && upkeep::facts::sources_of(e->meta))
      facts.push_back(ref);
  }
}

Since Since::unavailable(std::string reason) {
  Since out;
  out.fields["available"] = false;
  out.fields["reason"] = std::move(reason);
  return out;
}

// False when "available" is missing or not a boolean.
bool Since::available() const {
  auto it = fields.find("available");
  return it != fields.end() && it->is_boolean() && it->get<bool>();
}

// With `elements` false, each group keeps its name but renders as an empty array. "omitted"
// appears only when some count is positive; all zeros add no key.
Value Since::json(bool elements) const {
  Value out = fields;
  for (const auto& [name, list] : groups)
    out[name] = elements ? Value(list) : Value::array();
  if (std::any_of(omitted.begin(), omitted.end(), [](const auto& p) { return p.second > 0; })) {
    Value counts = Value::object();
    for (const auto& [name, n] : omitted) counts[name] = n;
    out["omitted"] = std::move(counts);
  }
  return out;
}

Since since_last(const lorimet::core::db::Db& db, std::string_view branch, const Listing& now,
                 const Ask& ask, const tools::Shared& shared, bool& clipped) {
  if (!ask.last_seen) return Since::unavailable(std::string(kNoRecord));
  const auto& [seen_commit, seen_seq] = *ask.last_seen;
  // The seen commit must be exactly the one now at `seen_seq` on this branch; a different id
  // there, or no commit at all, makes the report unavailable.
  auto then = db.at(branch, seen_seq);
  if (!then || then->id().to_hex() != seen_commit)
    return Since::unavailable(std::string(kNotInHistory));

  // The keys of the namespace that are new or changed, from one walk of the parts of the two
  // maps that differ. Importance, embedding and expiry do not count as a change.
  std::vector<std::pair<std::string, Change>> changes;
  lorimet::core::commit::EntryMap::diff(
      then->entries(), now.head.entries(),
      [](const entry::EntryPtr& x, const entry::EntryPtr& y) {
        // Two entries are the same when they are one pointer, or when they have equal value and
        // equal meta.
        return x == y || (x->value == y->value && x->meta == y->meta);
      },
      [&](std::string_view key, const entry::EntryPtr* before, const entry::EntryPtr* after) {
        // Removed keys (no `after`) and keys outside the namespace are dropped. change_of's binary
        // search relies on `changes` being in key order, as the diff reports them.
        if (!after || !key.starts_with(now.ns_prefix)) return;
        changes.emplace_back(std::string(key), before ? Change::Changed : Change::New);
      });
  auto change_of = [&](std::string_view key) {
    auto it = std::lower_bound(changes.begin(), changes.end(), key,
                               [](const auto& c, std::string_view k) { return c.first < k; });
    return it != changes.end() && it->first == key ? it->second : Change::Unchanged;
  };
  auto kind_prefix = [&](std::string_view kind) { return persist::namespace_::prefix(now.ns, kind); };
  const std::string decision_prefix = kind_prefix("decision");
  const std::string lesson_prefix = kind_prefix("lesson");
  const std::string handoff_prefix = kind_prefix("handoff");
  const std::string task_prefix = kind_prefix("task");

  std::vector<Value> handoffs, decisions, lessons, tasks, facts_group;
  for (const auto& [key, change] : changes) {
    // Every key in `changes` had an `after` entry in this head, so the find succeeds.
    const entry::Entry& e = **now.head.entries().find(key);
    const auto by = writer_of(e);
    if (key.starts_with(decision_prefix)) {
      Value d = Value::object();
      d["key"] = key;
      d["change"] = change == Change::New ? "new" : "changed";
      d["value"] = clip(dispatch::text(e.value.view()), clipped);
      d["by"] = or_null(by);
      decisions.push_back(std::move(d));
    } else if (key.starts_with(lesson_prefix)) {
      if (change == Change::New) lessons.push_back(upkeep::lessons::view(key, e));
    } else if (key.starts_with(handoff_prefix)) {
      // A handoff is shown only when it is new, has a writer, and was not written by the asking
      // writer.
      if (change != Change::New || !by || (ask.writer && *by == *ask.writer)) continue;
      std::string summary;
      // The summary is the JSON "summary" string when the value parses and has one; otherwise it
      // is the whole value as text.
      auto parsed = support::json_read::parse(e.value.view());
      if (auto s = parsed ? dispatch::string_member(*parsed, "summary") : std::nullopt)
        summary = std::string(*s);
      else
        summary = dispatch::text(e.value.view());
      Value h = Value::object();
      h["key"] = key;
      h["by"] = *by;
      h["summary"] = clip(summary, clipped);
      handoffs.push_back(std::move(h));
    } else if (key.starts_with(task_prefix)) {
      const TaskState state = task_state(e);
      std::string what;
      if (change == Change::New) {
        what = "added";
      } else {
        // A Changed key existed at `then`, so the get finds its earlier state.
        const TaskState before = task_state(*then->get(key));
        // The checks run in priority order: a task newly done reports "finished" even if its
        // holder changed too. A new or different holder reports "claimed", and a lost holder
        // reports "released".
        if (state.status == "done" && before.status != "done")
          what = fmt::format("finished by {}", state.done_by.value_or("someone"));
        else if (state.holder && state.holder != before.holder)
          what = fmt::format("claimed by {}", *state.holder);
        else if (before.holder && !state.holder)
          what = "released";
        else
          what = "changed";
      }
      Value t = Value::object();
      t["id"] = key.substr(task_prefix.size());
      t["key"] = key;
      t["title"] = clip(state.title, clipped);
      t["change"] = std::move(what);
      tasks.push_back(std::move(t));
    }
  }

  // Every fact is listed, changed or not: new and changed ones first, then the latest written.
  struct Fact {
    const Ref* ref;
    Change change;
  };
  std::vector<Fact> listed;
  listed.reserve(now.facts.size());
  for (const Ref& f : now.facts) listed.push_back({&f, change_of(f.key)});
  // Moved facts come first; within each part, higher last_access_seq comes first. Stable sorting
  // keeps listing (key) order on ties.
  std::stable_sort(listed.begin(), listed.end(), [](const Fact& a, const Fact& b) {
    const bool a_moved = a.change != Change::Unchanged, b_moved = b.change != Change::Unchanged;
    if (a_moved != b_moved) return a_moved;
    return a.ref->entry().last_access_seq > b.ref->entry().last_access_seq;
  });

  Since out;
  out.fields["available"] = true;
  out.fields["since_commit"] = seen_commit;
  // If head's seq is not above seen_seq, the count is 0 rather than wrapping.
  out.fields["commits"] = now.head.seq() > seen_seq ? now.head.seq() - seen_seq : 0;
  // Facts do not count here, since unchanged facts are listed too.
  out.fields["nothing_new"] =
      handoffs.empty() && decisions.empty() && lessons.empty() && tasks.empty();
  // Only the facts that are shown are rendered.
  for (std::size_t i = 0; i < listed.size() && i < kGroupCap; ++i) {
    const Ref& f = *listed[i].ref;
    Value v = item_json(f.key, f.entry(), clipped);
    v["change"] = listed[i].change == Change::New       ? "new"
                  : listed[i].change == Change::Changed ? "changed"
                                                        : "unchanged";
    with_fact_fields(v, f.key, f.entry(), shared.sidecar);
    facts_group.push_back(std::move(v));
  }
  // facts_group is already within the cap, so the later group("facts") call leaves this count
  // alone.
  if (listed.size() > kGroupCap) out.omitted["facts"] = listed.size() - kGroupCap;

  // An over-long list keeps its first kGroupCap items, and the excess goes to omitted; for
  // example, 25 items with a cap of 20 give 5.
  auto group = [&](std::string name, std::vector<Value> list) {
    if (list.size() > kGroupCap) {
      out.omitted[name] = list.size() - kGroupCap;
      list.resize(kGroupCap);
    }
    out.groups.emplace_back(std::move(name), std::move(list));
  };
  // The call order fixes the order of the groups in Since::json.
  group("handoffs_by_others", std::move(handoffs));
  group("decisions", std::move(decisions));
  group("lessons", std::move(lessons));
  group("tasks", std::move(tasks));
  group("facts", std::move(facts_group));
  return out;
}

// The branch head is read once; a read error is returned as is.
lorimet::core::error::Result<Since> since_last(const lorimet::core::db::Db& db,
                                              std::string_view branch, std::string_view ns,
                                              const Ask& ask, const tools::Shared& shared,
                                              bool& clipped) {
  auto head = db.read(branch);
  if (!head) return std::unexpected(std::move(head.error()));
  const Listing now(std::move(*head), ns);
  return since_last(db, branch, now, ask, shared, clipped);
}

}  // namespace lorimet::tools::handoff
