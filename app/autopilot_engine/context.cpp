// The request's dispatch, the actions that only read (`open`, `cursor`), and the engine's
// outputs: events, journal entries and notes.
#include "app/autopilot_engine/context.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/autopilot_engine/texts.hpp"
#include "app/tools/readers.hpp"

namespace lorimet::autopilot_engine {

namespace json = support::json;

// Action names are compared exactly, and each action checks its own fields. An unknown name is
// refused with a message that quotes it.
Reply Context::handle(const json::Value& request) {
  const json::Value* action = tools::dispatch::member(request, "action");
  if (!action || !action->is_string()) return std::unexpected(bad_request(std::string(texts::kNoAction)));
  const std::string& name = action->get_ref<const std::string&>();
  if (name == "fork") return fork_action(request);
  if (name == "edit") return edit_action(request);
  if (name == "open") return open_action(request);
  if (name == "settle") return settle_action(request);
  if (name == "cursor") return cursor_action(request);
  if (name == "follow") return follow(request);
  if (name == "status") return status(request);
  return std::unexpected(bad_request(fmt::format(fmt::runtime(texts::kUnknownAction), name)));
}

// `client` is checked before `namespace`, so a request that lacks both reports `client`. An empty
// session list is not an error.
std::expected<Addressed, Failure> Context::sessions_of(const json::Value& request) {
  auto client = required_text(request, "client");
  if (!client) return std::unexpected(std::move(client.error()));
  auto ns = required_text(request, "namespace");
  if (!ns) return std::unexpected(std::move(ns.error()));
  auto sessions = shared->sessions.of(*client, *ns);
  return Addressed{std::move(*client), std::move(*ns), std::move(sessions)};
}

json::Value Context::open(const std::vector<SessionPtr>& sessions,
                          const std::optional<std::string>& tool_use_id) const {
  json::Value out = json::Value::array();
  for (const SessionPtr& session : sessions) {
    std::optional<autopilot::OpenFork> fork;
    {
      // The state lock is held only while the open fork is copied, so `to_json` and the session
      // lookup below run without it.
      auto state = session->autopilot();
      fork = state->open;
    }
    if (!fork) continue;
    // When an id is given, a fork that has no id, or a different one, is left out.
    if (tool_use_id && fork->tool_use_id != tool_use_id) continue;
    json::Value entry = fork->to_json();
    entry["session"] = session->who().second;
    out.push_back(std::move(entry));
  }
  return out;
}

Reply Context::open_action(const json::Value& request) {
  auto addressed = sessions_of(request);
  if (!addressed) return std::unexpected(std::move(addressed.error()));
  json::Value reply = json::Value::object();
  reply["open"] = open(addressed->sessions, optional_text(request, "tool_use_id"));
  return reply;
}

Reply Context::cursor_action(const json::Value& request) {
  auto worktree = required_text(request, "worktree");
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  json::Value reply = json::Value::object();
  // A worktree without a saved position still gets the `cursor` member, as JSON null.
  if (auto cursor = shared->sidecar.reflog_cursor(*worktree))
    reply["cursor"] = *cursor;
  else
    reply["cursor"] = nullptr;
  return reply;
}

void Context::event(std::string_view ns, std::string_view operation,
                    std::optional<std::string> branch, std::optional<std::string> detail,
                    bool ok) const {
  // Returning before the Event is built saves the work when there is no bus; `publish` checks
  // again because it is also called directly.
  if (!events) return;
  events::Event e = events::Event::about(texts::kWriter, ns);
  e.operation = std::string(operation);
  e.branch = std::move(branch);
  e.detail = std::move(detail);
  e.ok = ok;
  publish(std::move(e));
}

void Context::publish(events::Event event) const {
  if (events) events->publish(std::move(event));
}

void Context::journal(std::string_view ns, std::string_view kind, std::string branch,
                      std::string detail) const {
  // `order` is left at 0 because the sidecar assigns the number.
  shared->sidecar.journal(ns, JournalEntry{.order = 0,
                                           .time = events::now(),
                                           .kind = std::string(kind),
                                           .branch = std::move(branch),
                                           .detail = std::move(detail)});
}

void queue_note(tools::dispatch::Session& session, json::Value note) {
  // The returned handle holds the session's state lock until this function returns.
  auto state = session.autopilot();
  state->notes.push_back(std::move(note));
}

}  // namespace lorimet::autopilot_engine
