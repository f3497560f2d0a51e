#pragma once
// The fixed table of the sixteen memory tools that agents see.
//
// The titles, descriptions and property texts are standing instructions to agents and part of
// the external contract; they all live in table.cpp so they can be read side by side. The table
// is built once per process and every call hands out copies the caller owns.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace lorimet::tools {

// The sixteen tool names in table order. The table (table.cpp) can name no other tool, and the
// handler table (handlers.cpp) must give each of these exactly one handler: a tool missing from
// it does not build.
inline constexpr std::array<std::string_view, 16> kNames = {
    "lorimet_put", "lorimet_get", "lorimet_delete", "lorimet_list", "lorimet_search",
    "lorimet_fork", "lorimet_checkout", "lorimet_merge", "lorimet_discard", "lorimet_branches",
    "lorimet_log", "lorimet_at", "lorimet_resume", "lorimet_task", "lorimet_handoff",
    "lorimet_diff"};

// Whether `name` is one of kNames; usable where a constant is needed.
constexpr bool is_tool(std::string_view name) {
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

struct ToolDef {
  std::string_view name;      // unique in the table, e.g. "lorimet_put"
  std::string_view title;     // short title for people, e.g. "Store a memory"
  std::string description;    // full description shown to the model
  support::json::Value input_schema;  // JSON Schema of the arguments (schema::object)
};

// The sixteen definitions in table order, "lorimet_put" first and "lorimet_diff" last.
std::vector<ToolDef> all();

// The definition whose name equals `name` byte for byte (no case folding, no trimming).
std::optional<ToolDef> find(std::string_view name);

// The sixteen names in table order (kNames).
std::vector<std::string_view> names();

// Whether a call of the tool `name` only reads what the store holds in memory, takes nothing
// but short locks and does a small, bounded amount of work (one key's entry): "lorimet_get".
// Such a call can be answered on the thread that received it, where a trip to a thread for
// blocking work would cost more than the call itself.
bool reads_memory_only(std::string_view name);

// Whether a call of the tool `name` writes nothing, whatever its arguments: made twice, it
// changes nothing the first did not. "lorimet_get", "lorimet_list", "lorimet_search",
// "lorimet_branches", "lorimet_log", "lorimet_at", "lorimet_diff".
bool writes_nothing(std::string_view name);

}  // namespace lorimet::tools
