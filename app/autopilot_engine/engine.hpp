#pragma once
// The autopilot engine: the daemon's half of autopilot, answering one /autopilot request.
//
// The client-hook runner asks it to fork memory before a risky step (`fork`, `edit`), which forks
// are open (`open`) and to settle them when the step has ended (`settle`); the stdio proxy's git
// follower asks for its saved reflog position (`cursor`) and tells what git did (`follow`); the
// status report asks for the state view (`status`). The engine never answers an agent directly:
// it queues notes on the agent's tool session, which hands them out with its next tool result; it
// publishes events on the bus and keeps a short journal per namespace in the sidecar.
//
// An Engine is made per request from the daemon's store, shared state and event bus and keeps
// nothing between requests. What lasts lives in each tool session's autopilot state, in the
// store's branches and in the sidecar.
//
// Locks (doc/locks.md): a session's step lock (Session::autopilot_step) around each fork step
// and each settle of that session, taken with no other lock held and one session at a time;
// inside it, the session's state lock for short steps only (the one store call made under it
// asks whether the open fork's branch still exists); the directory's lock only while it lists.
// No lock of the engine is held across an event, a journal entry or a fork, merge or discard
// in the store.
#include <memory>
#include <string_view>

#include "app/autopilot_engine/request.hpp"
#include "app/events/events.hpp"
#include "app/tools/shared.hpp"
#include "core/db.hpp"
#include "support/json.hpp"

namespace lorimet::autopilot_engine {

// What every action works on: the store, the shared state (the live tool sessions and the
// sidecar) and the event bus.
struct Engine {
  lorimet::core::db::Db db;
  std::shared_ptr<tools::Shared> shared;
  std::shared_ptr<events::Events> events;  // without it, events are dropped

  // Answers one request body by the action its `action` member names. May block (store
  // changes): run it on a blocking pool.
  [[nodiscard]] Reply handle(const support::json::Value& request);

  // The actions, one function each. Every field an action needs is checked before any session
  // or the store is touched: a refused request is a 400 "the request needs `{}`" (or the
  // action's own refusal) and changes nothing.

  // Forks the memory of the client's live sessions in the namespace before the risky command
  // (`rule`, `command`) runs. Replies {"sessions": n, "forked": [...]}.
  [[nodiscard]] Reply fork(const support::json::Value& request);
  // Adds `file` to each session's edit sweep and forks the sessions whose sweep has gone past
  // `max_files` (5 when not given, at least 1). Replies as `fork`.
  [[nodiscard]] Reply edit(const support::json::Value& request);
  // The open forks of the client's sessions in the namespace (only the one tied to
  // `tool_use_id` when given), each with the session's MCP session id. Replies {"open": [...]}.
  [[nodiscard]] Reply open(const support::json::Value& request);
  // Settles the open forks (only the one tied to `tool_use_id` when given) by `outcome`:
  // "passed" merges, "failed" discards with a lesson, "none" keeps. Later failures are in the
  // result, the notes, the events and the journal, never a failed request. Replies
  // {"settled": [...]}.
  [[nodiscard]] Reply settle(const support::json::Value& request);
  // The saved reflog position of `worktree`, or null. Replies {"cursor": ...}.
  [[nodiscard]] Reply cursor(const support::json::Value& request);
  // Keeps the memory branch of the proxy's session in step with git (HEAD on a branch: memory
  // switches to or forks the branch of that name; detached: memory stays and says so once;
  // merges: memory merges the same branches), saves the reflog cursor and recomputes the
  // orphans. Checked first: 400 "the request needs `{}`" (namespace, session, repo, worktree),
  // 404 "no such session", then 400 for a missing `branch` when HEAD is on one. Later failures
  // are notes and events, never a failed request. Replies {"notes": [...]}.
  [[nodiscard]] Reply follow(const support::json::Value& request);
  // The state view of `namespace` ("default" when not given); with `repo`, the orphan check
  // first.
  [[nodiscard]] Reply status(const support::json::Value& request);
};

// What autopilot has in flight or left behind for `ns`: open forks of its live sessions, every
// "autopilot/" branch, the recorded orphans still in the store, and its journal. Reads only.
support::json::Value state_view(const lorimet::core::db::Db& db, tools::Shared& shared,
                                std::string_view ns);

}  // namespace lorimet::autopilot_engine
