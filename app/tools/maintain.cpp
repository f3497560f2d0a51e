// The session's side of maintenance tasks: letting the upkeep file them, and finishing one by
// checking the fork the work was done on, merging it when it passes and discarding it with a
// lesson when it does not.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/tools/session.hpp"
#include "app/tools/task_tool.hpp"
#include "app/upkeep/lessons.hpp"
#include "app/upkeep/maintenance.hpp"

namespace lorimet::tools::dispatch {

namespace {

using support::json::Value;


}  // namespace

Result<void> Session::tend(const std::string& branch, std::string_view ns) {
  auto filed = upkeep::maintenance::tend(db, branch, ns, shared->sidecar);
  if (!filed) return std::unexpected(ToolError(std::move(filed.error())));
  if (!events) return {};
  const std::string name = client();
  for (const Value& task : *filed) {
    events::Event e = events::Event::about(name, ns);
    e.operation = "maintain";
    if (auto key = string_member(task, "key")) e.key = std::string(*key);
    e.branch = branch;
    if (auto trigger = string_member(task, "trigger")) e.detail = std::string(*trigger);
    events->publish(std::move(e));
  }
  return {};
}

Result<std::optional<Value>> Session::done_maintenance(const std::string& branch,
                                                       std::string_view ns, std::string_view key,
                                                       const board::Claimant& who,
                                                       const Args& args) {
  // The fork is looked at for every done, so that a mistyped one is reported whatever the task.
  auto fork_given = opt_str(args, "fork");
  if (!fork_given) return std::unexpected(fork_given.error());
  const bool on_fork = *fork_given == branch;
  const std::string base = on_fork ? upkeep::lessons::parent_of(db, branch) : branch;

  auto got = db.get(base, key);
  if (!got) return std::unexpected(ToolError(std::move(got.error())));
  if (!*got) return std::nullopt;
  const Value task = stored_json((*got)->value.view());
  if (!task.is_object() || !task.contains("maintenance")) return std::nullopt;
  if (string_member(task, "status") == "done") return std::nullopt;

  if (auto held = shared->board.held_elsewhere(key, who)) {
    Value out = Value::object();
    out["action"] = "done";
    out["key"] = key;
    out["changed"] = false;
    out["held_by"] = *held;
    return out;
  }

  if (!*fork_given) {
    return std::unexpected(ToolError::message(fmt::format(
        "`{}` is maintenance: do the work on a fork, then mark it done with `fork` naming that "
        "fork, so Lorimet can check it before merging",
        key)));
  }
  const std::string fork(**fork_given);

  // Only a branch the check found to be forked from base is the task's work to throw away.
  std::optional<std::string> reason;
  bool own_fork = false;
  if (auto checked = upkeep::maintenance::check(db, base, fork, ns, key, task); !checked) {
    reason = std::move(checked.error().text);
    own_fork = checked.error().forked;
  } else if (auto merged = upkeep::maintenance::merge(db, base, fork, checked->fork_head); !merged) {
    reason = std::move(merged.error());
    own_fork = true;
  }
  auto step_off_fork = [&] {
    if (this->branch() == fork && !db.has_branch(fork)) set_branch(base);
  };
  step_off_fork();

  if (!reason) {
    auto done = from_board(shared->board.done(db, base, key, who, std::nullopt));
    if (!done) return std::unexpected(done.error());
    (*done)["accepted"] = true;  // in place when the board set it, else appended
    (*done)["merged"] = fork;
    return std::move(*done);
  }

  const auto text = upkeep::lessons::tidy(fmt::format("maintenance on {} was not merged: {}", fork, *reason));
  Value lesson;
  if (own_fork && text && fork != base && db.has_branch(fork)) {
    const auto name = writer();
    auto recorded = upkeep::lessons::record(db, fork, *text, ns,
                                    name ? std::optional<std::string_view>(*name) : std::nullopt);
    if (!recorded) return std::unexpected(ToolError(std::move(recorded.error())));
    if (auto gone = db.discard(fork); !gone) return std::unexpected(ToolError(std::move(gone.error())));
    step_off_fork();
    count(upkeep::sidecar::Counters{.lessons_recorded = 1});
    lesson = Value::object();
    lesson["key"] = recorded->key;
    lesson["branch"] = recorded->branch;
    lesson["lesson"] = *text;
  }
  auto reopened = from_board(shared->board.finish(db, base, key, who, board::Target::Reopen));
  if (!reopened) return std::unexpected(reopened.error());
  (*reopened)["accepted"] = false;
  (*reopened)["reason"] = *reason;
  if (!lesson.is_null()) {
    (*reopened)["lesson"] = std::move(lesson);
    (*reopened)["discarded"] = fork;
  }
  return std::move(*reopened);
}

}  // namespace lorimet::tools::dispatch
