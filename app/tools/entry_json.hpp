#pragma once
// The small JSON helpers that show stored entries, facts, a task's state and a result's own
// size in one shared way across the tool results (data tools, handoff notes, briefings,
// since-last reports).
#include <optional>
#include <string>
#include <string_view>

#include "app/upkeep/restate.hpp"
#include "app/upkeep/sidecar.hpp"
#include "core/entry.hpp"
#include "support/json.hpp"

namespace lorimet::tools::handoff {

// Longest text `clip` leaves alone, in characters.
inline constexpr std::size_t kClipChars = 300;

// The text unchanged when it has at most 300 characters; otherwise its first 299 characters
// and "…" (300 in all), and `clipped` is set. `clipped` is never set back to false, so one flag
// passed through all the clips of a result tells whether anything was shortened.
std::string clip(std::string_view text, bool& clipped);

// {"key": key, "value": the value as text, clipped, "by": the writer or null}
support::json::Value item_json(std::string_view key, const lorimet::core::entry::Entry& entry,
                               bool& clipped);

// When the entry is a fact and `value` an object, sets "sources" (the source list) and
// "recorded" (the hashes recorded for this version of the fact, or null when none were).
// Anything else changes nothing.
void with_fact_fields(support::json::Value& value, std::string_view key,
                      const lorimet::core::entry::Entry& entry, const upkeep::sidecar::Sidecar& sidecar);

// Brings a result's statement of its own size up to date (defined below the tools, because the
// facts check rewrites briefings too).
using upkeep::restate_size;

// What a task entry says about its task.
struct TaskState {
  std::string status;                  // "open" unless the entry says otherwise
  std::optional<std::string> holder;
  std::optional<std::string> done_by;
  std::string title;                   // the value as text when the entry names none

  bool operator==(const TaskState&) const = default;
};

// Reads the entry leniently: a value that is not a JSON object (or nests too deep to read) is an
// open task titled by its text.
TaskState task_state(const lorimet::core::entry::Entry& entry);

}  // namespace lorimet::tools::handoff
