// Forking before a risky step: the `fork` and `edit` actions, the fork step of one session and
// the notice to sessions that share a fork.
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "app/autopilot/forks.hpp"
#include "app/autopilot_engine/engine.hpp"
#include "app/autopilot_engine/internal.hpp"
#include "app/autopilot_engine/texts.hpp"

namespace lorimet::autopilot_engine {

namespace json = support::json;
using lorimet::core::error::Error;
using tools::dispatch::Session;

namespace {

// How many taken names the fork step passes over when another fork took the free one first.
constexpr int kNameAttempts = 64;

// The first number from `n` on whose fork name is not a branch. One buffer serves every probe:
// past thousands of kept forks, the probes are most of a fork's cost.
std::uint64_t first_free(const lorimet::core::db::Db& db, std::string_view base, std::uint64_t n) {
  std::string name = autopilot::fork_name(base, 0);
  name.pop_back();
  const std::size_t stem = name.size();
  char digits[24];
  for (;; ++n) {
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    name.resize(stem);
    name.append(digits, end);
    if (!db.has_branch(name)) return n;
  }
}

// The fork step for one session: forks its current branch to "autopilot/{base}/{n}", switches
// the session to the fork and records it as the session's open fork, or queues a note that the
// open fork already protects the step, or that the fork failed. The new fork's name, or none.
std::optional<std::string> fork_session(Engine& engine, Session& session, std::string_view ns,
                                        std::string_view rule, std::string_view action,
                                        const std::optional<std::string>& tool_use_id,
                                        autopilot::ForkKind kind) {
  lorimet::core::db::Db& db = engine.db;
  // One fork step or settle of a session at a time: two overlapping requests would each find no
  // open fork and make a fork each, and the second record would hide the first for ever.
  auto step = session.autopilot_step();
  {
    auto state = session.autopilot();
    if (state->open) {
      if (db.has_branch(state->open->fork)) {
        const std::string note = fmt::format(fmt::runtime(texts::kProtected), state->open->fork, action);
        json::Value protected_note = json::Value::object();
        protected_note["kind"] = "protected";
        protected_note["fork"] = state->open->fork;
        protected_note["note"] = note;
        state->notes.push_back(std::move(protected_note));
        return std::nullopt;
      }
      // Discarded outside autopilot: it protects nothing any more.
      state->open.reset();
    }
  }

  const std::string parent = session.branch();
  const std::string base = autopilot::parent_of_fork(parent).value_or(parent);
  std::uint64_t n = first_free(db, base, 1);
  std::string name = autopilot::fork_name(base, n);
  // The fork copies the head and the access log in one store call.
  auto made = db.fork(parent, name);
  // Another session may take the free name between the look and the fork: take the next one.
  for (int attempt = 1;
       !made && made.error().holds<Error::BranchExists>() && attempt < kNameAttempts; ++attempt) {
    n = first_free(db, base, n + 1);
    name = autopilot::fork_name(base, n);
    made = db.fork(parent, name);
  }

  const std::string detail = fmt::format(fmt::runtime(texts::kRuleAction), rule, action);
  if (!made) {
    event(engine, ns, "fork", name, detail, false);
    json::Value note = json::Value::object();
    note["kind"] = "fork";
    note["note"] = fmt::format(fmt::runtime(texts::kForkFailed), action, made.error().to_string());
    queue_note(session, std::move(note));
    return std::nullopt;
  }

  session.set_branch(name);
  const std::string message = fmt::format(fmt::runtime(texts::kForked), name, action, rule);
  event(engine, ns, "fork", name, detail, true);
  journal(engine, ns, "fork", name, message);
  {
    auto state = session.autopilot();
    json::Value note = json::Value::object();
    note["kind"] = "fork";
    note["fork"] = name;
    note["parent"] = parent;
    note["rule"] = rule;
    note["note"] = message;
    state->notes.push_back(std::move(note));
    state->open = autopilot::OpenFork{.fork = name,
                           .parent = parent,
                           .rule = std::string(rule),
                           .action = std::string(action),
                           .tool_use_id = tool_use_id,
                           .kind = kind};
  }
  return name;
}

// Tells each of two or more sessions that they share the fork.
void say_shared(const Engine& engine, const std::vector<SessionPtr>& sessions, std::string_view ns) {
  if (sessions.size() < 2) return;
  const std::size_t n = sessions.size();
  const std::string message = fmt::format(fmt::runtime(texts::kShared), n);
  for (const SessionPtr& session : sessions) {
    json::Value note = json::Value::object();
    note["kind"] = "shared";
    note["sessions"] = n;
    note["note"] = message;
    queue_note(*session, std::move(note));
  }
  event(engine, ns, "autopilot", std::nullopt, fmt::format(fmt::runtime(texts::kSharedEvent), n), true);
}

json::Value forks_reply(std::size_t sessions, std::vector<std::string> forked) {
  json::Value reply = json::Value::object();
  reply["sessions"] = sessions;
  reply["forked"] = json::Value::array();
  for (std::string& name : forked) reply["forked"].push_back(std::move(name));
  return reply;
}

}  // namespace

Reply Engine::fork(const json::Value& body) {
  // The command as typed may hold a credential: from here on only its withheld form exists,
  // and it is clipped after withholding, so a cut cannot leave part of a secret unmatched.
  const json::Value request = withheld(body, {"rule", "command"});
  auto addressed = sessions_of(*shared, request);
  if (!addressed) return std::unexpected(std::move(addressed.error()));
  auto rule = required_text(request, "rule");
  if (!rule) return std::unexpected(std::move(rule.error()));
  auto command = required_text(request, "command");
  if (!command) return std::unexpected(std::move(command.error()));
  const std::string action = autopilot::clip_action(*command);
  const auto tool_use_id = optional_text(request, "tool_use_id");

  std::vector<std::string> forked;
  for (const SessionPtr& session : addressed->sessions)
    if (auto name = fork_session(*this, *session, addressed->namespace_, *rule, action, tool_use_id,
                                 autopilot::ForkKind::Command))
      forked.push_back(std::move(*name));
  say_shared(*this, addressed->sessions, addressed->namespace_);
  return forks_reply(addressed->sessions.size(), std::move(forked));
}

Reply Engine::edit(const json::Value& request) {
  auto addressed = sessions_of(*shared, request);
  if (!addressed) return std::unexpected(std::move(addressed.error()));
  auto file = required_text(request, "file");
  if (!file) return std::unexpected(std::move(file.error()));
  const std::uint64_t limit = std::max<std::uint64_t>(optional_count(request, "max_files").value_or(5), 1);
  const auto tool_use_id = optional_text(request, "tool_use_id");

  std::vector<std::string> forked;
  for (const SessionPtr& session : addressed->sessions) {
    std::optional<std::size_t> sweep;
    {
      auto state = session->autopilot();
      state->edited.insert(*file);
      if (!state->open) sweep = state->edited.size();
    }
    if (!sweep || *sweep <= limit) continue;
    const std::string action = fmt::format(fmt::runtime(texts::kEditsAction), *sweep, limit);
    if (auto name = fork_session(*this, *session, addressed->namespace_, texts::kEditsRule, action,
                                 tool_use_id, autopilot::ForkKind::Edit))
      forked.push_back(std::move(*name));
  }
  if (!forked.empty()) say_shared(*this, addressed->sessions, addressed->namespace_);
  return forks_reply(addressed->sessions.size(), std::move(forked));
}

}  // namespace lorimet::autopilot_engine
