#pragma once
// The entries the system keeps for coordination rather than as agents' memory: the board's
// tasks (a task's claims and its status are fields of its entry; plans reach the board as
// tasks) and handoff notes. A memory budget neither counts nor evicts them: it bounds the
// memory agents store. Autopilot keeps its records and state in the sidecar, outside the store.
#include <string_view>

namespace lorimet::tools {

// True for a key under a valid namespace's task prefix (board::task_key) or handoff prefix
// (handoff::note_prefix): `{namespace}:task:...` or `{namespace}:handoff:...`.
bool coordination_key(std::string_view key);

}  // namespace lorimet::tools
