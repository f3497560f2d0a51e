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

// The summary of one project on one head commit, made part by part in the order run() gives;
// each part reads what it needs once.
class Summary {
 public:
  Summary(const Context& context, std::string_view branch, std::string_view ns,
          const lorimet::core::view::ReadView& head, Cuts* cuts)
      : context_(context), shared_(*context.shared), branch_(branch), ns_(ns), head_(head), cuts_(cuts),
        prefix_(std::string(ns) + ":"), handoff_prefix_(prefix_ + "handoff:"),
        task_prefix_(board::task_key(ns, "")), lesson_prefix_(upkeep::lessons::prefix(ns)) {}
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;

  json::Value run() {
    sort_entries();
    json::Value clients = clients_connected();
    const json::Value counts = headline(shared_.sidecar.stats(ns_));
    briefings_ = shared_.sidecar.briefings(ns_);
    json::Value handoffs = handoffs_out();
    json::Value board_tasks = tasks_out();
    json::Value facts = facts_out();
    json::Value lessons_out = lessons_served();
    json::Value briefings_out = briefings_here();
    json::Value footer = footer_out();
    json::Value branches = json::Value::array();
    for (auto& info : context_.db.branches()) branches.push_back(std::move(info.name));

    json::Value out = json::Value::object();
    out["version"] = support::kVersion;
    out["page_build"] = brain_page::page_build();
    out["port"] = context_.port;
    out["read_only"] = true;
    out["namespace"] = ns_;
    out["branch"] = branch_;
    out["seq"] = head_.seq();
    out["entries"] = project_entries_;
    out["branches"] = std::move(branches);
    out["namespaces"] = namespaces_in(head_.entries());
    out["clients"] = std::move(clients);
    out["policy"] = policy_line();
    out["headline"] = counts;
    out["handoffs"] = std::move(handoffs);
    out["tasks"] = std::move(board_tasks);
    out["facts"] = std::move(facts);
    out["lessons"] = std::move(lessons_out);
    out["briefings"] = std::move(briefings_out);
    out["autopilot"] = autopilot_engine::state_view(context_.db, *context_.shared, ns_);
    out["footer"] = std::move(footer);
    return out;
  }

 private:
  struct Fact {
    Item item;
    std::vector<std::string> sources;
  };

  // One pass over the head: the store's size, and the project's entries sorted by what the
  // panels make of them (every entry is touched once, however large the store).
  void sort_entries() {
    const auto& all = head_.entries();
    for (auto it = all.begin(); it != all.end(); ++it) {
      const auto& e = *it.value();
      store_bytes_ += it.key().size() + e.value.size();
      const std::string_view key = it.key();
      if (!key.starts_with(prefix_)) continue;
      ++project_entries_;
      const Item item{key, &e};
      if (key.starts_with(handoff_prefix_)) notes_.push_back(item);
      else if (key.starts_with(task_prefix_)) tasks_.push_back(item);
      else if (key.starts_with(lesson_prefix_)) lessons_.push_back(item);
      if (auto sources = upkeep::facts::sources_of(e.meta)) facts_.push_back(Fact{item, std::move(*sources)});
    }
  }

  // The clients connected now, with the project each works in.
  json::Value clients_connected() const {
    json::Value clients = json::Value::array();
    if (context_.events)
      for (const auto& c : context_.events->connected()) {
        json::Value row = json::Value::object();
        row["client"] = c.client;
        row["namespace"] = c.namespace_;
        clients.push_back(std::move(row));
      }
    return clients;
  }

  // Handoff notes, in key order, then newest first.
  json::Value handoffs_out() {
    json::Value handoffs = json::Value::array();
    for (std::size_t n = 0; n < notes_.size(); ++n) handoffs.push_back(handoff_item(n));
    std::reverse(handoffs.begin(), handoffs.end());
    return handoffs;
  }

  // Note `n` of the notes in key order, with its pickup.
  json::Value handoff_item(std::size_t n) {
    const Item& note = notes_[n];
    const json::Value value = parsed(note.entry->value.view());
    const auto writer = writers_.of(*note.entry);
    const std::string_view number = note.key.substr(handoff_prefix_.size());
    const auto digits = number.find_first_not_of('0');
    const auto* summary_member = member(value, "summary");
    const std::string path = fmt::format("summary.handoffs[{}].summary", notes_.size() - 1 - n);

    json::Value item = json::Value::object();
    item["key"] = note.key;
    item["number"] = digits == std::string_view::npos ? std::string() : std::string(number.substr(digits));
    item["by"] = writer ? json::Value(*writer) : json::Value(nullptr);
    item["seq"] = note.entry->created_seq;
    item["summary"] = shown(summary_member && summary_member->is_string() ? summary_member->get<std::string>()
                                                                         : text_of(*note.entry),
                            cuts_, path);
    for (const char* name : {"next", "blockers", "questions"}) {
      const auto* m = member(value, name);
      item[name] = m ? *m : json::Value(nullptr);
    }
    const upkeep::sidecar::Briefing* pickup = pickup_of(note, writer);
    item["picked_up"] = pickup ? picked_up(*pickup) : json::Value(nullptr);
    return item;
  }

  // The first briefing that carried the note to someone other than its writer.
  const upkeep::sidecar::Briefing* pickup_of(const Item& note, const std::optional<std::string>& writer) {
    for (const auto& b : briefings_)
      if (b.handoff == note.key && (!writer || writers_.display(b.to) != *writer)) return &b;
    return nullptr;
  }

  // Who picked a note up, and the tasks they went on to hold or finish after it.
  json::Value picked_up(const upkeep::sidecar::Briefing& pickup) {
    if (!sides_) sides_ = task_sides(tasks_, task_prefix_.size(), shared_, writers_);
    const std::string& to = writers_.display(pickup.to);
    json::Value next = json::Value::array();
    for (const auto& side : *sides_)
      if ((side.holder && *side.holder == to) || (side.done_by && *side.done_by == to && side.last_seq > pickup.seq))
        next.push_back(side.shown);
    json::Value picked = json::Value::object();
    picked["to"] = to;
    picked["bytes"] = pickup.bytes;
    picked["approx_tokens"] = approx_tokens(pickup.bytes);
    picked["seq"] = pickup.seq;
    picked["next"] = std::move(next);
    return picked;
  }

  // The board's own listing of this commit; a board that cannot list shows none.
  json::Value tasks_out() {
    json::Value board_tasks = json::Value::array();
    if (auto listed = shared_.board.list_in(head_, branch_, ns_, "all"); listed && (*listed)["tasks"].is_array())
      board_tasks = std::move((*listed)["tasks"]);
    // The board records clients as they named themselves; the Brain shows who holds, finished
    // or wrote a task by the registry's display name, as it does everywhere else.
    for (auto& task : board_tasks) {
      if (!task.is_object()) continue;
      for (const char* name : {"held_by", "done_by", "by"}) {
        auto it = task.find(name);
        if (it != task.end() && it->is_string()) *it = writers_.display(it->get_ref<const std::string&>());
      }
    }
    return board_tasks;
  }

  // Facts: every entry whose metadata names its sources, in key order.
  json::Value facts_out() {
    KeySet stale, fresh;
    for (auto& k : shared_.sidecar.stale_facts(ns_)) stale.insert(std::move(k));
    for (auto& k : shared_.sidecar.fresh_facts(ns_)) fresh.insert(std::move(k));
    json::Value facts = json::Value::array();
    facts.get_ref<json::Value::array_t&>().reserve(facts_.size());
    for (auto& [item, sources] : facts_) {
      json::Value fact = json::Value::object();
      fact["key"] = item.key;
      fact["value"] = shown(text_of(*item.entry), cuts_, fmt::format("summary.facts[{}].value", facts.size()));
      fact["sources"] = std::move(sources);
      fact["state"] = fact_state(item.key, stale, fresh);
      fact["by"] = writers_.json_of(*item.entry);
      fact["seq"] = item.entry->created_seq;
      facts.push_back(std::move(fact));
    }
    return facts;
  }

  // Lessons, newest first, each with the number of briefings (any branch) that carried it.
  json::Value lessons_served() {
    std::map<std::string, std::uint64_t, std::less<>> served;
    for (const auto& b : briefings_)
      for (const auto& k : KeySet(b.keys.begin(), b.keys.end())) ++served[k];
    json::Value lessons = json::Value::array();
    for (const auto& item : lessons_) {
      json::Value view = upkeep::lessons::view(item.key, *item.entry);
      view["by"] = writers_.json_of(*item.entry);
      auto s = served.find(item.key);
      view["served"] = s == served.end() ? 0 : s->second;
      view["seq"] = item.entry->created_seq;
      lessons.push_back(std::move(view));
    }
    std::reverse(lessons.begin(), lessons.end());
    return lessons;
  }

  // The briefings served on this branch, newest first.
  json::Value briefings_here() {
    json::Value briefings = json::Value::array();
    for (const auto& b : briefings_)
      if (b.branch == branch_) briefings.push_back(briefing_item(b, prefix_, writers_));
    std::reverse(briefings.begin(), briefings.end());
    return briefings;
  }

  // The store's size and how far back its history reaches.
  json::Value footer_out() const {
    json::Value footer = json::Value::object();
    footer["store_bytes"] = store_bytes_;
    footer["commits_retained"] = context_.db.commit_count();
    footer["history_from_seq"] = history_from_seq(context_.db, head_.commit_ptr());
    footer["branch_entries"] = head_.entries().size();
    return footer;
  }

  const Context& context_;
  tools::Shared& shared_;
  std::string_view branch_;
  std::string_view ns_;
  const lorimet::core::view::ReadView& head_;
  Cuts* cuts_;
  const std::string prefix_, handoff_prefix_, task_prefix_, lesson_prefix_;
  Writers writers_;
  // What sort_entries() finds.
  std::vector<Item> notes_, tasks_, lessons_;
  std::vector<Fact> facts_;
  std::uint64_t store_bytes_ = 0, project_entries_ = 0;
  std::vector<upkeep::sidecar::Briefing> briefings_;
  std::optional<std::vector<TaskSide>> sides_;  // made at the first pickup
};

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
  return Summary(context, branch, ns, head, cuts).run();
}

}  // namespace lorimet::brain::summary
