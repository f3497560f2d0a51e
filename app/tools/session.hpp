#pragma once
// The tool session: one client's view of the shared store, and the call pipeline every tool
// call runs through.
//
// A Session remembers what its client chose or announced (current branch, project namespace,
// writer name, session id), holds the handles the tools need (the store, the process-wide
// shared state, the event bus) and carries the client's autopilot state. It is shared between
// threads through a std::shared_ptr: the MCP server, in-flight calls and autopilot's directory
// (weakly) refer to it. Every field that can change has its own mutex, held only for a copy or
// a replacement; no session lock is held while a tool runs, and no two are held at once except
// that `announce` and the destructor hold the joined-id lock around the event bus.
//
// `call` runs one tool call: `dispatch` finds the tool, settles the branch it works on and runs
// its handler from the handler table; then the call publishes its events (when the session has
// an event bus), records which head of the branch the client has seen (when it has a writer
// name), checks facts in the result against the project's files (when it has a project root)
// and appends "current_branch" and any queued autopilot notes to an object result.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/autopilot/session_state.hpp"
#include "app/events/events.hpp"
#include "app/guard/secrets.hpp"
#include "app/tools/dispatch.hpp"
#include "app/tools/errors.hpp"
#include "app/tools/readers.hpp"
#include "app/tools/shared.hpp"
#include "app/upkeep/facts.hpp"
#include "app/upkeep/sidecar/data.hpp"
#include "core/db.hpp"
#include "support/json.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::tools::dispatch {

// Stands in for a writer name wherever one is needed and none is set.
inline constexpr std::string_view kUnknownClient = "unknown client";

// A value of type T handed out under its lock; the lock goes with the access.
template <class T>
class Locked {
 public:
  // The analysis sees the lock taken into a member and the value touched without it; both are
  // right, since the member holds the lock for as long as the access lives.
  Locked(support::Mutex& m, T& value) NO_THREAD_SAFETY_ANALYSIS : lock_(m), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  support::Lock lock_;
  T* value_;
};

class Session {
 public:
  // A session on `db`: the store's default branch, namespace "default", no writer name, a fresh
  // session id, a fresh in-memory shared state, no project root, no event bus.
  static std::shared_ptr<Session> create(lorimet::core::db::Db db);
  // `create` followed by set_namespace(ns).
  static std::shared_ptr<Session> in_namespace(lorimet::core::db::Db db, std::string_view ns);

  explicit Session(lorimet::core::db::Db db);
  // Announces the client's departure when it had announced itself.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Set by the creator right after construction, before the session is shared; never changed
  // afterwards.
  std::optional<std::filesystem::path> root;          // project root: facts are checked
  lorimet::core::db::Db db;                            // the store; never replaced
  std::shared_ptr<tools::Shared> shared;             // the process-wide shared state
  std::shared_ptr<events::Events> events;             // the event hook: calls are published
  std::shared_ptr<const Handlers> handlers;           // the handler table (builtin by default)

  // --- what the client chose or announced ---
  void set_branch(std::string branch);
  // Not validated here: callers that take a namespace from outside validate it first.
  void set_namespace(std::string ns);
  // Trimmed of Unicode white space and cut to 128 characters; a blank text changes nothing.
  void set_writer(std::string_view name);
  // Trimmed and cut to 64 characters; a blank text changes nothing.
  void set_session_id(std::string_view id);

  std::string branch() const;
  std::string namespace_() const;
  std::optional<std::string> writer() const;
  // The writer name, or "unknown client".
  std::string client() const;
  // (writer name or "unknown client", session id): the claimant identity of the task board.
  std::pair<std::string, std::string> who() const;

  // The autopilot state, locked for as long as the access lives.
  Locked<autopilot::SessionState> autopilot() EXCLUDES(autopilot_mutex_);
  // Serialises autopilot's steps on this session (a fork, a settle, following git): each reads
  // the open fork, works on the store and records what it did, and two of them must not
  // interleave. Taken before any other lock and never while another session's step lock is
  // held; the state lock above is taken and released inside it.
  std::unique_lock<std::mutex> autopilot_step();

  // Adds `step` to the usage row of this session's own namespace and client.
  void count(const upkeep::sidecar::Counters& step);
  // The same on the row of `project`: where a call's own record of what it did is kept, so
  // the counters and the record agree on one project.
  void count(std::string_view project, const upkeep::sidecar::Counters& step);

  // Publishes that this client joined ("connected"), at most once, when there is an event bus.
  void announce();

  // The call's "namespace" argument when given (validated), else the session's namespace.
  [[nodiscard]] Result<std::string> namespace_arg(const Args& args) const;

  // --- the call pipeline ---
  [[nodiscard]] Result<support::json::Value> call(std::string_view name, const Args& args);
  // The frame: finds the tool, settles the effective branch, runs the handler.
  [[nodiscard]] Result<support::json::Value> dispatch(std::string_view name, const Args& args);

  // The credential gate: reads "allow_secret", then checks the fields in order; the first
  // refusal fails. Every handler that writes runs it before its store operation.
  [[nodiscard]]
  Result<void> refuse_secrets(const Args& args, std::span<const guard::secrets::Field> fields) const;

  // Files a fact-check tally for this client (record_checked).
  void facts_checked(const upkeep::facts::Checked& tally) const;

  // --- maintenance tasks (maintain.cpp) ---
  // Lets the upkeep file the due maintenance tasks of `ns` on `branch` and, when the session has
  // an event bus, publishes one "maintain" event per task filed (key, trigger as detail,
  // branch). The fired tasks are no part of any result: they show on the board.
  [[nodiscard]] Result<void> tend(const std::string& branch, std::string_view ns);
  // The done of a maintenance task on `branch` (or, when "fork" names `branch` itself, on the
  // branch it was forked from): the fork is checked and merged, or refused, discarded with a
  // lesson when it was the task's own fork, and the task reopened. nullopt when the task is no
  // open maintenance task: the ordinary done goes on.
  [[nodiscard]]
  Result<std::optional<support::json::Value>> done_maintenance(const std::string& branch,
                                                               std::string_view ns,
                                                               std::string_view key,
                                                               const board::Claimant& who,
                                                               const Args& args);

  // --- the task board (task_tool.cpp) ---
  // "lorimet_task": add, plan, claim, renew, release, done or list.
  [[nodiscard]] Result<support::json::Value> task(const std::string& branch, const Args& args);

 private:
  mutable support::Mutex branch_mutex_;
  std::string branch_ GUARDED_BY(branch_mutex_);
  mutable support::Mutex namespace_mutex_;
  std::string namespace_value_ GUARDED_BY(namespace_mutex_);
  mutable support::Mutex writer_mutex_;
  std::optional<std::string> writer_ GUARDED_BY(writer_mutex_);
  // Taken before the writer and namespace locks (announce reads both under it).
  support::Mutex joined_mutex_ ACQUIRED_BEFORE(writer_mutex_, namespace_mutex_);
  std::optional<std::uint64_t> joined_ GUARDED_BY(joined_mutex_);
  mutable support::Mutex session_id_mutex_;
  std::string session_id_ GUARDED_BY(session_id_mutex_);
  support::Mutex autopilot_mutex_;
  autopilot::SessionState autopilot_ GUARDED_BY(autopilot_mutex_);
  // Guards no member: it orders autopilot's steps on this session (autopilot_step).
  std::mutex autopilot_step_mutex_;
};

// A fresh session id: 32 lowercase hex digits from 16 bytes of getentropy; when that fails,
// the process id and a process-wide counter (from 1), each as 16 hex digits.
std::string new_session_id();

namespace for_tests {
// Makes new_session_id's entropy source fail (true) or work again (false).
void fail_entropy(bool fail);
}  // namespace for_tests

}  // namespace lorimet::tools::dispatch
