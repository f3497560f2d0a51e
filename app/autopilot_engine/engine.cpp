// The request's dispatch, the actions that only read (`open`, `cursor`), and the engine's
// outputs: events, journal entries and notes.
#include "app/autopilot_engine/engine.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/autopilot_engine/internal.hpp"
#include "app/autopilot_engine/texts.hpp"
#include "support/json_lenient.hpp"

namespace lorimet::autopilot_engine {

namespace json = support::json;
namespace lenient = support::json::lenient;

namespace {

// The action names and the functions that answer them.
constexpr std::pair<std::string_view, Reply (Engine::*)(const json::Value&)> kActions[] = {
    {"fork", &Engine::fork},     {"edit", &Engine::edit},     {"open", &Engine::open},
    {"settle", &Engine::settle}, {"cursor", &Engine::cursor}, {"follow", &Engine::follow},
    {"status", &Engine::status},
};

}  // namespace

// Finds the action by a linear scan of kActions and calls the matching member function on this
// engine; an absent or non-text `action` and an unknown name are both refused before any session
// or the store is touched.
Reply Engine::handle(const json::Value& request) {
  const auto name = lenient::text_if(lenient::member(request, "action"));
  if (!name) return std::unexpected(bad_request(std::string(texts::kNoAction)));
  for (const auto& [word, action] : kActions)
    if (word == *name) return (this->*action)(request);
  return std::unexpected(bad_request(fmt::format(fmt::runtime(texts::kUnknownAction), *name)));
}

// `client` is checked before `namespace`, so a request missing both is refused for `client`. The
// session list may be empty, which is not an error here.
std::expected<Addressed, Failure> sessions_of(tools::Shared& shared, const json::Value& request) {
  auto client = required_text(request, "client");
  if (!client) return std::unexpected(std::move(client.error()));
  auto ns = required_text(request, "namespace");
  if (!ns) return std::unexpected(std::move(ns.error()));
  auto sessions = shared.sessions.of(*client, *ns);
  return Addressed{std::move(*client), std::move(*ns), std::move(sessions)};
}

// Reads only: no step lock is taken, so a fork or settle may change a session's open fork right
// after it is copied.
Reply Engine::open(const json::Value& request) {
  auto addressed = sessions_of(*shared, request);
  if (!addressed) return std::unexpected(std::move(addressed.error()));
  const auto tool_use_id = optional_text(request, "tool_use_id");
  json::Value open = json::Value::array();
  for (const SessionPtr& session : addressed->sessions) {
    std::optional<autopilot::OpenFork> fork;
    {
      // The open fork is copied out and the state lock is dropped at the end of this block, so no
      // lock is held while the JSON entry is built.
      auto state = session->autopilot();
      fork = state->open;
    }
    if (!fork) continue;
    // Both sides are optionals, so when `tool_use_id` is given, a fork recorded without one never
    // matches and is left out.
    if (tool_use_id && fork->tool_use_id != tool_use_id) continue;
    json::Value entry = fork->to_json();
    // Tags the entry with the second part of who(), so the caller can tell which session holds
    // each fork.
    entry["session"] = session->who().second;
    open.push_back(std::move(entry));
  }
  json::Value reply = json::Value::object();
  reply["open"] = std::move(open);
  return reply;
}

Reply Engine::cursor(const json::Value& request) {
  auto worktree = required_text(request, "worktree");
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  json::Value reply = json::Value::object();
  // No saved cursor for the worktree is answered with a JSON null, not a refusal.
  if (auto cursor = shared->sidecar.reflog_cursor(*worktree))
    reply["cursor"] = *cursor;
  else
    reply["cursor"] = nullptr;
  return reply;
}

void event(const Engine& engine, std::string_view ns, std::string_view operation,
           std::optional<std::string> branch, std::optional<std::string> detail, bool ok) {
  // Without a bus the event is never built.
  if (!engine.events) return;
  events::Event e = events::Event::about(texts::kWriter, ns);
  e.operation = std::string(operation);
  e.branch = std::move(branch);
  e.detail = std::move(detail);
  e.ok = ok;
  publish(engine, std::move(e));
}

void publish(const Engine& engine, events::Event event) {
  if (engine.events) engine.events->publish(std::move(event));
}

void journal(const Engine& engine, std::string_view ns, std::string_view kind, std::string branch,
             std::string detail) {
  // Each entry is stamped with the time of this call and filed under `ns` in the sidecar.
  engine.shared->sidecar.journal(ns, JournalEntry{.order = 0,
                                                  .time = events::now(),
                                                  .kind = std::string(kind),
                                                  .branch = std::move(branch),
                                                  .detail = std::move(detail)});
}

void queue_note(tools::dispatch::Session& session, json::Value note) {
  // The state lock is held only for the push; the note waits there until the session hands it out.
  auto state = session.autopilot();
  state->notes.push_back(std::move(note));
}

}  // namespace lorimet::autopilot_engine
