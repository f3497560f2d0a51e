#include "app/tools/briefing.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "app/board/listing.hpp"
#include "app/persist/namespace.hpp"
#include "app/tools/entry_json.hpp"
#include "app/tools/records.hpp"
#include "app/upkeep/find.hpp"
#include "app/upkeep/flags.hpp"
#include "app/upkeep/lessons.hpp"
#include "support/unicode.hpp"

namespace lorimet::tools::handoff {

namespace {

using support::json::Value;
namespace entry = lorimet::core::entry;

enum Section : std::uint8_t { kTasks = 0, kFacts = 1, kDecisions = 2, kLessons = 3 };

struct SectionInfo {
  std::string_view result_key;
  std::string_view name;
  std::size_t cap;
};
constexpr std::array<SectionInfo, 4> kSections = {{
    {"open_tasks", "tasks", 20},
    {"facts", "facts", 10},
    {"recent_decisions", "decisions", 10},
    {"lessons", "lessons", 5},
}};

constexpr std::string_view kEstimate = "approx_tokens = bytes / 4, rounded up";
constexpr std::string_view kFlagsHint =
    "Worth a look, and never fixed by Lorimet: `lorimet flags` lists them all.";
constexpr std::string_view kSinceOnlyHint =
    "Only what changed since you last looked; call lorimet_resume without since_last_only for "
    "the whole briefing.";
// A briefing that keeps not fitting stops being cut after this many rounds. The caps bound the
// cuts far below it; this only guards against a cut that makes no progress.
constexpr int kMaxRounds = 1000;

std::string omitted_hint(std::string_view ns) {
  return fmt::format(
      "lorimet_search with text, or lorimet_list with a prefix such as `{}:decision:`, shows the "
      "rest.",
      ns);
}

Value empty_briefing(std::string_view ns, std::string_view branch) {
  Value out = Value::object();
  out["namespace"] = std::string(ns);
  out["branch"] = std::string(branch);
  out["empty"] = true;
  out["hint"] = fmt::format(
      "Nothing is recorded for `{}` yet, so there is no earlier work to pick up. As you work, "
      "store each decision and its reason with lorimet_put under `{}:decision:<topic>`, open "
      "tasks with lorimet_task, and call lorimet_handoff before you stop.",
      ns, ns);
  return out;
}

bool by_score(const Item& a, const Item& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.index < b.index;
}

// Latest write first, then key order (the refs come in key order; the sort is stable).
std::vector<Ref> newest_first(std::vector<Ref> refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
    return a.entry().last_access_seq > b.entry().last_access_seq;
  });
  return refs;
}

std::uint64_t omitted_total(const Brief& b) {
  std::uint64_t n = 0;
  for (const auto& [name, count] : b.omitted) n += count;
  return n;
}

Value items_json(const Items& list) { return Value(list.items); }

// Removes the last string of a handoff list, counting it as left out.
bool drop_last(Items& list) {
  if (list.items.empty()) return false;
  list.items.pop_back();
  ++list.omitted;
  return true;
}

// Cuts one thing, the first that applies; false when nothing is left to cut.
bool cut_one(Brief& b) {
  HandoffView* note = b.handoff && !b.since_only ? &b.handoff->note : nullptr;
  // a. what the latest note says was done, then its questions
  if (note && (drop_last(note->done) || drop_last(note->questions))) return true;
  // b. the worst item: lowest score, then lowest section, then highest index
  if (!b.items.empty()) {
    auto worst = std::min_element(b.items.begin(), b.items.end(), [](const Item& x, const Item& y) {
      if (x.score != y.score) return x.score < y.score;
      if (x.section != y.section) return x.section < y.section;
      return x.index > y.index;
    });
    ++b.omitted[std::string(kSections[worst->section].name)];
    b.items.erase(worst);
    return true;
  }
  // c. the last flag
  if (!b.flags.empty()) {
    b.flags.pop_back();
    ++b.flags_omitted;
    return true;
  }
  // d. the change report, facts first
  if (b.since) {
    for (std::string_view name : {"facts", "decisions", "tasks", "lessons", "handoffs_by_others"})
      for (auto& [group, list] : b.since->groups)
        if (group == name && !list.empty()) {
          list.pop_back();
          ++b.since->omitted[group];
          return true;
        }
  }
  // e. the note's blockers, then its next steps
  if (note && (drop_last(note->blockers) || drop_last(note->next))) return true;
  // f. the task text
  if (b.task) {
    b.task.reset();
    return true;
  }
  // g. halve the note's summary; a halving that changes nothing ("x…") leaves nothing to cut
  if (note && note->summary) {
    const std::size_t n = support::unicode::scalar_count(*note->summary);
    if (n >= 2) {
      std::string halved(support::unicode::cut_scalars(*note->summary, n / 2));
      halved += "…";
      if (halved != *note->summary) {
        note->summary = std::move(halved);
        return true;
      }
    }
  }
  return false;
}

// Compact lengths of a value as it is and with its facts in their largest annotation.
struct Len {
  std::size_t plain = 0;
  std::size_t worst = 0;
};

Len len_of(const Value& v) {
  Value worst = v;
  measure::worst(worst);
  return {support::json::compact(v).size(), support::json::compact(worst).size()};
}

// The lengths of the elements of the briefing's lists (items, flags, change report groups),
// taken once. Cuts only remove elements, so each round measures a skeleton without them and
// adds the lengths of those that are left: the same numbers as rendering the whole briefing,
// without serialising every element again in every round.
struct Parts {
  std::map<std::pair<std::uint8_t, std::uint64_t>, Len> items;  // (section, index)
  std::vector<Len> flags;                                        // in their order
  std::map<std::string, std::vector<Len>, std::less<>> since;    // group -> in their order
};

Parts parts_of(const Brief& b) {
  Parts p;
  for (const Item& item : b.items) p.items[{item.section, item.index}] = len_of(item.value);
  for (const Value& flag : b.flags) p.flags.push_back(len_of(flag));
  if (b.since)
    for (const auto& [name, list] : b.since->groups)
      for (const Value& element : list) p.since[name].push_back(len_of(element));
  return p;
}

// An array of these elements adds their lengths and the commas between them to "[]".
void add_elements(Len& total, std::size_t count, auto&& len_at) {
  for (std::size_t i = 0; i < count; ++i) {
    const Len l = len_at(i);
    total.plain += l.plain + (i > 0);
    total.worst += l.worst + (i > 0);
  }
}

Value render_brief(const Brief& b, std::uint64_t bytes, bool elements);

// The larger of the compact lengths of the briefing rendered with its limit as its size and of
// its worst-case fact annotation.
std::size_t measured(const Brief& b, const Parts& p) {
  Len total = len_of(render_brief(b, b.limit, false));
  for (std::uint8_t section = 0; section < kSections.size(); ++section) {
    std::vector<const Item*> in;
    for (const Item& item : b.items)
      if (item.section == section) in.push_back(&item);
    add_elements(total, in.size(),
                 [&](std::size_t i) { return p.items.at({section, in[i]->index}); });
  }
  add_elements(total, b.flags.size(), [&](std::size_t i) { return p.flags[i]; });
  if (b.since)
    for (const auto& [name, list] : b.since->groups)
      add_elements(total, list.size(), [&](std::size_t i) { return p.since.at(name)[i]; });
  return std::max(total.plain, total.worst);
}

}  // namespace

namespace measure {
void worst(Value& value) {
  if (value.is_array()) {
    for (Value& element : value) worst(element);
    return;
  }
  if (!value.is_object()) return;
  if (auto it = value.find("recorded"); it != value.end()) {
    value.erase(it);
    value["fact"] = "unverified";
    auto sources = value.find("sources");
    value["stale_sources"] = sources != value.end() ? *sources : Value(nullptr);
  }
  for (auto& [name, member] : value.items()) worst(member);
}
}  // namespace measure

std::vector<Value> Brief::of(const std::vector<Item>& items, std::uint8_t section) {
  std::vector<const Item*> picked;
  for (const Item& item : items)
    if (item.section == section) picked.push_back(&item);
  std::stable_sort(picked.begin(), picked.end(),
                   [](const Item* a, const Item* b) { return by_score(*a, *b); });
  std::vector<Value> out;
  out.reserve(picked.size());
  for (const Item* item : picked) out.push_back(item->value);
  return out;
}

Value Brief::render(std::uint64_t bytes) const { return render_brief(*this, bytes, true); }

namespace {

// The briefing; without `elements` its item lists, flag items and change report groups are
// left empty.
Value render_brief(const Brief& b, std::uint64_t bytes, bool elements) {
  const auto& [ns, branch, flags, items, task, current_branch, since, handoff, flags_omitted,
               limit, earlier_handoffs, omitted, since_only, truncated] = b;
  Value out = Value::object();
  out["namespace"] = ns;
  out["branch"] = branch;
  out["empty"] = false;
  if (task) out["task"] = *task;
  if (since) out["since_last"] = since->json(elements);
  bool lists_cut = false;
  if (!since_only) {
    if (!handoff) {
      out["latest_handoff"] = nullptr;
    } else {
      const HandoffView& note = handoff->note;
      Value h = Value::object();
      h["key"] = note.key;
      h["number"] = handoff->number;
      h["by"] = note.by ? Value(*note.by) : Value(nullptr);
      h["summary"] = note.summary ? Value(*note.summary) : Value(nullptr);
      const std::pair<std::string_view, const Items*> lists[] = {
          {"next", &note.next}, {"blockers", &note.blockers}, {"questions", &note.questions},
          {"done", &note.done}};
      Value left_out = Value::object();
      for (const auto& [name, list] : lists) {
        h[std::string(name)] = items_json(*list);
        if (list->omitted > 0) left_out[std::string(name)] = list->omitted;
      }
      if (!left_out.empty()) {
        h["omitted_items"] = std::move(left_out);
        lists_cut = true;
      }
      out["latest_handoff"] = std::move(h);
    }
    out["earlier_handoffs"] = earlier_handoffs;
    for (std::uint8_t section : {kLessons, kDecisions, kFacts, kTasks})
      out[std::string(kSections[section].result_key)] =
          elements ? Value(Brief::of(items, section)) : Value::array();
    if (omitted_total(b) > 0) {
      Value counts = Value::object();
      for (const auto& [name, count] : omitted) counts[name] = count;
      counts["hint"] = omitted_hint(ns);
      out["omitted"] = std::move(counts);
    }
  } else {
    out["hint"] = kSinceOnlyHint;
  }
  if (!flags.empty() || flags_omitted > 0) {
    Value f = Value::object();
    f["items"] = elements ? Value(flags) : Value::array();
    f["omitted"] = flags_omitted;
    f["hint"] = kFlagsHint;
    out["flags"] = std::move(f);
  }
  const bool since_cut =
      since && std::any_of(since->omitted.begin(), since->omitted.end(),
                           [](const auto& p) { return p.second > 0; });
  out["truncated"] = truncated || lists_cut || omitted_total(b) > 0 || since_cut;
  Value budget = Value::object();
  budget["limit_bytes"] = limit;
  budget["bytes"] = bytes;
  budget["approx_tokens"] = (bytes + 3) / 4;
  budget["estimate"] = kEstimate;
  out["budget"] = std::move(budget);
  if (current_branch) out["current_branch"] = *current_branch;
  return out;
}

}  // namespace

lorimet::core::error::Result<Value> briefing_with(const lorimet::core::db::Db& db,
                                                 std::string_view branch, const Listing& now,
                                                 const Ask& ask, tools::Shared& shared) {
  Brief b;
  b.ns = now.ns;
  b.branch = std::string(branch);
  b.limit = ask.budget ? std::clamp(*ask.budget, kMinBudget, kMaxBudget) : kDefaultBudget;

  // Handoff notes: the latest is the largest number, the later key among equal numbers.
  const std::string handoff_prefix = note_prefix(now.ns);
  const Ref* latest = nullptr;
  std::uint64_t latest_number = 0, numbered = 0;
  for (const Ref& r : now.handoffs)
    if (auto n = note_number(r.key, handoff_prefix)) {
      ++numbered;
      if (!latest || *n >= latest_number) latest = &r, latest_number = *n;
    }

  const std::vector<Ref> decisions = newest_first(now.decisions);
  const std::vector<Ref> lessons(now.lessons.rbegin(), now.lessons.rend());
  const std::vector<Ref> facts = newest_first(now.facts);
  // Open tasks: the board's view says "done" exactly when the stored status reads "done".
  const std::string task_prefix = board::task_key(now.ns, "");
  lorimet::core::view::KeyEntries task_entries;
  task_entries.reserve(now.tasks.size());
  for (const Ref& r : now.tasks) task_entries.emplace_back(std::string(r.key), *r.ptr);
  const board::listing::Tasks all_tasks(task_prefix.size(), std::move(task_entries));
  std::vector<Ref> tasks;
  for (std::size_t i = 0; i < now.tasks.size(); ++i)
    if (!all_tasks.done(i)) tasks.push_back(now.tasks[i]);

  if (!numbered && decisions.empty() && lessons.empty() && tasks.empty() && facts.empty())
    return empty_briefing(now.ns, branch);

  // Relevance: one word search over every candidate entry.
  std::map<std::string, std::uint64_t, std::less<>> scores;
  if (ask.task) b.task = *ask.task;
  if (ask.task && !upkeep::find::words(*ask.task).empty()) {
    const std::array<const std::vector<Ref>*, 4> lists = {&lessons, &decisions, &facts, &tasks};
    std::vector<std::string> texts;
    std::vector<upkeep::find::Doc> docs;
    for (const auto* list : lists)
      for (const Ref& r : *list) texts.push_back(dispatch::text(r.entry().value.view()));
    std::size_t t = 0;
    for (const auto* list : lists)
      for (const Ref& r : *list) docs.push_back({r.key, texts[t++]});
    for (upkeep::find::Hit& hit : upkeep::find::rank(docs, *ask.task, std::numeric_limits<std::size_t>::max()))
      scores.emplace(std::move(hit.key), hit.score);
  }

  std::optional<board::Readiness> readiness;
  if (std::any_of(all_tasks.summaries.begin(), all_tasks.summaries.end(),
                  [](const board::listing::Summary& s) { return !s.depends_on.empty(); }))
    readiness = all_tasks.readiness();

  auto section = [&](Section number, const std::vector<Ref>& refs) {
    struct Pick {
      const Ref* ref;
      std::uint64_t score;
      std::uint64_t index;
    };
    std::vector<Pick> picks;
    picks.reserve(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
      auto it = scores.find(refs[i].key);
      picks.push_back({&refs[i], it == scores.end() ? 0 : it->second, i});
    }
    std::stable_sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& x) {
      if (a.score != x.score) return a.score > x.score;
      return a.index < x.index;
    });
    const std::size_t cap = kSections[number].cap;
    for (std::size_t i = 0; i < picks.size() && i < cap; ++i) {
      const Ref& r = *picks[i].ref;
      Value v;
      switch (number) {
        case kDecisions:
        case kFacts:
          v = item_json(r.key, r.entry(), b.truncated);
          break;
        case kLessons:
          v = upkeep::lessons::view(r.key, r.entry());
          if (auto it = v.find("lesson"); it != v.end() && it->is_string())
            *it = clip(it->get_ref<const std::string&>(), b.truncated);
          break;
        case kTasks:
          v = shared.board.view(r.key, r.entry(), task_prefix);
          if (readiness) board::annotate(v, *readiness);
          break;
      }
      with_fact_fields(v, r.key, r.entry(), shared.sidecar);
      b.items.push_back({std::move(v), picks[i].score, picks[i].index, number});
    }
    b.omitted[std::string(kSections[number].name)] = picks.size() > cap ? picks.size() - cap : 0;
  };
  section(kLessons, lessons);
  section(kDecisions, decisions);
  section(kFacts, facts);
  section(kTasks, tasks);

  b.since = since_last(db, branch, now, ask, shared, b.truncated);
  if (ask.since_last_only && b.since->available()) {
    b.items.clear();
    for (auto& [name, count] : b.omitted) count = 0;
    b.since_only = true;
  }

  auto flagged = upkeep::flags::scan(db, branch, now.ns);
  if (!flagged) return std::unexpected(std::move(flagged.error()));
  if (flagged->size() > kShownFlags) {
    b.flags_omitted = flagged->size() - kShownFlags;
    flagged->resize(kShownFlags);
  }
  b.flags = std::move(*flagged);

  b.earlier_handoffs = numbered > 0 ? numbered - 1 : 0;
  if (latest && !b.since_only)
    b.handoff = ShownHandoff{read_note(latest->key, latest->entry(), b.truncated), latest_number};
  b.current_branch = ask.current_branch;

  const Parts parts = parts_of(b);
  for (int round = 0; round < kMaxRounds; ++round) {
    if (measured(b, parts) <= b.limit) break;
    b.truncated = true;
    if (!cut_one(b)) break;
  }
  Value out = b.render(b.limit);
  restate_size(out);
  return out;
}

lorimet::core::error::Result<Value> briefing_with(const lorimet::core::db::Db& db,
                                                 std::string_view branch, std::string_view ns,
                                                 const Ask& ask, tools::Shared& shared) {
  auto head = db.read(branch);
  if (!head) return std::unexpected(std::move(head.error()));
  const Listing now(std::move(*head), ns);
  return briefing_with(db, branch, now, ask, shared);
}

namespace {

// What shapes the briefing, read after the task text has passed the credential gate.
struct ResumeArgs {
  std::optional<std::uint64_t> budget;
  std::optional<bool> since_last_only;
};
constexpr std::array kResumeArgs{dispatch::arg<&ResumeArgs::budget>("budget"),
                                 dispatch::arg<&ResumeArgs::since_last_only>("since_last_only")};

}  // namespace

dispatch::Result<Value> resume_tool(dispatch::Session& s, const std::string& branch,
                                    const dispatch::Args& args) {
  auto ns = s.namespace_arg(args);
  if (!ns) return std::unexpected(ns.error());
  if (auto tended = s.tend(branch, *ns); !tended) return std::unexpected(tended.error());

  Ask ask;
  ask.writer = s.writer();
  auto task = dispatch::opt_str(args, "task");
  if (!task) return std::unexpected(task.error());
  if (*task) {
    // The task text is kept in the sidecar with the briefing's record: refused, it goes nowhere.
    const guard::secrets::Field field{"task", **task};
    if (auto gate = s.refuse_secrets(args, {&field, 1}); !gate) return std::unexpected(gate.error());
    ask.task = std::string(**task);
  }
  auto shape = dispatch::read_args(args, kResumeArgs);
  if (!shape) return std::unexpected(shape.error());
  ask.budget = shape->budget;
  ask.since_last_only = shape->since_last_only.value_or(false);
  ask.current_branch = s.branch();
  if (ask.writer)
    if (auto seen = s.shared->sidecar.last_seen(*ns, *ask.writer, branch))
      ask.last_seen = std::pair{seen->commit, seen->seq};

  // One view of the head serves the briefing, the memory count and the record's sequence.
  auto head = s.db.read(branch);
  if (!head) return std::unexpected(dispatch::ToolError(std::move(head.error())));
  const Listing now(std::move(*head), *ns);
  auto built = briefing_with(s.db, branch, now, ask, *s.shared);
  if (!built) return std::unexpected(dispatch::ToolError(std::move(built.error())));
  Value& briefing = *built;
  // What the briefing hands over (its lists and the entries of its change report) counts as
  // read; what it only looked at does not.
  std::vector<std::string_view> handed = dispatch::briefing_keys(briefing);
  if (const Value* since = dispatch::member(briefing, "since_last"); since && since->is_object())
    for (const auto& [name, group] : since->items())
      if (group.is_array())
        for (const Value& item : group)
          if (auto key = dispatch::string_member(item, "key")) handed.push_back(*key);
  s.db.note_reads(branch, now.head.seq(), handed);

  const std::uint64_t bytes = support::json::compact(briefing).size();
  const Value* served = dispatch::member(briefing, "lessons");
  const std::uint64_t lessons_served = served && served->is_array() ? served->size() : 0;
  bool picked_up = false;
  if (ask.writer) {
    const bool first_time = s.shared->sidecar.note_briefing(
        *ns, dispatch::briefing_record(briefing, branch, *ask.writer, bytes, now.head.seq()));
    std::optional<std::string_view> by;
    if (const Value* note = dispatch::member(briefing, "latest_handoff"))
      by = dispatch::string_member(*note, "by");
    picked_up = first_time && by != std::optional<std::string_view>(*ask.writer);
  }
  // On the project of the record above, which the Brain shows beside these counters.
  s.count(*ns, upkeep::sidecar::Counters{.briefings = 1,
                                 .briefing_bytes = bytes,
                                 .memory_bytes = now.memory_bytes,
                                 .lessons_served = lessons_served,
                                 .handoffs_picked_up = picked_up ? 1u : 0u});
  return std::move(briefing);
}

}  // namespace lorimet::tools::handoff
