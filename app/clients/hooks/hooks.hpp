#pragma once
// Autopilot's hook groups in a client's hook settings file (the "claude-code" dialect): put in,
// taken out, and looked for. The file is the person's own JSON with comments, so every change is
// a splice found by the scanner (app/clients/edit/scanner.hpp): only groups recognisably ours
// are replaced or removed, and every other byte stays.
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clients/edit/scanner.hpp"
#include "app/launch/launch.hpp"
#include "app/clients/project_file.hpp"
#include "support/json.hpp"

namespace lorimet::clients::hooks {

// One client event the hook runner listens to.
struct Row {
  std::string_view event;
  std::optional<std::string_view> matcher;  // a pattern over tool names
  bool async;                               // runs without holding the agent
};

inline constexpr std::array<Row, 4> kTable{{
    {"PreToolUse", "Bash|PowerShell|Edit|Write|MultiEdit|NotebookEdit", false},
    {"PostToolUse", "Bash|PowerShell", true},
    {"PostToolUseFailure", "Bash|PowerShell", true},
    {"Stop", std::nullopt, true},
}};

// Whether the groups are there: in all four events, in some, in none (or the file unreadable).
enum class State { Installed, Partial, NotInstalled };

// One group: "matcher" (when the row has one) and "hooks" holding one command hook that runs
// the launch program with its arguments, then `autopilot hook --client {client_id}`, with
// "timeout" 5 or, for an asynchronous row, "async" true.
support::json::Value group_value(const Row& row, const launch::Launch& launch,
                                 std::string_view client_id);
// The whole "hooks" object a fresh installation writes: each event with its one group.
support::json::Value hooks_value(const launch::Launch& launch, std::string_view client_id);
// A group is ours when every one of its hooks (at least one) runs `... autopilot hook ...`:
// "args" holds "autopilot" immediately followed by "hook". Program, client id, matcher and
// the other keys play no part.
bool group_is_ours(const support::json::Value& group);

// The file's top-level object, scanned strictly: "this file's top level is not a JSON object",
// "this file has text after its top-level object", or a scanner message.
[[nodiscard]] std::expected<edit::Object, std::string> root_object(std::string_view text);

// A scanned list: element spans, a trailing comma after the last element, and its brackets.
struct List {
  std::vector<edit::Span> elements;
  std::optional<std::size_t> trailing_comma;
  std::size_t open = 0;
  std::size_t close = 0;
};
// The list that begins at `at`: "expected a list", "an unclosed list", "expected `,` or `]` in a
// list", or a scanner message.
[[nodiscard]] std::expected<List, std::string> array_at(std::string_view text, std::size_t at);
// A span as a JSON value (comments and trailing commas dropped); none when it does not read.
std::optional<support::json::Value> parsed(std::string_view span);

// `key` with `value` spliced in as the object's last member (the configuration editor's splice).
using edit::insert_member;
// The member at `index` cut out of the object (an only member leaves "{}").
std::string remove_member(std::string_view text, const edit::Object& object, std::size_t index);

struct Edited {
  clients::project::Action change;
  std::string text;
};
// Installs (put_in) or removes (take_out) our groups in a settings text. Pure. Before any splice
// the whole text is checked: every value well formed, nesting bounded, and neither "hooks" at
// the top nor any event inside it given twice ("... a second `{}` at byte {}").
[[nodiscard]]
std::expected<Edited, std::string> put_in(std::string_view text, const launch::Launch& launch,
                                          std::string_view client_id);
[[nodiscard]] std::expected<Edited, std::string> take_out(std::string_view text);
[[nodiscard]]
std::expected<Edited, std::string> edit(std::string_view text, const launch::Launch& launch,
                                        std::string_view client_id, bool remove);

// The plan for the settings file `project_local` below `root`, read through writer::read.
// Errors begin with `project_local`: "cannot read {}: {}", "{} is not UTF-8 text, so Lorimet
// will not edit it", "{}: {}" (an edit's message).
[[nodiscard]]
std::expected<clients::project::FilePlan, std::string> plan(const std::filesystem::path& root,
                                                         std::string_view project_local,
                                                         std::string_view display,
                                                         const launch::Launch& launch,
                                                         std::string_view client_id, bool remove);

// Which of the four events hold a group of ours in the file at `path`. Never fails.
State installed(const std::filesystem::path& path);

}  // namespace lorimet::clients::hooks
