/*
 * Finds a project namespace's upkeep conditions, files board tasks for them, and judges and merges
 * the fork an agent does that work on. firing reads the branch head through a view and tests four
 * conditions in a fixed order. tend runs firing and uses the sidecar's fired marks so a target
 * with a mark is not filed again; it clears a mark once that task is finished and its condition is
 * gone. check compares the fork's namespace entries at its common commit with the branch against
 * the fork's head, under fixed rules. merge then brings in exactly the checked head through
 * merge_commit and discards the fork.
 */
#include "app/upkeep/maintenance.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/upkeep/flags.hpp"
#include "app/upkeep/lessons.hpp"
#include "app/persist/namespace.hpp"
#include "app/guard/policy.hpp"
#include "core/merge.hpp"
#include "core/txn.hpp"
#include "core/view.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::upkeep::maintenance {
namespace {

namespace json = lorimet::support::json;
namespace uni = lorimet::support::unicode;
using lorimet::core::commit::CommitPtr;
using lorimet::core::entry::Entry;
using lorimet::core::error::Error;
using lorimet::core::error::Result;
using lorimet::core::id::CommitId;
using lorimet::core::id::CommitIdHash;
using lorimet::core::view::KeyEntries;

// Counts key length plus value length of each entry; meta and importance are not counted. A key
// "p:fact:a" (8 bytes) with a 12-byte value adds 20.
std::uint64_t size_of(const KeyEntries& entries) {
  std::uint64_t total = 0;
  for (const auto& [k, e] : entries) total += k.size() + e->value.size();
  return total;
}

// Stored values come from any client: read through the bounded reader (depth limit 128).
std::optional<json::Value> parse_json(std::string_view bytes) {
  auto v = support::json_read::parse(bytes);
  // Any parse failure becomes nullopt: tend then treats that task as finished, while check treats
  // an unparseable task entry as pinned.
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Only an object whose "status" is exactly the string "done" counts; a missing, differently cased
// or non-string status does not.
bool status_done(const json::Value& v) {
  if (!v.is_object()) return false;
  auto it = v.find("status");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "done";
}

// Keeps the first n keys in the order given; every caller passes sorted keys, so this keeps the
// lowest n, e.g. the first 50 of 60 stale facts.
std::vector<std::string> first(std::vector<std::string> keys, std::size_t n) {
  if (keys.size() > n) keys.resize(n);
  return keys;
}

// "maintenance" records the target, and check reads it to decide whether the fork must shrink.
// "targets" is set only when there are keys (size has none); check lets those keys be removed
// without a replacement.
json::Value task_object(const Firing& f) {
  json::Value task = json::Value::object();
  task["title"] = std::string(title(f.target));
  task["detail"] = f.detail;
  task["status"] = "open";
  task["holder"] = nullptr;
  task["claims"] = 0;
  task["maintenance"] = f.target;
  if (!f.keys.empty()) task["targets"] = f.keys;
  return task;
}

// Merges commit `source` (the head of branch `source_name` when it was checked) into branch
// `target` under the fail policy, as the engine's merge would: nothing when the target holds it
// already, a fast-forward when the target has not moved since the common ancestor, otherwise
// one merge commit. The target's head is compared on commit, so a target that moved is refused.
Result<void> merge_commit(lorimet::core::db::Db& db, std::string_view target,
                          std::string_view source_name, const CommitId& source) {
  auto target_head = db.head(target);
  if (!target_head) return std::unexpected(target_head.error());
  // The common ancestors of the target's head and the source commit; with none there is nothing to
  // merge against.
  auto found = db.merge_bases(target, source, *target_head);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) {
    return std::unexpected(
        Error::NoCommonAncestor{std::string(source_name), std::string(target)});
  }
  const bool one = found->size() == 1;
  // The source is already an ancestor of the target, so the target holds it and nothing is
  // written.
  if (one && found->front() == source) return {};
  std::vector<CommitPtr> bases;
  for (const CommitId& id : *found) {
    auto base = db.commit(id);
    if (!base) return std::unexpected(base.error());
    bases.push_back(std::move(*base));
  }
  auto ours = db.commit(*target_head);
  if (!ours) return std::unexpected(ours.error());
  auto theirs = db.commit(source);
  if (!theirs) return std::unexpected(theirs.error());
  // The target has not moved since the single base, so it advances to the source without a merge
  // commit.
  if (one && found->front() == *target_head) {
    auto moved = db.fast_forward(target, *target_head, source);
    if (!moved) return std::unexpected(moved.error());
    return {};
  }
  // A three-way plan against a base built from every merge base; under the fail policy any single
  // conflict refuses the whole merge.
  auto plan = lorimet::core::merge::plan_merge(lorimet::core::merge::merge_base_of(bases),
                                              (*ours)->entries, (*theirs)->entries,
                                              lorimet::core::merge::MergePolicy::Fail);
  if (!plan.conflicts.empty()) {
    return std::unexpected(Error::MergeConflict{std::move(plan.conflicts)});
  }
  // No operations means the source adds nothing over the target, so no empty merge commit is made.
  if (plan.ops.empty()) return {};
  lorimet::core::db::CommitParts parts;
  // The merge commit's entries are ours with the planned operations applied under the next
  // sequence number; parents list the target head first, then the source.
  parts.seq = (*ours)->seq + 1;
  parts.entries = (*ours)->entries;
  lorimet::core::txn::apply_ops(parts.entries, plan.ops, parts.seq);
  parts.ops = std::move(plan.ops);
  parts.message = fmt::format("merge {} into {} ({})", source_name, target,
                              lorimet::core::merge::MergePolicy(lorimet::core::merge::MergePolicy::Fail).text());
  parts.parents = {*target_head, source};
  auto made = db.commit_onto(target, *target_head, std::move(parts));
  if (!made) return std::unexpected(made.error());
  return {};
}

}  // namespace

// Only the four target names have titles; any other text gets an empty view.
std::string_view title(std::string_view target) {
  if (target == "size") return "Tidy this project's memory: it has grown large";
  if (target == "handoffs") return "Summarise the superseded handoffs";
  if (target == "stale_facts") return "Recheck the facts that went stale";
  if (target == "flags") return "Resolve the flagged duplicates and contradictions";
  return {};
}

Result<std::vector<Firing>> firing(const lorimet::core::db::Db& db, std::string_view branch,
                                   std::string_view ns, const upkeep::sidecar::Sidecar& sidecar) {
  // Upkeep's own look, through a view: it notes no read.
  auto head = db.read(branch);
  if (!head) return std::unexpected(head.error());
  // Every entry under "ns:", in key order; the lower_bound over stale facts below relies on that
  // order.
  const KeyEntries entries = head->list(fmt::format("{}:", ns), std::nullopt);
  std::vector<Firing> due;

  // Fires only above the limit: 262145 bytes fires, 262144 does not. The task names no keys.
  if (const std::uint64_t size = size_of(entries); size > kSizeLimit) {
    due.push_back({"size",
                   fmt::format("This project's memory is {} bytes, over {}. Merge entries that say "
                               "the same thing into one, and delete what is no longer true. {}",
                               size, kSizeLimit, kInstruction),
                   {}});
  }

  const std::string handoff = persist::namespace_::prefix(ns, "handoff");
  std::vector<std::string> notes;
  for (const auto& [k, e] : entries) {
    if (k.starts_with(handoff)) notes.push_back(k);
  }
  // After sorting, the greatest handoff key is taken as the latest. With 22 handoffs, 21 are
  // superseded (more than 20) and the task fires; with 21, 20 are superseded and it does not.
  std::sort(notes.begin(), notes.end());
  if (notes.size() > kSupersededOver + 1) {
    notes.pop_back();  // the latest note supersedes the others
    const std::size_t superseded = notes.size();
    due.push_back({"handoffs",
                   fmt::format("{} handoffs are superseded by later ones. Summarise what they still "
                               "say that matters into one `{}:note:handoff-history` entry that "
                               "replaces them, and delete them. {}",
                               superseded, ns, kInstruction),
                   first(std::move(notes), kKeysKept)});
  }

  std::vector<std::string> stale;
  // Stale facts reported by the sidecar count only if they still exist on the branch, found by
  // binary search in the sorted listing.
  for (auto& k : sidecar.stale_facts(ns)) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), k,
                                     [](const auto& row, const std::string& key) { return row.first < key; });
    if (it != entries.end() && it->first == k) stale.push_back(std::move(k));
  }
  // Duplicates are removed so a fact reported twice counts once; 11 distinct present facts fire
  // the task.
  std::sort(stale.begin(), stale.end());
  stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
  if (stale.size() >= kStaleAt) {
    const std::size_t count = stale.size();
    due.push_back({"stale_facts",
                   fmt::format("{} facts were last found stale: their files changed. Check each "
                               "against its files and put it again with its sources if it still "
                               "holds, corrected if it does not, or delete it. {}",
                               count, kInstruction),
                   first(std::move(stale), kKeysKept)});
  }

  auto flagged = upkeep::flags::scan(db, branch, ns);
  if (!flagged) return std::unexpected(flagged.error());
  if (flagged->size() >= kFlagsAt) {
    // Keys from each flag's "key" and "keys" fields go into an ordered set, so the task's targets
    // are sorted and unique before being cut to 50. The count in the detail is the number of
    // flags, not keys.
    std::set<std::string> keys;
    for (const json::Value& flag : *flagged) {
      if (auto k = flag.find("key"); k != flag.end() && k->is_string()) keys.insert(k->get<std::string>());
      if (auto ks = flag.find("keys"); ks != flag.end() && ks->is_array()) {
        for (const auto& k : *ks) {
          if (k.is_string()) keys.insert(k.get<std::string>());
        }
      }
    }
    due.push_back({"flags",
                   fmt::format("{} duplicates and contradictions are flagged (`lorimet flags` lists "
                               "them). For each: keep one of two duplicates; for decisions made "
                               "differently, keep one and record why; for facts that disagree, keep "
                               "the one the files bear out. {}",
                               flagged->size(), kInstruction),
                   first({keys.begin(), keys.end()}, kKeysKept)});
  }
  return due;
}

Result<std::vector<json::Value>> tend(lorimet::core::db::Db& db, std::string_view branch,
                                      std::string_view ns, upkeep::sidecar::Sidecar& sidecar) {
  // Off, or not allowed by policy: an empty list, not an error.
  if (!sidecar.maintenance_on(ns) || !guard::policy::allows(guard::policy::Feature::MaintenanceTasks)) return {};
  auto due = firing(db, branch, ns, sidecar);
  if (!due) return std::unexpected(due.error());
  auto is_due = [&](std::string_view target) {
    return std::any_of(due->begin(), due->end(), [&](const Firing& f) { return f.target == target; });
  };

  // Re-arm targets whose task is finished once their condition has cleared; a finished task
  // whose condition persists keeps its mark, so one condition never files a second task.
  auto head = db.read(branch);
  if (!head) return std::unexpected(head.error());
  // A mark whose task key is gone or holds unparseable text counts as finished. A target re-armed
  // here is not due, so the filing loop does not refile it in the same pass.
  for (const auto& [target, key] : sidecar.fired_all(ns)) {
    const lorimet::core::entry::EntryPtr got = head->get(key);
    bool finished = !got;
    if (!finished) {
      const auto value = parse_json(got->value.view());
      finished = !value || status_done(*value);
    }
    if (finished && !is_due(target)) sidecar.rearm(ns, target);
  }

  std::vector<json::Value> filed;
  for (const Firing& f : *due) {
    if (sidecar.fired(ns, f.target)) continue;
    // The sidecar sets the mark and supplies n, and the key becomes "maintain-{target}-{n}" under
    // the namespace's task prefix.
    const std::string key = sidecar.fire(ns, f.target, [&](std::uint64_t n) {
      return persist::namespace_::prefix(ns, "task") + fmt::format("maintain-{}-{}", f.target, n);
    });
    json::Value task = task_object(f);
    lorimet::core::entry::Value value;
    value.value = lorimet::core::entry::Bytes(json::compact(task));
    value.importance = kTaskImportance;
    // The task is written under the writer name kWriter at importance 0.5.
    value.meta.emplace(std::string(lorimet::core::entry::kWriterMetaKey), std::string(kWriter));
    auto put = db.put(branch, key, value);
    if (!put) {
      // No task exists for the mark: clear it, or the target would never be filed again.
      sidecar.rearm(ns, f.target);
      return std::unexpected(put.error());
    }
    json::Value record = json::Value::object();
    record["key"] = key;
    record["trigger"] = f.target;
    record["task"] = std::move(task);
    record["commit"] = put->to_hex();
    filed.push_back(std::move(record));
  }
  return filed;
}

std::expected<Checked, Refusal> check(const lorimet::core::db::Db& db, std::string_view branch,
                                          std::string_view fork, std::string_view ns,
                                          std::string_view task_key, const json::Value& task) {
  // Refusals before the parent check leave forked false, so the named branch is never discarded
  // for failing.
  if (fork == branch || !db.has_branch(fork)) {
    return std::unexpected(Refusal{fmt::format(
        "`{}` is not a fork to check; do the work on a fork of `{}`", fork, branch)});
  }
  if (upkeep::lessons::parent_of(db, fork) != branch) {
    return std::unexpected(
        Refusal{fmt::format("`{}` was not forked from `{}`, where the task is", fork, branch)});
  }
  // From here on the fork is the task's own: every refusal says so.
  auto refuse = [](std::string text) { return std::unexpected(Refusal{std::move(text), true}); };

  // Before: the commit the fork last shared with the branch; after: the fork's head now.
  auto fork_head = db.head(fork);
  if (!fork_head) return refuse(fork_head.error().to_string());
  auto branch_head = db.head(branch);
  if (!branch_head) return refuse(branch_head.error().to_string());
  // Only the first merge base is used as "before" when there are several; the same id is returned
  // in Checked.
  auto found = db.merge_bases(branch, *fork_head, *branch_head);
  if (!found) return refuse(found.error().to_string());
  if (found->empty()) {
    return refuse(
        Error(Error::NoCommonAncestor{std::string(fork), std::string(branch)}).to_string());
  }
  auto base = db.commit(found->front());
  if (!base) return refuse(base.error().to_string());
  auto after_commit = db.commit(*fork_head);
  if (!after_commit) return refuse(after_commit.error().to_string());
  auto head_commit = db.commit(*branch_head);
  if (!head_commit) return refuse(head_commit.error().to_string());
  const std::string ns_prefix = fmt::format("{}:", ns);
  const KeyEntries before_list = lorimet::core::view::list_prefix((*base)->entries, ns_prefix, std::nullopt);
  const KeyEntries after_list = lorimet::core::view::list_prefix((*after_commit)->entries, ns_prefix, std::nullopt);
  // The maps hold views and raw pointers into before_list and after_list, which must outlive them.
  const std::map<std::string_view, const Entry*> before = [&] {
    std::map<std::string_view, const Entry*> m;
    for (const auto& [k, e] : before_list) m.emplace(k, e.get());
    return m;
  }();
  const std::map<std::string_view, const Entry*> after = [&] {
    std::map<std::string_view, const Entry*> m;
    for (const auto& [k, e] : after_list) m.emplace(k, e.get());
    return m;
  }();

  std::set<std::string, std::less<>> targets;
  if (auto t = task.find("targets"); task.is_object() && t != task.end() && t->is_array()) {
    for (const auto& k : *t) {
      if (k.is_string()) targets.insert(k.get<std::string>());
    }
  }

  // Only entries the fork added or changed, in value or meta, can license a removal; an unchanged
  // entry's old `replaces` names nothing.
  std::set<std::string, std::less<>> replaced;
  for (const auto& [k, e] : after) {
    auto was = before.find(k);
    if (was == before.end() || was->second->value.view() != e->value.view() || was->second->meta != e->meta) {
      for (auto& r : replaces(*e)) replaced.insert(std::move(r));
    }
  }

  // Recency is measured against the branch head's sequence, not the fork's.
  const std::uint64_t head_seq = (*head_commit)->seq;
  const std::string handoff = persist::namespace_::prefix(ns, "handoff");
  const std::string task_prefix = persist::namespace_::prefix(ns, "task");
  // The latest handoff is the greatest handoff key at the base.
  std::optional<std::string_view> latest_handoff;
  for (const auto& [k, e] : before) {
    if (k.starts_with(handoff)) latest_handoff = k;  // ascending: the last one is the greatest
  }

  // Removal rules in order: pinned keys are refused even if targeted, targeted keys then pass, and
  // recent or unreplaced ones are refused. With a head seq of 120, a key last accessed at 71 is
  // refused (121 > 120); one at 70 is not.
  for (const auto& [k, e] : before) {
    if (after.contains(k)) continue;
    bool pinned = e->importance >= 1.0f || k == latest_handoff || k == task_key;
    if (!pinned && k.starts_with(task_prefix)) {
      const auto value = parse_json(e->value.view());
      pinned = !value || !status_done(*value);
    }
    if (pinned) {
      return refuse(fmt::format(
          "`{}` was removed, and it is pinned: the latest handoff, an unfinished task, or "
          "importance 1",
          k));
    }
    if (targets.contains(k)) continue;
    if (e->last_access_seq + kRecentCommits > head_seq) {
      return refuse(
          fmt::format("`{}` was removed, and it was written in the last {} commits", k, kRecentCommits));
    }
    if (!replaced.contains(k)) {
      return refuse(fmt::format(
          "`{}` was removed with nothing replacing it: name it in a replacement's `replaces` "
          "meta, or keep it",
          k));
    }
  }

  // The part after "ns:" up to the next colon, and whether a colon followed it: "p:fact:x" gives
  // ("fact", true), "p:loose" gives ("loose", false).
  auto family_of = [&](std::string_view k) -> std::pair<std::string_view, bool> {
    const std::string_view rest = k.substr(ns_prefix.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return {rest, false};
    return {rest.substr(0, colon), true};
  };
  // Allowed families are six fixed ones plus any present at the base. Only new keys are checked,
  // and each needs a family and a further colon.
  std::set<std::string_view> families = {"decision", "fact", "handoff", "lesson", "note", "task"};
  for (const auto& [k, e] : before) families.insert(family_of(k).first);
  for (const auto& [k, e] : after) {
    if (before.contains(k)) continue;
    const auto [family, deeper] = family_of(k);
    if (!deeper || !families.contains(family)) {
      return refuse(fmt::format("`{}` is not in one of the project's families of keys", k));
    }
  }

  const std::uint64_t size_before = size_of(before_list), size_after = size_of(after_list);
  const json::Value* kind = nullptr;
  if (auto m = task.is_object() ? task.find("maintenance") : task.end(); task.is_object() && m != task.end()) {
    kind = &*m;
  }
  // A size or handoffs task must end strictly smaller, and any other must not grow. With 1000
  // bytes before and after, a size task is refused and a stale_facts task passes.
  const bool must_shrink =
      kind && kind->is_string() && (*kind == "size" || *kind == "handoffs");
  if (must_shrink && size_after >= size_before) {
    return refuse(fmt::format("the project did not get smaller: {} bytes before, {} after",
                                       size_before, size_after));
  }
  if (!must_shrink && size_after > size_before) {
    return refuse(
        fmt::format("the project got bigger: {} bytes before, {} after", size_before, size_after));
  }
  return Checked{*fork_head, found->front()};
}

std::expected<void, std::string> merge(lorimet::core::db::Db& db, std::string_view branch,
                                       std::string_view fork, const CommitId& checked) {
  // Any merge failure, including a conflict, is reported as the branch having changed; the fork is
  // discarded only after the merge succeeded.
  if (auto merged = merge_commit(db, branch, fork, checked); !merged) {
    return std::unexpected(fmt::format("it passed the checks, but merging it failed ({}); `{}` changed under it",
                                       merged.error().to_string(), branch));
  }
  if (auto gone = db.discard(fork); !gone) return std::unexpected(gone.error().to_string());
  return {};
}

// A JSON array of strings is used as written, empty strings included. Any other text, a JSON array
// with a non-string element among it, is split on commas as raw text: "p:fact:a, p:fact:b," gives
// two keys.
std::vector<std::string> replaces(const Entry& entry) {
  auto it = entry.meta.find("replaces");
  if (it == entry.meta.end()) return {};
  const std::string& text = it->second;
  if (auto parsed = parse_json(text); parsed && parsed->is_array() &&
                                      std::all_of(parsed->begin(), parsed->end(),
                                                  [](const json::Value& v) { return v.is_string(); })) {
    std::vector<std::string> out;
    for (const auto& v : *parsed) out.push_back(v.get<std::string>());
    return out;
  }
  std::vector<std::string> out;
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string piece = uni::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace lorimet::upkeep::maintenance
