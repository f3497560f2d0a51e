// The summary route. Everything derived from entries comes from the one head commit read at the
// start; the sidecar, the board's leases, the connected clients, the policy, the branch list
// and autopilot's state are each read once under their own short locks.
#include "app/brain/summary/summary.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "app/autopilot_engine/engine.hpp"
#include "app/board/task.hpp"
#include "app/brain_page/page.hpp"
#include "app/brain/namespaces.hpp"
#include "app/brain/summary/entries.hpp"
#include "app/brain/summary/lookup.hpp"
#include "app/guard/policy.hpp"
#include "app/upkeep/facts.hpp"
#include "app/upkeep/lessons.hpp"
#include "support/json_read.hpp"
#include "support/version.hpp"

namespace lorimet::brain::summary {

namespace json = support::json;
using lorimet::core::commit::CommitPtr;

namespace {

json::Value parsed(std::string_view bytes) {
  auto v = support::json_read::parse(bytes);
  return v ? std::move(*v) : json::Value(nullptr);
}

// A member of an object value; nullptr when the value is no object or lacks it.
const json::Value* member(const json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// A counter of the sidecar's totals; anything but a non-negative whole number reads as 0.
std::uint64_t counter(const json::Value& total, const char* name) {
  const auto* v = member(total, name);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

json::Value headline(const json::Value& stats) {
  const json::Value* found = member(stats, "total");
  const json::Value total = found ? *found : json::Value::object();
  json::Value counts = json::Value::object();
  counts["briefings"] = counter(total, "briefings");
  counts["handoffs_picked_up"] = counter(total, "handoffs_picked_up");
  counts["dead_ends_not_repeated"] = counter(total, "lessons_served");
  counts["stale_facts_caught"] = counter(total, "facts_stale");
  counts["claim_conflicts_avoided"] = counter(total, "claim_conflicts");
  counts["briefing_bytes"] = counter(total, "briefing_bytes");
  counts["memory_bytes"] = counter(total, "memory_bytes");
  json::Value out = json::Value::object();
  out["twice"] = counter(total, "lessons_served") + counter(total, "facts_stale") +
                 counter(total, "claim_conflicts") + counter(total, "handoffs_picked_up");
  out["counts"] = std::move(counts);
  return out;
}

std::string policy_line() {
  auto policy = guard::policy::current();
  if (!policy) return fmt::format(fmt::runtime(summary_texts::kPolicyUnreadable), policy.error().detail);
  return policy->get().summary();
}

// What a handoff's pickup needs of each task of the project, read once and only when some
// note was picked up.
struct TaskSide {
  std::string shown;                    // the title, else the id
  std::optional<std::string> holder;    // display name of a live lease's holder
  std::optional<std::string> done_by;   // display name of who finished it
  std::uint64_t last_seq = 0;
};

std::vector<TaskSide> task_sides(const std::vector<Item>& tasks, std::size_t prefix_len,
                                 tools::Shared& shared, Writers& writers) {
  std::vector<TaskSide> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) {
    TaskSide side;
    const json::Value value = parsed(t.entry->value.view());
    const auto* title = member(value, "title");
    side.shown = title && title->is_string() ? title->get<std::string>() : std::string(t.key.substr(prefix_len));
    if (auto holding = shared.board.holder(t.key)) side.holder = writers.display(holding->holder);
    if (const auto* done_by = member(value, "done_by"); done_by && done_by->is_string())
      side.done_by = writers.display(done_by->get_ref<const std::string&>());
    side.last_seq = t.entry->last_access_seq;
    out.push_back(std::move(side));
  }
  return out;
}

// The family of a carried key: the text between the project prefix and the next ":".
std::string_view family_of(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return "entry";
  const std::string_view rest = key.substr(prefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return "entry";
  return rest.substr(0, colon);
}

json::Value briefing_item(const upkeep::sidecar::Briefing& b, std::string_view prefix, Writers& writers) {
  std::map<std::string_view, std::uint64_t> carried;
  for (const auto& k : b.keys) ++carried[family_of(k, prefix)];
  json::Value families = json::Value::object();
  for (const auto& [family, n] : carried) families[std::string(family)] = n;
  json::Value omitted = json::Value::object();
  for (const auto& [what, n] : b.omitted) omitted[what] = n;
  json::Value out = json::Value::object();
  out["order"] = b.order;
  out["to"] = writers.display(b.to);
  out["bytes"] = b.bytes;
  out["approx_tokens"] = approx_tokens(b.bytes);
  out["seq"] = b.seq;
  out["carried"] = std::move(families);
  out["keys"] = b.keys;
  out["omitted"] = std::move(omitted);
  out["since_commits"] = b.since_commits ? json::Value(*b.since_commits) : json::Value(nullptr);
  out["task"] = b.task ? json::Value(*b.task) : json::Value(nullptr);
  return out;
}

// Clips a shown text; a cut one is noted with the path the export's walk will give it.
std::string shown(std::string text, Cuts* cuts, const std::string& path) {
  std::string clipped = clip(text, kShownChars);
  if (cuts && clipped.size() != text.size()) cuts->emplace_back(path, std::move(text));
  return clipped;
}

}  // namespace

std::uint64_t history_from_seq(const lorimet::core::db::Db& db, CommitPtr top) {
  // Jumps lead down the same first-parent line in few steps; every commit a held commit
  // descends from is held too, so a jump skips nothing the walk could miss.
  CommitPtr c = std::move(top);
  while (c) {
    if (c->has_jump) {
      if (auto j = db.commit(c->jump)) {
        c = std::move(*j);
        continue;
      }
    }
    if (c->parents.empty()) return c->seq;
    auto parent = db.commit(c->parents.front());
    if (!parent) return 0;
    c = std::move(*parent);
  }
  return 0;
}

std::expected<Answer, Error> summary(const Context& context, const Query& query) {
  auto scope = scope_of(context, query);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto head = head_of(context, scope->branch);
  if (!head) return std::unexpected(std::move(head.error()));
  return Answer{summary_in(context, scope->branch, scope->ns, *head, nullptr)};
}

json::Value summary_in(const Context& context, std::string_view branch, std::string_view ns,
                       const lorimet::core::view::ReadView& head, Cuts* cuts) {
  tools::Shared& shared = *context.shared;
  const auto& all = head.entries();
  const std::string prefix = std::string(ns) + ":";
  const std::string handoff_prefix = prefix + "handoff:";
  const std::string task_prefix = board::task_key(ns, "");
  const std::string lesson_prefix = upkeep::lessons::prefix(ns);
  Writers writers;

  // One pass over the head: the store's size, and the project's entries sorted by what the
  // panels make of them (every entry is touched once, however large the store).
  struct Fact {
    Item item;
    std::vector<std::string> sources;
  };
  std::vector<Item> notes, tasks, lesson_items;
  std::vector<Fact> fact_items;
  std::uint64_t store_bytes = 0, project_entries = 0;
  for (auto it = all.begin(); it != all.end(); ++it) {
    const auto& e = *it.value();
    store_bytes += it.key().size() + e.value.size();
    const std::string_view key = it.key();
    if (!key.starts_with(prefix)) continue;
    ++project_entries;
    const Item item{key, &e};
    if (key.starts_with(handoff_prefix)) notes.push_back(item);
    else if (key.starts_with(task_prefix)) tasks.push_back(item);
    else if (key.starts_with(lesson_prefix)) lesson_items.push_back(item);
    if (auto sources = upkeep::facts::sources_of(e.meta)) fact_items.push_back(Fact{item, std::move(*sources)});
  }

  json::Value clients = json::Value::array();
  if (context.events)
    for (const auto& c : context.events->connected()) {
      json::Value row = json::Value::object();
      row["client"] = c.client;
      row["namespace"] = c.namespace_;
      clients.push_back(std::move(row));
    }
  const json::Value counts = headline(shared.sidecar.stats(ns));
  const std::vector<upkeep::sidecar::Briefing> briefings = shared.sidecar.briefings(ns);

  // Handoff notes, in key order, then newest first.
  std::optional<std::vector<TaskSide>> sides;
  json::Value handoffs = json::Value::array();
  for (std::size_t n = 0; n < notes.size(); ++n) {
    const Item& note = notes[n];
    const json::Value value = parsed(note.entry->value.view());
    const auto writer = writers.of(*note.entry);
    const upkeep::sidecar::Briefing* pickup = nullptr;
    for (const auto& b : briefings)
      if (b.handoff == note.key && (!writer || writers.display(b.to) != *writer)) {
        pickup = &b;
        break;
      }
    const std::string_view number = note.key.substr(handoff_prefix.size());
    const auto digits = number.find_first_not_of('0');
    const auto* summary_member = member(value, "summary");
    const std::string path = fmt::format("summary.handoffs[{}].summary", notes.size() - 1 - n);

    json::Value item = json::Value::object();
    item["key"] = note.key;
    item["number"] = digits == std::string_view::npos ? std::string() : std::string(number.substr(digits));
    item["by"] = writer ? json::Value(*writer) : json::Value(nullptr);
    item["seq"] = note.entry->created_seq;
    item["summary"] = shown(summary_member && summary_member->is_string() ? summary_member->get<std::string>()
                                                                         : text_of(*note.entry),
                            cuts, path);
    for (const char* name : {"next", "blockers", "questions"}) {
      const auto* m = member(value, name);
      item[name] = m ? *m : json::Value(nullptr);
    }
    if (pickup) {
      if (!sides) sides = task_sides(tasks, task_prefix.size(), shared, writers);
      const std::string& to = writers.display(pickup->to);
      json::Value next = json::Value::array();
      for (const auto& side : *sides)
        if ((side.holder && *side.holder == to) || (side.done_by && *side.done_by == to && side.last_seq > pickup->seq))
          next.push_back(side.shown);
      json::Value picked = json::Value::object();
      picked["to"] = to;
      picked["bytes"] = pickup->bytes;
      picked["approx_tokens"] = approx_tokens(pickup->bytes);
      picked["seq"] = pickup->seq;
      picked["next"] = std::move(next);
      item["picked_up"] = std::move(picked);
    } else {
      item["picked_up"] = nullptr;
    }
    handoffs.push_back(std::move(item));
  }
  std::reverse(handoffs.begin(), handoffs.end());

  // The board's own listing of this commit; a board that cannot list shows none.
  json::Value board_tasks = json::Value::array();
  if (auto listed = shared.board.list_in(head, branch, ns, "all"); listed && (*listed)["tasks"].is_array())
    board_tasks = std::move((*listed)["tasks"]);
  // The board records clients as they named themselves; the Brain shows who holds, finished or
  // wrote a task by the registry's display name, as it does everywhere else.
  for (auto& task : board_tasks) {
    if (!task.is_object()) continue;
    for (const char* member : {"held_by", "done_by", "by"}) {
      auto it = task.find(member);
      if (it != task.end() && it->is_string()) *it = writers.display(it->get_ref<const std::string&>());
    }
  }

  // Facts: every entry whose metadata names its sources, in key order.
  KeySet stale, fresh;
  for (auto& k : shared.sidecar.stale_facts(ns)) stale.insert(std::move(k));
  for (auto& k : shared.sidecar.fresh_facts(ns)) fresh.insert(std::move(k));
  json::Value facts = json::Value::array();
  facts.get_ref<json::Value::array_t&>().reserve(fact_items.size());
  for (auto& [item, sources] : fact_items) {
    json::Value fact = json::Value::object();
    fact["key"] = item.key;
    fact["value"] = shown(text_of(*item.entry), cuts, fmt::format("summary.facts[{}].value", facts.size()));
    fact["sources"] = std::move(sources);
    fact["state"] = fact_state(item.key, stale, fresh);
    fact["by"] = writers.json_of(*item.entry);
    fact["seq"] = item.entry->created_seq;
    facts.push_back(std::move(fact));
  }

  // Lessons, newest first, each with the number of briefings (any branch) that carried it.
  std::map<std::string, std::uint64_t, std::less<>> served;
  for (const auto& b : briefings)
    for (const auto& k : KeySet(b.keys.begin(), b.keys.end())) ++served[k];
  json::Value lessons_out = json::Value::array();
  for (const auto& item : lesson_items) {
    json::Value view = upkeep::lessons::view(item.key, *item.entry);
    view["by"] = writers.json_of(*item.entry);
    auto s = served.find(item.key);
    view["served"] = s == served.end() ? 0 : s->second;
    view["seq"] = item.entry->created_seq;
    lessons_out.push_back(std::move(view));
  }
  std::reverse(lessons_out.begin(), lessons_out.end());

  json::Value briefings_out = json::Value::array();
  for (const auto& b : briefings)
    if (b.branch == branch) briefings_out.push_back(briefing_item(b, prefix, writers));
  std::reverse(briefings_out.begin(), briefings_out.end());

  json::Value footer = json::Value::object();
  footer["store_bytes"] = store_bytes;
  footer["commits_retained"] = context.db.commit_count();
  footer["history_from_seq"] = history_from_seq(context.db, head.commit_ptr());
  footer["branch_entries"] = all.size();

  json::Value branches = json::Value::array();
  for (auto& info : context.db.branches()) branches.push_back(std::move(info.name));

  json::Value out = json::Value::object();
  out["version"] = support::kVersion;
  out["page_build"] = brain_page::page_build();
  out["port"] = context.port;
  out["read_only"] = true;
  out["namespace"] = ns;
  out["branch"] = branch;
  out["seq"] = head.seq();
  out["entries"] = project_entries;
  out["branches"] = std::move(branches);
  out["namespaces"] = namespaces_in(all);
  out["clients"] = std::move(clients);
  out["policy"] = policy_line();
  out["headline"] = counts;
  out["handoffs"] = std::move(handoffs);
  out["tasks"] = std::move(board_tasks);
  out["facts"] = std::move(facts);
  out["lessons"] = std::move(lessons_out);
  out["briefings"] = std::move(briefings_out);
  out["autopilot"] = autopilot_engine::state_view(context.db, *context.shared, ns);
  out["footer"] = std::move(footer);
  return out;
}

}  // namespace lorimet::brain::summary
