// Adding tasks, task views, lists, readiness and the dependency graph.
#include <array>
#include <limits>

#include "app/board/board.hpp"
#include "app/board/listing.hpp"
#include "app/board/messages.hpp"
#include "support/unicode.hpp"

namespace lorimet::board {

namespace {

// The board-made id of a listed task: an optional `+`, then only digits, within 64 bits.
std::optional<std::uint64_t> number_of(std::string_view id) {
  // The "+" is dropped before the digit check, so "+" alone is empty and gives nullopt; "+42" and
  // "042" both give 42, while "4a" or "-3" give nullopt.
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Before multiplying, this checks that n * 10 + digit stays within 64 bits. With max =
    // 18446744073709551615 and n = 1844674407370955161, digit 5 passes and gives max exactly, but
    // digit 6 fails because (max - 6) / 10 = 1844674407370955160.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// One past the largest numbered id ("1" when none is numbered); nullopt when that would not fit.
std::optional<std::string> next_number(const listing::Tasks& tasks) {
  // Ids that are not numbered, such as "setup", are skipped. So tasks "1", "+7" and "setup" give
  // largest 7 and the next id "8".
  std::optional<std::uint64_t> largest;
  for (std::size_t i = 0; i < tasks.entries.size(); ++i)
    if (auto n = number_of(tasks.id(i)); n && (!largest || *n > *largest)) largest = n;
  if (!largest) return "1";
  // Adding one to the largest 64-bit value would wrap round to 0. Instead the caller gets nullopt
  // and reports that the numbers are exhausted.
  if (*largest == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return std::to_string(*largest + 1);
}

// The view of one entry, given what the lease table says of its key.
json::Value make_view(std::string_view key, const lorimet::core::entry::Entry& entry,
                      std::string_view prefix, const std::optional<Holding>& holding) {
  // read_task never fails, so an entry holding text that is not a task object still gets a view,
  // as an open task titled with that text.
  const json::Value task = read_task(entry.value.view());
  json::Value v = json::Value::object();
  // A key outside the prefix keeps the whole key as its id rather than being cut.
  v["id"] = std::string(key.starts_with(prefix) ? key.substr(prefix.size()) : key);
  v["key"] = std::string(key);
  auto stored = [&](const char* name) -> const json::Value* {
    auto it = task.find(name);
    return it == task.end() ? nullptr : &*it;
  };
  const json::Value* title = stored("title");
  v["title"] = title ? *title : json::Value(nullptr);
  if (const json::Value* detail = stored("detail")) v["detail"] = *detail;
  // A stored "done" wins over any live lease. Otherwise only the lease table decides between
  // "claimed" and "open"; the stored "holder" field plays no part.
  v["status"] = status_of(task) == "done" ? "done" : holding ? "claimed" : "open";
  if (holding) {
    v["held_by"] = holding->holder;
    v["seconds_left"] = holding->seconds_left;
  }
  if (const json::Value* done_by = stored("done_by")) v["done_by"] = *done_by;
  if (auto deps = depends_of(task); !deps.empty()) v["depends_on"] = std::move(deps);
  if (const json::Value* accept = stored("accept")) v["accept"] = *accept;
  auto by = entry.meta.find(lorimet::core::entry::kWriterMetaKey);
  v["by"] = by == entry.meta.end() ? json::Value(nullptr) : json::Value(by->second);
  return v;
}

// The live leases of one namespace's tasks, as of one reading of the clock.
class Holdings {
 public:
  // The clock is read inside the same with call that walks the table, so one time decides both
  // which leases are live and every seconds_left that of reports. The sorted map is scanned from
  // the first key not below the prefix, stopping at the first key that no longer starts with it.
  Holdings(LeaseTable& table, const Clock& clock, std::string_view prefix) {
    table.with([&](LeaseTable::Map& m) {
      now_ = clock.now();
      for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix); ++it)
        if (it->second.live(now_)) live_.emplace(it->first, it->second);
    });
  }
  std::optional<Holding> of(std::string_view key) const {
    auto it = live_.find(key);
    if (it == live_.end()) return std::nullopt;
    return Holding{it->second.holder, seconds_left(it->second.expires, now_)};
  }

 private:
  Time now_{};
  LeaseTable::Map live_;
};

// list and list_in refuse any filter outside these seven before reading anything.
constexpr std::array<std::string_view, 7> kFilters = {"open",  "claimed", "done", "unfinished",
                                                      "ready", "blocked", "all"};

// "ready" and "blocked" select only open tasks, so a claimed task passes neither. "unfinished"
// takes both open and claimed tasks.
bool passes(std::string_view filter, std::string_view status, bool ready) {
  if (filter == "all") return true;
  if (filter == "unfinished") return status != "done";
  if (filter == "ready") return status == "open" && ready;
  if (filter == "blocked") return status == "open" && !ready;
  return status == filter;
}

// A store failure is passed through as the engine form of BoardError, unchanged.
Result<listing::Tasks> listed(const Db& db, std::string_view branch, std::string_view prefix) {
  auto entries = db.list(branch, prefix);
  if (!entries) return std::unexpected(BoardError(entries.error()));
  return listing::Tasks(prefix.size(), std::move(*entries));
}

}  // namespace

// The title is trimmed and cut to 200 characters; one that is empty after trimming is refused. A
// caller-given id is checked before the store is read.
Result<json::Value> Board::add(Db& db, std::string_view branch, std::string_view ns,
                               const NewTask& t, std::optional<std::string_view> writer) {
  std::string title = trim_cut(t.title, kTitleChars);
  if (title.empty()) return std::unexpected(BoardError::Message{std::string(msg::kNeedsTitle)});
  if (t.id)
    if (auto ok = validate_id(*t.id); !ok) return std::unexpected(ok.error());
  const std::string prefix = task_key(ns, "");
  // The head read, the choice of id, the checks and the write all run inside one leases.with call.
  // The same call hands over the table from which the stale lease is erased below.
  return leases.with([&](LeaseTable::Map& table) -> Result<json::Value> {
    auto head = db.read(branch);
    if (!head) return std::unexpected(BoardError(head.error()));
    const listing::Tasks tasks(prefix.size(), head->list(prefix, std::nullopt));
    std::string id;
    if (t.id) {
      id = *t.id;
    } else if (auto next = next_number(tasks)) {
      id = std::move(*next);
    } else {
      return std::unexpected(BoardError::Message{msg::numbers_exhausted(ns)});
    }
    const std::string key = task_key(ns, id);
    // This refuses a key that is already taken, so add never overwrites a task.
    if (head->get(key)) return std::unexpected(BoardError::Message{msg::already_exists(id, ns)});
    board::plans::PlanTask planned{.id = id, .title = title, .depends_on = t.depends_on,
                            .timeout_seconds = t.timeout_seconds};
    // An acceptance command that is empty after trimming counts as none, so plan_fields then
    // writes no "accept", "timeout_seconds" or "plan_file".
    if (t.accept)
      if (auto accept = support::unicode::trim_white_space(*t.accept); !accept.empty())
        planned.accept = std::move(accept);
    const std::vector<board::plans::PlanTask> one{planned};
    // The new task is checked as a one-task plan: first its own shape, then against the dependency
    // graph of every task already listed, with none skipped.
    if (auto problem = board::plans::check_shape(one))
      return std::unexpected(BoardError::Message{std::move(*problem)});
    if (auto problem = board::plans::check_graph(one, tasks.graph({})))
      return std::unexpected(BoardError::Message{std::move(*problem)});

    json::Value task = json::Value::object();
    task["title"] = std::move(title);
    if (t.detail)
      if (auto detail = clip(*t.detail); !detail.empty()) task["detail"] = std::move(detail);
    plan_fields(task, planned, std::nullopt);
    task["status"] = "open";
    task["holder"] = nullptr;
    task["claims"] = 0;
    auto commit = db.put(branch, key, value(task, writer));
    // A lease left from an earlier task under this key (deleted since) is not a claim on this one.
    if (auto it = table.find(key); it != table.end()) table.erase(it);
    if (!commit) return std::unexpected(BoardError(commit.error()));
    json::Value out = json::Value::object();
    out["action"] = "add";
    out["id"] = id;
    out["key"] = key;
    out["task"] = std::move(task);
    out["commit"] = commit->to_hex();
    return out;
  });
}

// The holder comes from the board's own lookup for this one key, not from a Holdings snapshot.
json::Value Board::view(std::string_view key, const lorimet::core::entry::Entry& entry,
                        std::string_view prefix) {
  return make_view(key, entry, prefix, holder(key));
}

// This reads through the store, so a store error can come back. list_in reads from an already open
// view instead.
Result<json::Value> Board::list(const Db& db, std::string_view branch, std::string_view ns,
                                std::string_view filter) {
  if (std::find(kFilters.begin(), kFilters.end(), filter) == kFilters.end())
    return std::unexpected(BoardError::Message{msg::bad_filter(filter)});
  auto tasks = listed(db, branch, task_key(ns, ""));
  if (!tasks) return std::unexpected(tasks.error());
  return list_of(*tasks, branch, ns, filter);
}

Result<json::Value> Board::list_in(const lorimet::core::view::ReadView& view,
                                   std::string_view branch, std::string_view ns,
                                   std::string_view filter) {
  if (std::find(kFilters.begin(), kFilters.end(), filter) == kFilters.end())
    return std::unexpected(BoardError::Message{msg::bad_filter(filter)});
  const std::string prefix = task_key(ns, "");
  return list_of(listing::Tasks(prefix.size(), view.list(prefix, std::nullopt)), branch, ns, filter);
}

Result<json::Value> Board::list_of(const listing::Tasks& tasks, std::string_view branch,
                                   std::string_view ns, std::string_view filter) {
  const std::string prefix = task_key(ns, "");
  // One snapshot serves the whole list, so every view shares one reading of the clock.
  const Holdings holdings(leases, *clock, prefix);
  json::Value views = json::Value::array();
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < tasks.entries.size(); ++i) {
    const auto& [key, entry] = tasks.entries[i];
    const std::optional<Holding> holding = holdings.of(key);
    const bool done = tasks.done(i);
    // The status follows the listing's done flag with the same precedence as make_view: done, then
    // leased, then open.
    const std::string_view status = done ? "done" : holding ? "claimed" : "open";
    const bool ready = !done && tasks.ready(i);
    if (!passes(filter, status, ready)) continue;
    ++count;
    // count includes every task that passes the filter, even those past the cap. If 130 tasks
    // passed and the cap were 100, count would be 130, 100 views would be built and "omitted"
    // would be 30.
    if (views.size() >= kListViews) continue;
    json::Value v = make_view(key, *entry, prefix, holding);
    // Each unfinished view is annotated through a one-entry readiness map holding just its own
    // waiting list; done views get no "ready" field.
    if (!done) annotate(v, Readiness{{std::string(tasks.id(i)), tasks.waiting(i)}});
    views.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out["action"] = "list";
  out["namespace"] = std::string(ns);
  out["branch"] = std::string(branch);
  out["status"] = std::string(filter);
  out["count"] = count;
  const std::uint64_t shown = views.size();
  out["tasks"] = std::move(views);
  out["omitted"] = count - shown;
  return out;
}

Result<Readiness> Board::readiness(const Db& db, std::string_view branch, std::string_view ns) {
  auto tasks = listed(db, branch, task_key(ns, ""));
  if (!tasks) return std::unexpected(tasks.error());
  return tasks->readiness();
}

// This takes a raw key prefix rather than a namespace. The skip list goes straight to the
// listing's graph.
Result<board::plans::DependencyMap> Board::graph(const Db& db, std::string_view branch,
                                          std::string_view prefix,
                                          const std::vector<std::string>& skip) {
  auto tasks = listed(db, branch, prefix);
  if (!tasks) return std::unexpected(tasks.error());
  return tasks->graph(skip);
}

// A store error reads as "no plans" here rather than failing. Any listed task with a dependency
// makes this true.
bool Board::uses_plans(const Db& db, std::string_view branch, std::string_view ns) {
  auto tasks = listed(db, branch, task_key(ns, ""));
  if (!tasks) return false;
  return std::any_of(tasks->summaries.begin(), tasks->summaries.end(),
                     [](const listing::Summary& s) { return !s.depends_on.empty(); });
}

}  // namespace lorimet::board
