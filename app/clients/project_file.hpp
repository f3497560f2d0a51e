#pragma once
// One file that `lorimet init --project` writes or takes its part out of: an instruction file
// or a client's hook settings. Planned as a plain value, shown (a dry run), then written through
// writer::write without a backup. `init` ranks above this library and its hook plans are made
// here, so the value lives here under init's name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorimet::clients::project {

// What the plan does to the file, in the order the report lists them.
enum class Action { Create, AddBlock, UpdateBlock, UpToDate, RemoveBlock, NoBlock };

// The word a dry run shows: "create", "add block", "update block", "up to date", "remove block",
// "no block".
std::string_view planned_word(Action action);
// The word shown after writing: "created", "added block", "updated block", "up to date",
// "removed block", "no block".
std::string_view done_word(Action action);
// Whether the action writes the file (UpToDate and NoBlock leave it alone).
constexpr bool writes(Action action) {
  return action != Action::UpToDate && action != Action::NoBlock;
}

struct FilePlan {
  std::string file;                     // relative to the repository root, "/" between parts
  std::filesystem::path path;           // the root joined with each part of `file`
  std::vector<std::string> clients;     // the clients that read the file
  std::optional<std::string> old_text;  // none: there is no file
  std::string new_text;
  Action action = Action::UpToDate;

  // The change as a unified diff with three lines of context, old side "a/{file}" (or
  // "/dev/null" when there was no file), new side "b/{file}"; "" when nothing is written.
  std::string diff() const;

  bool operator==(const FilePlan&) const = default;
};

}  // namespace lorimet::clients::project
