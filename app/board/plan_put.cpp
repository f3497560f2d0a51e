// Putting a whole plan on the board in one commit.
#include <set>

#include "app/board/attempts.hpp"
#include "app/board/board.hpp"
#include "app/board/listing.hpp"
#include "app/board/messages.hpp"
#include "support/unicode.hpp"

namespace lorimet::board {

namespace {

// Ids checked (not trimmed), titles and details trimmed and cut, blank details and accepts
// dropped.
Result<void> normalise(std::vector<board::plans::PlanTask>& tasks) {
  // Stops at the first id that fails validation. Tasks after it are left as they were.
  for (auto& t : tasks) {
    if (auto ok = validate_id(t.id); !ok) return ok;
    t.title = trim_cut(t.title, kTitleChars);
    if (t.detail) {
      t.detail = clip(*t.detail);
      if (t.detail->empty()) t.detail.reset();
    }
    if (t.accept) {
      t.accept = support::unicode::trim_white_space(*t.accept);
      if (t.accept->empty()) t.accept.reset();
    }
  }
  return {};
}

// The object a planned task is stored as; `claims` is carried over from the task it replaces.
json::Value task_object(const board::plans::PlanTask& t, const json::Value* claims,
                        std::optional<std::string_view> plan_file) {
  // A replaced task keeps its claims count, while a new one starts at 0. Status and holder are
  // always reset, so a replacement comes back open and unheld.
  json::Value task = json::Value::object();
  if (claims) task["claims"] = *claims;
  task["title"] = t.title;
  if (t.detail) task["detail"] = *t.detail;
  plan_fields(task, t, plan_file);
  task["status"] = "open";
  task["holder"] = nullptr;
  if (!claims) task["claims"] = 0;
  return task;
}

}  // namespace

Result<json::Value> Board::plan(const Db& db, std::string_view branch, std::string_view ns,
                                std::vector<board::plans::PlanTask> tasks,
                                std::optional<std::string_view> plan_file,
                                std::optional<std::string_view> writer) {
  // Normalising comes first, so the shape check sees trimmed titles and accepts and sees blank
  // optional fields as missing.
  if (auto ok = normalise(tasks); !ok) return std::unexpected(ok.error());
  if (auto problem = board::plans::check_shape(tasks))
    return std::unexpected(BoardError::Message{std::move(*problem)});
  // The key of an empty id serves as the namespace prefix; prefix + id gives each task's key.
  const std::string prefix = task_key(ns, "");
  std::vector<std::string> written;
  written.reserve(tasks.size());
  // The planned ids, in plan order, are used both to leave these ids out of the existing graph and
  // to choose which ready tasks to report.
  for (const auto& t : tasks) written.push_back(t.id);

  struct Committed {
    lorimet::core::id::CommitId commit;
    std::vector<std::string> replaced;
  };
  auto committed = leases.with([&](LeaseTable::Map& table) {
    return with_attempts([&]() -> Result<Committed> {
      auto txn = open(db, branch);
      if (!txn) return std::unexpected(txn.error());
      // The board as the transaction sees it: the commit it is based on.
      auto base = db.commit(txn->base());
      if (!base) return std::unexpected(BoardError(base.error()));
      const listing::Tasks board(prefix.size(),
                                 lorimet::core::view::ReadView(*base).list(prefix, std::nullopt));
      if (auto problem = board::plans::check_graph(tasks, board.graph(written)))
        return std::unexpected(BoardError::Message{std::move(*problem)});
      Committed out;
      for (const auto& t : tasks) {
        const std::string key = prefix + t.id;
        json::Value old;
        const json::Value* claims = nullptr;
        if (auto entry = txn->get(key)) {
          old = read_task(entry->value.view());
          const std::string status = status_of(old);
          auto lease = table.find(key);
          const bool held = lease != table.end() && lease->second.live(clock->now());
          // A task that is not open, or is open but under a live lease, aborts the whole plan.
          // Nothing is written, because the commit is never reached.
          if (status != "open" || held)
            return std::unexpected(BoardError::Message{
                msg::plan_would_replace(t.id, status == "done" ? "done" : "claimed")});
          out.replaced.push_back(t.id);
          // The pointer refers into `old`, which lives until the end of this iteration, where the
          // put uses it.
          if (auto c = old.find("claims"); c != old.end()) claims = &*c;
        }
        if (auto put = txn->put(key, value(task_object(t, claims, plan_file), writer)); !put)
          return std::unexpected(BoardError(put.error()));
      }
      auto id = std::move(*txn).commit(fmt::format("plan: {} tasks in {}", tasks.size(), ns));
      if (!id) return std::unexpected(BoardError(id.error()));
      out.commit = *id;
      return out;
    });
  });
  if (!committed) return std::unexpected(committed.error());

  // Readiness is read again after the commit and reports only planned tasks that have nothing left
  // to wait on.
  auto readiness = this->readiness(db, branch, ns);
  if (!readiness) return std::unexpected(readiness.error());
  const std::set<std::string_view> planned(written.begin(), written.end());
  json::Value ready = json::Value::array();
  for (const auto& [id, waiting] : *readiness)
    if (waiting.empty() && planned.contains(id)) ready.push_back(id);
  json::Value out = json::Value::object();
  out["action"] = "plan";
  out["namespace"] = std::string(ns);
  out["written"] = written;
  out["replaced"] = std::move(committed->replaced);
  out["ready"] = std::move(ready);
  out["plan_file"] = plan_file ? json::Value(std::string(*plan_file)) : json::Value(nullptr);
  out["commit"] = committed->commit.to_hex();
  return out;
}

}  // namespace lorimet::board
