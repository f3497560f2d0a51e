// The call pipeline: the dispatch frame, the call's events, the seen record, the fact check
// and the additions to the result; and the credential gate handlers run their writes through.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "app/board/board.hpp"
#include "app/tools/session.hpp"
#include "app/tools/records.hpp"
#include "app/tools/table.hpp"

namespace lorimet::tools::dispatch {

namespace {

using support::json::Value;
using lorimet::core::id::CommitId;

constexpr std::string_view kTaskTool = "lorimet_task";

// The member of an object value when it is a string.
std::optional<std::string> string_of(const Value& object, std::string_view name) {
  if (auto s = string_member(object, name)) return std::string(*s);
  return std::nullopt;
}

bool is_false(const Value& object, std::string_view name) {
  const Value* v = member(object, name);
  return v && v->is_boolean() && !v->get<bool>();
}

// "put" for "lorimet_put": every leading "lorimet_" removed.
std::string operation_of(std::string_view name, const Args& args) {
  if (name == kTaskTool) return string_of(args, "action").value_or("task");
  while (name.starts_with("lorimet_")) name.remove_prefix(8);
  return std::string(name);
}

std::optional<std::string> event_branch(std::string_view name, const Args& args,
                                        const std::string& start) {
  if (name == "lorimet_fork" || name == "lorimet_checkout" || name == "lorimet_discard")
    return string_of(args, "name");
  if (name == "lorimet_merge") {
    auto source = string_of(args, "source");
    if (!source) return std::nullopt;
    return fmt::format("{} -> {}", *source, string_of(args, "target").value_or(start));
  }
  return string_of(args, "branch").value_or(start);
}

// Publishes the call's event and, after a success with an object result, its lesson, flag and
// ready events. A lease renewal publishes nothing.
void publish(Session& s, std::string_view name, const Args& args, const std::string& start,
             const Result<Value>& outcome) {
  if (name == kTaskTool && string_member(args, "action") == "renew") return;
  events::Events& bus = *s.events;
  const std::string client = s.client();
  std::string ns = s.namespace_();
  if (name == kTaskTool || name == "lorimet_handoff" || name == "lorimet_resume")
    if (auto given_ns = string_of(args, "namespace")) ns = std::move(*given_ns);
  const Value* result = outcome && outcome->is_object() ? &*outcome : nullptr;

  events::Event e = events::Event::about(client, ns);
  e.operation = operation_of(name, args);
  const bool refused = !outcome && outcome.error().get_if<ToolError::Refusal>();
  if (auto key = string_of(args, "key"); key && !refused)
    e.key = std::move(key);
  else if (auto prefix = string_of(args, "prefix"))
    e.key = std::move(prefix);
  else if (result)
    e.key = string_of(*result, "key");
  e.branch = event_branch(name, args, start);
  if (!outcome) {
    e.ok = false;
    e.error = outcome.error().text();
    if (const guard::secrets::Found* found = outcome.error().found())
      e.detail = "secret refused: " + found->rule;
  } else if (result) {
    // A done that another holder turned away reopened nothing, whatever its judgement.
    const auto holder = string_of(*result, "held_by");
    if (holder)
      e.detail = "held by " + *holder;
    else if (is_false(*result, "accepted"))
      e.detail = member(*result, "reason") ? "not merged; reopened" : "acceptance failed; reopened";
    e.ok = !is_false(*result, "claimed") && !is_false(*result, "accepted");
  }
  bus.publish(std::move(e));
  if (!result) return;

  auto further = [&](std::string operation) {
    events::Event f = events::Event::about(client, ns);
    f.operation = std::move(operation);
    return f;
  };
  if (const Value* lesson = member(*result, "lesson")) {
    events::Event f = further("lesson");
    f.key = string_of(*lesson, "key");
    f.branch = string_of(*lesson, "branch");
    bus.publish(std::move(f));
  }
  std::optional<std::string> flag;
  const Value* similar = member(*result, "similar");
  const Value* conflicts = member(*result, "conflicts");
  if (similar && similar->is_array() && !similar->empty()) {
    if (const Value& first = similar->front(); first.is_string())
      flag = "same value as " + first.get<std::string>();
  } else if (conflicts && conflicts->is_array() && !conflicts->empty()) {
    if (auto on = string_of(conflicts->front(), "branch")) flag = "decided differently on " + *on;
  }
  if (flag) {
    events::Event f = further("flag");
    f.key = string_of(*result, "key");
    f.branch = string_of(*result, "branch");
    f.detail = std::move(flag);
    bus.publish(std::move(f));
  }
  if (const Value* ready = member(*result, "now_ready"); ready && ready->is_array()) {
    const std::string branch = string_of(args, "branch").value_or(start);
    for (const Value& id : *ready) {
      if (!id.is_string()) continue;
      events::Event f = further("ready");
      f.key = board::task_key(ns, id.get_ref<const std::string&>());
      f.branch = branch;
      bus.publish(std::move(f));
    }
  }
}

// The head this client has now seen on `branch`: the result's "commit" when the call wrote it
// on top of the head it began with (or the result names that head), else the head it began
// with, so that a commit someone else made meanwhile is never marked seen.
CommitId seen_head(const lorimet::core::db::Db& db, const CommitId& before,
                                  const Value& result) {
  auto text = string_member(result, "commit");
  if (!text) return before;
  auto id = CommitId::from_hex(*text);
  if (!id) return before;
  if (*id == before) return before;
  auto commit = db.commit(*id);
  if (!commit || (*commit)->parents.empty() || (*commit)->parents.front() != before) return before;
  return *id;
}

}  // namespace

Result<Value> Session::dispatch(std::string_view name, const Args& args) {
  const auto known = tools::names();
  if (std::find(known.begin(), known.end(), name) == known.end())
    return std::unexpected(ToolError::unknown_tool(name));
  auto given_branch = opt_str(args, "branch");
  if (!given_branch) return std::unexpected(given_branch.error());
  const std::string branch = *given_branch ? std::string(**given_branch) : this->branch();
  const Handler* handler = nullptr;
  if (handlers)
    if (auto it = handlers->find(name); it != handlers->end() && it->second) handler = &it->second;
  if (!handler) return std::unexpected(ToolError::unknown_tool(name));
  // A handler's fault must not unwind through the front ends' threads.
  try {
    return (*handler)(*this, branch, args);
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::message(e.what()));
  }
}

Result<Value> Session::call(std::string_view name, const Args& args) {
  const std::string start = branch();
  const std::string seen_branch = string_of(args, "branch").value_or(start);
  // Read before the handler runs; see seen_head.
  std::optional<CommitId> before;
  if (writer())
    if (auto head = db.head(seen_branch)) before = *head;

  Result<Value> outcome = dispatch(name, args);
  if (events) publish(*this, name, args, start, outcome);
  if (!outcome) return outcome;
  Value& result = *outcome;

  if (auto name_of_writer = writer(); name_of_writer && before && db.has_branch(seen_branch)) {
    const std::string ns = namespace_arg(args).value_or(namespace_());
    const CommitId head = seen_head(db, *before, result);
    if (auto commit = db.commit(head))
      shared->sidecar.saw(ns, *name_of_writer, seen_branch, head.to_hex(), (*commit)->seq);
  }

  if (root) {
    upkeep::facts::Checked tally;
    std::uint64_t spent = 0;
    upkeep::facts::walk(result, *root, shared->hasher, spent, tally);
    facts_checked(tally);
  }

  if (result.is_object()) {
    result["current_branch"] = branch();
    std::vector<Value> notes;
    {
      auto state = autopilot();
      notes.swap(state->notes);
    }
    if (!notes.empty()) result["autopilot"] = Value(std::move(notes));
  }
  return outcome;
}

Result<void> Session::refuse_secrets(const Args& args,
                                     std::span<const guard::secrets::Field> fields) const {
  auto allow_text = opt_str(args, "allow_secret");
  if (!allow_text) return std::unexpected(std::move(allow_text.error()));
  auto allow = guard::secrets::Allow::parse(*allow_text);
  if (!allow) return std::unexpected(ToolError(std::move(allow.error())));
  if (auto refused = guard::secrets::check_all(fields, *allow))
    return std::unexpected(ToolError(std::move(*refused)));
  return {};
}

void Session::facts_checked(const upkeep::facts::Checked& tally) const {
  record_checked(shared->sidecar, events.get(), client(), namespace_(), tally);
}

}  // namespace lorimet::tools::dispatch
