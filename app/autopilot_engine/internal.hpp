#pragma once
// What the engine's actions share: addressing the sessions of a request, the engine's outputs
// (events, journal entries, notes), the orphan check, and the texts several actions build. The
// engine's own files and its tests include this; callers use engine.hpp.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/autopilot/session_state.hpp"
#include "app/autopilot_engine/engine.hpp"
#include "app/tools/session.hpp"
#include "core/view.hpp"

namespace lorimet::autopilot_engine {

using SessionPtr = std::shared_ptr<tools::dispatch::Session>;
using upkeep::sidecar::JournalEntry;

// The sessions a request is about: the live sessions of one client in one namespace.
struct Addressed {
  std::string client;
  std::string namespace_;
  std::vector<SessionPtr> sessions;
};

// Checks `client`, then `namespace` (required texts) and lists their live sessions.
[[nodiscard]]
std::expected<Addressed, Failure> sessions_of(tools::Shared& shared, const support::json::Value& request);

// --- what the engine tells the world ---
// Publishes an operation event of the writer "lorimet-autopilot" in `ns`.
void event(const Engine& engine, std::string_view ns, std::string_view operation,
           std::optional<std::string> branch, std::optional<std::string> detail, bool ok);
// Hands a finished event to the bus, or drops it without one.
void publish(const Engine& engine, events::Event event);
// Appends an entry to the journal of `ns`: time now, numbered by the sidecar.
void journal(const Engine& engine, std::string_view ns, std::string_view kind, std::string branch,
             std::string detail);
// Appends a note to the session's queue, under its state lock.
void queue_note(tools::dispatch::Session& session, support::json::Value note);

// Replaces the orphan list of `ns` with the branches followed in `repo` that memory still has
// and git's `git_branches` lacks. Without a `git_branches` list (null: git's listing was
// incomplete) the list stays as it was.
void note_orphans(Engine& engine, std::string_view ns, std::string_view repo,
                  const support::json::Value& request);

// The lesson a failed step leaves: "autopilot: `{action}` (rule: {rule}) failed", then the check
// command, the time limit or the exit code, and the last line of output, from the request's
// verdict members.
std::string lesson_line(const autopilot::OpenFork& fork, const support::json::Value& request);
// The first `shown` keys, each in backquotes, joined by ", ".
std::string conflict_list(const std::vector<std::string>& keys, std::size_t shown = 5);

// The names of the store's branch rows, in the rows' order.
std::vector<std::string> branch_names(std::vector<lorimet::core::view::BranchInfo> rows);
// The advice for an orphaned memory branch: why, and the commands that settle it. One not
// `merged` yet is merged into main and then discarded, or given up with a lesson; one whose
// head main already holds is discarded alone. `merged` says which.
support::json::Value orphan_view(std::string_view branch, bool merged = false);
// Whether main's history holds the head of `branch` (main's own head included); false when
// either is missing or the answer lies in history folded away.
bool merged_into_main(const lorimet::core::db::Db& db, std::string_view branch);
// A branch name as one word of a POSIX shell: as it is when it holds only ASCII letters,
// digits, '.', '_', '-' and '/', else single-quoted ("'" as "'\''").
std::string shell_word(std::string_view text);

}  // namespace lorimet::autopilot_engine
