// How `log` runs, and the description of the whole store's history that `log --graph` draws.
#include <queue>
#include <unordered_map>

#include <fmt/format.h>

#include "app/exec/commands.hpp"
#include "app/upkeep/lessons.hpp"
#include "support/json_lenient.hpp"

namespace lorimet::exec {

namespace {

namespace lj = support::json::lenient;
using lorimet::core::commit::CommitPtr;
using lorimet::core::id::CommitId;
using lorimet::core::id::CommitIdHash;

// (branch the lesson is about, lesson text), in key order, for the lesson entries of one head.
using Lessons = std::vector<std::pair<std::string, std::string>>;

Lessons lessons_in(const lorimet::core::commit::Commit& head) {
  Lessons out;
  for (auto it = head.entries.begin(); it != head.entries.end(); ++it) {
    const std::string& key = it.key();
    if (key.find(":lesson:") == std::string::npos) continue;  // the key first, the value only then
    const Value view = upkeep::lessons::view(key, *it.value());
    const auto branch = lj::text_if(lj::member(view, "branch"));
    const auto lesson = lj::text_if(lj::member(view, "lesson"));
    if (branch && lesson) out.emplace_back(*branch, *lesson);
  }
  return out;
}

}  // namespace

Value history(const lorimet::core::db::Db& db, std::optional<std::size_t> limit) {
  // One read of the store: every branch listed has its head among the commits.
  const auto g = db.graph();
  std::vector<CommitPtr> commits = g.commits;
  std::sort(commits.begin(), commits.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  std::unordered_map<CommitId, std::size_t, CommitIdHash> index;
  index.reserve(commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i) index.emplace(commits[i]->id, i);
  std::vector<std::uint32_t> children(commits.size(), 0);
  for (const auto& c : commits)
    for (const CommitId& p : c->parents)
      if (auto it = index.find(p); it != index.end()) ++children[it->second];

  // Newest first, ties by the smaller id, children before parents.
  auto later = [&](std::size_t a, std::size_t b) {
    if (commits[a]->seq != commits[b]->seq) return commits[a]->seq < commits[b]->seq;
    return commits[b]->id < commits[a]->id;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> queue(later);
  std::vector<std::uint32_t> waiting = children;
  for (std::size_t i = 0; i < commits.size(); ++i)
    if (waiting[i] == 0) queue.push(i);
  const std::size_t shown = std::min(commits.size(), limit.value_or(40));
  Value list = Value::array();
  while (!queue.empty() && list.size() < shown) {
    const std::size_t i = queue.top();
    queue.pop();
    const auto& c = *commits[i];
    Value parents = Value::array();
    for (const CommitId& p : c.parents) {
      parents.push_back(p.to_hex());
      if (auto it = index.find(p); it != index.end() && --waiting[it->second] == 0) queue.push(it->second);
    }
    const auto by = writer_of(c);
    Value o = Value::object();
    o["commit"] = c.id.to_hex();
    o["parents"] = std::move(parents);
    o["seq"] = c.seq;
    o["message"] = c.message ? Value(*c.message) : Value(nullptr);
    o["changes"] = c.ops.size();
    o["by"] = by ? Value(*by) : Value(nullptr);
    o["fork_point"] = children[i] >= 2;
    list.push_back(std::move(o));
  }

  // The lesson left about each discarded name: the last one met, branches in name order and
  // keys in key order. Heads shared by several branches are scanned once.
  std::unordered_map<std::string, std::string> lesson_of;
  if (!g.discarded.empty()) {
    std::unordered_map<CommitId, Lessons, CommitIdHash> scanned;
    for (const auto& b : g.branches) {
      auto it = index.find(b.head);
      if (it == index.end()) continue;
      auto [found, fresh] = scanned.try_emplace(b.head);
      if (fresh) found->second = lessons_in(*commits[it->second]);
      for (const auto& [branch, lesson] : found->second) lesson_of[branch] = lesson;
    }
  }

  Value branches = Value::array();
  for (const auto& b : g.branches) {
    Value o = Value::object();
    o["name"] = b.name;
    o["head"] = b.head.to_hex();
    o["is_default"] = b.is_default;
    branches.push_back(std::move(o));
  }
  Value discarded = Value::array();
  for (const auto& d : g.discarded) {
    Value o = Value::object();
    o["name"] = d.name;
    o["forked_at"] = d.forked_at.to_hex();
    o["commits"] = d.commits;
    auto it = lesson_of.find(d.name);
    o["lesson"] = it != lesson_of.end() ? Value(it->second) : Value(nullptr);
    discarded.push_back(std::move(o));
  }
  Value out = Value::object();
  out["commits"] = std::move(list);
  out["omitted"] = commits.size() - shown;
  out["branches"] = std::move(branches);
  out["discarded"] = std::move(discarded);
  return out;
}

namespace commands {

Result<Outcome> run(Db& db, const std::string& branch, const C::Log& c, const Context&) {
  Outcome out;
  out.json = Value::object();
  out.json["op"] = "log";
  if (c.graph) {
    out.json["graph"] = history(db, c.limit);
    return out;
  }
  auto history = db.history(branch, c.limit);
  if (!history) return std::unexpected(ExecError(history.error()));
  Value list = Value::array();
  for (const auto& e : history->rows) {
    out.lines.push_back(fmt::format("{}\tseq {}\t{} op(s)\t{}", short_id(e.id), e.seq, e.op_count,
                                    e.message.value_or("")));
    Value parents = Value::array();
    for (const auto& p : e.parents) parents.push_back(p.to_hex());
    Value o = Value::object();
    o["id"] = e.id.to_hex();
    o["seq"] = e.seq;
    o["parents"] = std::move(parents);
    o["message"] = e.message ? Value(*e.message) : Value(nullptr);
    o["op_count"] = e.op_count;
    o["key_count"] = e.key_count;
    list.push_back(std::move(o));
  }
  out.json["branch"] = branch;
  out.json["commits"] = std::move(list);
  if (history->folded_from) {
    // The rest of the history was folded into the snapshot: say where what is kept begins.
    const lorimet::core::error::Error folded =
        lorimet::core::error::Error::FoldedHistory{branch, *history->folded_from, history->retention};
    out.lines.push_back(folded.to_string());
    out.json["kept_from"] = *history->folded_from;
  }
  return out;
}

}  // namespace commands
}  // namespace lorimet::exec
