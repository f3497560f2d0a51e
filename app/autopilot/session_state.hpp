#pragma once
// What autopilot keeps per tool session. The session holds it behind a mutex of its own and
// hands it out locked; autopilot reads and changes it under that lock.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace lorimet::autopilot {

// What made a fork: a risky shell command, or an edit sweep past the project's limit.
enum class ForkKind { Command, Edit };

// A fork autopilot made for a session and has not settled yet.
struct OpenFork {
  std::string fork;    // the fork's branch name
  std::string parent;  // the branch the session was on when the fork was made
  std::string rule;    // the risky-command rule that matched, or "edits"
  std::string action;  // the clipped command, or the edit sweep's description
  // The client's id of the protected tool use, when it sent one: `open` and `settle` requests
  // that name an id reach only the fork tied to it. Never shown.
  std::optional<std::string> tool_use_id;
  ForkKind kind = ForkKind::Command;

  // {"fork","parent","rule","action","kind"}, kind "command" or "edits".
  support::json::Value to_json() const;

  bool operator==(const OpenFork&) const = default;
};

struct SessionState {
  // Notes autopilot leaves for the client, in the order they were queued. The next successful
  // tool call whose result is an object takes them all into its "autopilot" member.
  std::vector<support::json::Value> notes;
  // The fork that protects the session's current risky step.
  std::optional<OpenFork> open;
  // The file keys edited since the last settle: the current edit sweep.
  std::set<std::string> edited;
  // Whether the client was already told that git's HEAD is detached.
  bool detached_noted = false;
};

}  // namespace lorimet::autopilot
