// The task and plan commands: the task tool run in process, exactly as an agent would call it,
// so the board's own rules hold for the command line too, and the lines made from its answers.
#include "app/exec/task.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/exec/commands.hpp"
#include "support/join.hpp"
#include "support/json_lenient.hpp"
#include "support/unicode.hpp"

namespace lorimet::exec {

namespace {

namespace lj = support::json::lenient;
using support::json::Value;
using support::unicode::padded;

constexpr std::string_view kTool = "lorimet_task";
constexpr std::size_t kStatusField = 7;

template <class T>
Value or_null(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// The text elements of `v` when it is an array, in order; other elements are skipped.
std::vector<std::string_view> texts(const Value& v) {
  std::vector<std::string_view> out;
  for (const Value& e : lj::list(v))
    if (auto t = lj::text_if(e)) out.push_back(*t);
  return out;
}

// "ran out of time", "exited {}" or "did not finish" for a failed acceptance command.
std::string acceptance_phrase(const Value& answer) {
  if (lj::flag(lj::member(answer, "timed_out"))) return "ran out of time";
  const Value& code = lj::member(answer, "exit_code");
  if (code.is_number_integer() && !code.is_number_unsigned())
    return fmt::format("exited {}", code.get_ref<const Value::number_integer_t&>());
  if (code.is_number_unsigned()) {
    const auto u = code.get_ref<const Value::number_unsigned_t&>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fmt::format("exited {}", u);
  }
  return "did not finish";
}

std::string held_line(std::string_view key, const Value& answer) {
  return fmt::format("{} is held by {}; only the holder can change it", key,
                     lj::text(lj::member(answer, "held_by"), "someone"));
}

// One line per listed task: ids padded to the widest (in characters), the status in a field of
// seven characters, the holder when there is one, then the title.
std::vector<std::string> list_lines(const Value& answer) {
  const auto& tasks = lj::list(lj::member(answer, "tasks"));
  if (tasks.empty()) return {"no tasks"};
  const auto id_of = [](const Value& t) { return lj::text(lj::member(t, "id")); };
  const std::size_t width = widest(tasks, id_of);
  std::vector<std::string> lines;
  lines.reserve(tasks.size());
  for (const Value& t : tasks) {
    std::string line = padded(id_of(t), width) + "  ";
    line += padded(lj::text(lj::member(t, "status")), kStatusField);
    if (auto holder = lj::text_if(lj::member(t, "held_by"))) {
      line += " by ";
      line += *holder;
    }
    line += "  ";
    line += lj::text(lj::member(t, "title"));
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::vector<std::string> task_lines(const Value& answer) {
  const std::string_view key = lj::text(lj::member(answer, "key"));
  const std::string_view action = lj::text(lj::member(answer, "action"));
  const auto flag = [&](std::string_view name) { return lj::flag_if(lj::member(answer, name)); };

  if (action == "add") {
    return {fmt::format("added {}: {}", key,
                        lj::text(lj::member(lj::member(answer, "task"), "title")))};
  }
  if (action == "claim") {
    if (flag("claimed") == true)
      return {fmt::format("claimed {} for {}s", key, lj::count(lj::member(answer, "lease_seconds")))};
    if (lj::text(lj::member(answer, "status")) == "done") return {fmt::format("{} is already done", key)};
    return {fmt::format("{} is held by {} ({}s left); pick another task", key,
                        lj::text(lj::member(answer, "held_by"), "someone"),
                        lj::count(lj::member(answer, "seconds_left")))};
  }
  if (action == "renew") {
    if (flag("renewed") == true) return {fmt::format("renewed {}", key)};
    // Claiming again is the advice only where a claim can succeed.
    const std::string_view status = lj::text(lj::member(answer, "status"));
    if (status == "missing")
      return {fmt::format("there is no task {}; `lorimet task list --status all` shows the tasks "
                          "there are",
                          key)};
    if (status == "done") return {fmt::format("{} is already done", key)};
    if (status == "claimed")
      return {fmt::format("{} is held by {} ({}s left); pick another task", key,
                          lj::text(lj::member(answer, "held_by"), "someone"),
                          lj::count(lj::member(answer, "seconds_left")))};
    return {fmt::format("{} is not yours any more; claim it again", key)};
  }
  if (action == "release") {
    if (flag("changed") == false) return {held_line(key, answer)};
    return {fmt::format("released {}; it is open again", key)};
  }
  // The board answers a done whose acceptance command failed as "reopen": the same sentences.
  if (action == "done" || action == "reopen") {
    if (flag("changed") == false) return {held_line(key, answer)};
    if (action == "reopen" || flag("accepted") == false) {
      std::vector<std::string> lines{fmt::format("{} is not done: its acceptance command {}; it is open again",
                                                 key, acceptance_phrase(answer))};
      if (auto lesson = lj::text_if(lj::member(lj::member(answer, "lesson"), "key")))
        lines.push_back(fmt::format("  lesson kept as {}", *lesson));
      return lines;
    }
    std::vector<std::string> lines{fmt::format("{} is done", key)};
    if (auto ready = texts(lj::member(answer, "now_ready")); !ready.empty())
      lines.push_back(fmt::format("  now ready: {}", support::join(ready, ", ")));
    return lines;
  }
  if (action == "plan") {
    const std::size_t written = lj::list(lj::member(answer, "written")).size();
    const auto ready = texts(lj::member(answer, "ready"));
    return {fmt::format("wrote {} task{} to the board", written, written == 1 ? "" : "s"),
            fmt::format("  ready now: {}",
                        ready.empty() ? std::string("none") : support::join(ready, ", "))};
  }
  if (action == "list") return list_lines(answer);
  return {};
}

// In step with task_lines: every answer it tells as a refusal is one here.
bool task_refused(const Value& answer) {
  const std::string_view action = lj::text(lj::member(answer, "action"));
  const auto flag = [&](std::string_view name) { return lj::flag_if(lj::member(answer, name)); };
  if (action == "claim") return flag("claimed") != true;
  if (action == "renew") return flag("renewed") != true;
  if (action == "release") return flag("changed") == false;
  if (action == "done") return flag("changed") == false || flag("accepted") == false;
  return action == "reopen";
}

std::vector<std::string> plan_lines(const Value& answer) {
  const auto& tasks = lj::list(lj::member(answer, "tasks"));
  if (tasks.empty()) return {"no tasks; write a plan with `lorimet plan write`"};
  enum Group { Ready, Claimed, Blocked, Done, Groups };
  constexpr std::string_view kLabels[Groups] = {"ready", "claimed", "blocked", "done"};
  std::vector<std::string> groups[Groups];
  for (const Value& t : tasks) {
    const std::string_view status = lj::text(lj::member(t, "status"), "open");
    const std::string head =
        fmt::format("{}  {}", lj::text(lj::member(t, "id")), lj::text(lj::member(t, "title")));
    if (status == "claimed") {
      groups[Claimed].push_back(
          fmt::format("  {}  (held by {})", head, lj::text(lj::member(t, "held_by"), "someone")));
    } else if (status == "done") {
      groups[Done].push_back(fmt::format("  {}", head));
    } else if (lj::flag_if(lj::member(t, "ready")) == false) {
      groups[Blocked].push_back(
          fmt::format("  {}  (waiting for {})", head,
                      support::join(texts(lj::member(t, "blocked_by")), ", ")));
    } else {
      groups[Ready].push_back(fmt::format("  {}", head));
    }
  }
  std::vector<std::string> lines;
  for (int g = 0; g < Groups; ++g) {
    if (groups[g].empty()) continue;
    lines.push_back(fmt::format("{} ({})", kLabels[g], groups[g].size()));
    for (auto& line : groups[g]) lines.push_back(std::move(line));
  }
  return lines;
}

namespace commands {

namespace {

// `namespace` and then `allow_secret` when the command has them, the tool call, and the
// Outcome: the answer unchanged under `result`, beside the lines made from it.
template <class Command>
Result<Outcome> call_task_tool(Db& db, const std::string& branch, const Command& c,
                               const Context& ctx, Value args, std::string_view op,
                               std::vector<std::string> (*lines_of)(const Value&)) {
  if (c.namespace_) args["namespace"] = *c.namespace_;
  if (c.allow_secret) args["allow_secret"] = *c.allow_secret;
  auto answer = ctx.tool(db, branch, kTool, std::move(args));
  if (!answer) return std::unexpected(std::move(answer.error()));
  Outcome out;
  out.lines = lines_of(*answer);
  out.json = Value::object();
  out.json["op"] = op;
  out.json["result"] = std::move(*answer);
  return out;
}

Value task_arguments(const cli::TaskAction& action) {
  using A = cli::TaskAction;
  Value args = Value::object();
  if (const auto* a = action.get_if<A::Add>()) {
    args["action"] = "add";
    args["title"] = a->title;
    args["id"] = or_null(a->id);
    args["detail"] = or_null(a->detail);
    args["depends_on"] = a->depends_on;
    args["accept"] = or_null(a->accept);
    args["timeout_seconds"] = or_null(a->timeout_seconds);
  } else if (const auto* a = action.get_if<A::Claim>()) {
    args["action"] = "claim";
    args["id"] = a->id;
    args["lease_seconds"] = a->lease;
  } else if (const auto* a = action.get_if<A::Renew>()) {
    args["action"] = "renew";
    args["id"] = a->id;
  } else if (const auto* a = action.get_if<A::Release>()) {
    args["action"] = "release";
    args["id"] = a->id;
  } else if (const auto* a = action.get_if<A::Done>()) {
    args["action"] = "done";
    args["id"] = a->id;
    args["fork"] = or_null(a->fork);
    // The tool reads a null `acceptance` as one sent: leave the member out when there is none.
    if (a->acceptance) args["acceptance"] = board::plans::to_json(*a->acceptance);
  } else if (const auto* a = action.get_if<A::List>()) {
    args["action"] = "list";
    args["status"] = a->status;
  }
  return args;
}

}  // namespace

Result<Outcome> run(Db& db, const std::string& branch, const C::Task& c, const Context& ctx) {
  return call_task_tool(db, branch, c, ctx, task_arguments(c.action), "task", &task_lines);
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Plan& c, const Context& ctx) {
  using A = cli::PlanAction;
  if (const auto* w = c.action.get_if<A::Write>(); w && w->tasks) {
    Value args = Value::object();
    args["action"] = "plan";
    args["tasks"] = board::plans::to_json(*w->tasks);
    args["plan_file"] = or_null(w->plan_file);
    return call_task_tool(db, branch, c, ctx, std::move(args), "plan", &task_lines);
  }
  if (c.action.is<A::Show>()) {
    Value args = Value::object();
    args["action"] = "list";
    args["status"] = "all";
    return call_task_tool(db, branch, c, ctx, std::move(args), "plan", &plan_lines);
  }
  // Check, New, Templates and a write whose tasks were never read: the plan file lives with
  // the project, so only the command-line process can read it.
  return std::unexpected(ExecError::message(
      "a plan file is read where it is, before the command is sent; run `lorimet plan` from the "
      "project"));
}

}  // namespace commands

}  // namespace lorimet::exec
