#pragma once
// The autopilot engine: the daemon's half of autopilot, answering one /autopilot request.
//
// The client-hook runner asks it to fork memory before a risky step (`fork`, `edit`), which forks
// are open (`open`) and to settle them when the step has ended (`settle`); the stdio proxy's git
// follower asks for its saved reflog position (`cursor`) and tells what git did (`follow`); the
// status report asks for the state view (`status`). The engine never answers an agent directly: it queues notes on the agent's
// tool session, which hands them out with its next tool result; it publishes events on the bus
// and keeps a short journal per namespace in the sidecar.
//
// A Context is made per request from the daemon's store, shared state and event bus and keeps
// nothing between requests. What lasts lives in each tool session's autopilot state, in the
// store's branches and in the sidecar.
//
// Locks (doc/locks.md): a session's step lock (Session::autopilot_step) around each fork step
// and each settle of that session, taken with no other lock held and one session at a time;
// inside it, the session's state lock for short steps only (the one store call made under it
// asks whether the open fork's branch still exists); the directory's lock only while it lists.
// No lock of the engine is held across an event, a journal entry or a fork, merge or discard
// in the store.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/autopilot_engine/request.hpp"
#include "app/autopilot/session_state.hpp"
#include "app/events/events.hpp"
#include "app/tools/session.hpp"
#include "app/tools/shared.hpp"
#include "core/db.hpp"
#include "core/view.hpp"
#include "support/json.hpp"

namespace lorimet::autopilot_engine {

using SessionPtr = std::shared_ptr<tools::dispatch::Session>;
using upkeep::sidecar::JournalEntry;

// The sessions a request is about: the live sessions of one client in one namespace.
struct Addressed {
  std::string client;
  std::string namespace_;
  std::vector<SessionPtr> sessions;
};

struct Context {
  lorimet::core::db::Db db;
  std::shared_ptr<tools::Shared> shared;
  std::shared_ptr<events::Events> events;  // without it, events are dropped

  // Answers one request body. May block (store changes): run it on a blocking pool. Every field
  // an action needs is checked before any session or the store is touched.
  Reply handle(const support::json::Value& request);

  // --- what the engine tells the world ---
  // Publishes an operation event of the writer "lorimet-autopilot" in `ns`.
  void event(std::string_view ns, std::string_view operation, std::optional<std::string> branch,
             std::optional<std::string> detail, bool ok) const;
  // Hands a finished event to the bus, or drops it without one.
  void publish(events::Event event) const;
  // Appends an entry to the journal of `ns`: time now, numbered by the sidecar.
  void journal(std::string_view ns, std::string_view kind, std::string branch,
               std::string detail) const;

  // --- sessions and forks ---
  // Checks `client`, then `namespace` (required texts) and lists their live sessions.
  std::expected<Addressed, Failure> sessions_of(const support::json::Value& request);
  // The fork step for one session: forks its current branch to "autopilot/{base}/{n}", switches
  // the session to the fork and records it as the session's open fork, or queues a note that the
  // open fork already protects the step, or that the fork failed. The new fork's name, or none.
  std::optional<std::string> fork_session(tools::dispatch::Session& session, std::string_view ns,
                                          std::string_view rule, std::string_view action,
                                          const std::optional<std::string>& tool_use_id,
                                          autopilot::ForkKind kind);
  // Tells each of two or more sessions that they share the fork.
  void say_shared(const std::vector<SessionPtr>& sessions, std::string_view ns);
  // The open forks of the sessions (only the one tied to `tool_use_id` when given), each with
  // the session's MCP session id.
  support::json::Value open(const std::vector<SessionPtr>& sessions,
                            const std::optional<std::string>& tool_use_id) const;

  // --- settling ---
  // Settles one open fork of `session` by `outcome` ("passed", "failed", anything else as
  // "none"), reading the verdict members of `request`. Never fails: what went wrong is in the
  // result, the session's note, the events and the journal.
  support::json::Value settle_one(tools::dispatch::Session& session, std::string_view ns,
                                  const autopilot::OpenFork& fork, std::string_view outcome,
                                  const support::json::Value& request);
  // Moves every live session that works on `fork` to `target`.
  static void move_off(tools::Shared& shared, std::string_view fork, std::string_view target);

  // --- following git ---
  // The `follow` action: keeps the memory branch of the proxy's session in step with git (HEAD
  // on a branch: memory switches to or forks the branch of that name; detached: memory stays
  // and says so once; merges: memory merges the same branches), saves the reflog cursor and
  // recomputes the orphans. Every field is checked before anything changes: 400 "the request
  // needs `{}`" (namespace, session, repo, worktree), 404 "no such session", then 400 for a
  // missing `branch` when HEAD is on one. Later failures are notes and events, never a failed
  // request. Replies {"notes": [...]}.
  Reply follow(const support::json::Value& request);
  // Puts `session` on the memory branch `branch` (git's), switching to it or forking it from
  // `from`, the parent of the session's autopilot fork, or its current branch. No note when the
  // session already follows it, or when git is on the branch its open autopilot fork protects
  // (the risky step's writes stay on the fork); nothing for autopilot's own fork names and
  // names the store refuses. Runs under the session's step lock.
  std::optional<support::json::Value> follow_branch(tools::dispatch::Session& session,
                                                    std::string_view ns, std::string_view repo,
                                                    const std::string& branch,
                                                    const std::optional<std::string>& from);
  // Replaces the orphan list of `ns` with the branches followed in `repo` that memory still has
  // and git's `git_branches` lacks. Without a `git_branches` list (null: git's listing was
  // incomplete) the list stays as it was.
  void note_orphans(std::string_view ns, std::string_view repo, const support::json::Value& request);

  // --- the state view ---
  // The `status` action (with `repo`, the orphan check first).
  Reply status(const support::json::Value& request);
  // What autopilot has in flight or left behind for `ns`: open forks of its live sessions, every
  // "autopilot/" branch, the recorded orphans still in the store, and its journal. Reads only.
  support::json::Value status_of(std::string_view ns) const;

 private:
  Reply fork_action(const support::json::Value& request);
  Reply edit_action(const support::json::Value& request);
  Reply open_action(const support::json::Value& request);
  Reply settle_action(const support::json::Value& request);
  Reply cursor_action(const support::json::Value& request);
};

// Appends a note to the session's queue, under its state lock.
void queue_note(tools::dispatch::Session& session, support::json::Value note);

// The lesson a failed step leaves: "autopilot: `{action}` (rule: {rule}) failed", then the check
// command, the time limit or the exit code, and the last line of output, from the request's
// verdict members.
std::string lesson_line(const autopilot::OpenFork& fork, const support::json::Value& request);
// The first `shown` keys, each in backquotes, joined by ", ".
std::string conflict_list(const std::vector<std::string>& keys, std::size_t shown = 5);

// The names of the store's branch rows, in the rows' order.
std::vector<std::string> branch_names(std::vector<lorimet::core::view::BranchInfo> rows);
// The advice for an orphaned memory branch: why, and the commands that merge or discard it.
support::json::Value orphan_view(std::string_view branch);
// A branch name as one word of a POSIX shell: as it is when it holds only ASCII letters,
// digits, '.', '_', '-' and '/', else single-quoted ("'" as "'\''").
std::string shell_word(std::string_view text);

}  // namespace lorimet::autopilot_engine
