#pragma once
// Writing this system's server entry, `lorimet`, into a client's own configuration file
// (JSON, JSONC or TOML) so that every byte outside the entry stays as the file had it: plan the
// change as a value, show it, apply it with a backup; and read back which program a file
// registers.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "app/launch/launch.hpp"
#include "app/registry/records.hpp"
#include "app/clients/writer/writer.hpp"
#include "support/json.hpp"

namespace lorimet::clients::edit {

// The name of this system's server entry in every client's configuration file.
inline constexpr std::string_view kName = "lorimet";

// Add: no entry yet. Update: an entry that differs is rewritten. SwitchOn: the entry starts
// this installation but is switched off, and only what switches it off changes. Unchanged:
// nothing to write.
enum class Change { Add, Update, SwitchOn, Unchanged };

// A member by which a person or a client switches an entry off without removing it, with the
// value that means off: `"disabled": true` and `"enabled": false` (the same keys in TOML). Such
// an entry is not taken as registered; the edit gives the member its other value, and an
// Update does the same for the members it keeps.
struct OffSwitch {
  std::string_view key;
  bool off;
};
inline constexpr OffSwitch kOffSwitches[] = {{"disabled", true}, {"enabled", false}};
// Whether the member `key` of an entry, holding `value`, switches the entry off.
bool off_switch(std::string_view key, const support::json::Value& value);

// A planned change to one configuration file.
struct Edit {
  std::filesystem::path path;
  std::string old_text;  // empty when there is no file
  std::string new_text;
  bool created = false;  // there was no file (so no backup)
  Change change = Change::Add;

  // Removed old lines ("      - {}\n") then added new lines ("      + {}\n") between the equal
  // leading and trailing lines; "      (no change)\n" when none differ.
  std::string diff() const;
};

// A planned text.
struct Planned {
  std::string text;
  Change change = Change::Add;
};

// The server entry: `type` (the file's stdio_type, when it has one), then `command` and `args`
// (or, in the array style, one `command` list), then the file's `extra` keys in key order.
support::json::Value entry_value(const registry::ClientFile& file, const launch::Launch& launch);

// Plans the entry into the file at `path` (read through writer::read); writes nothing. Fails
// with "cannot read {}: {}" or the text planners' messages. A byte-order mark at the start of a
// JSON file is read past and kept.
[[nodiscard]]
std::expected<Edit, std::string> plan(const registry::ClientFile& file, const std::filesystem::path& path,
                                      const launch::Launch& launch);
// The planners on a text. A file without content is built afresh. Before any splice the whole
// file is checked: every value well formed, nesting bounded, and no key the edit goes through
// (the server_map keys, `lorimet`) given twice in its object.
[[nodiscard]]
std::expected<Planned, std::string> edit_json(std::string_view text, const registry::ClientFile& file,
                                              const launch::Launch& launch);
[[nodiscard]]
std::expected<Planned, std::string> edit_toml(std::string_view text, const registry::ClientFile& file,
                                              const launch::Launch& launch);

// Writes a planned edit through writer::write_telling_unsynced (backup of an existing file, then
// the new text); nothing for Unchanged. The backup's path when one was written, and why the new
// text may not survive a power cut when its folder could not be synced.
[[nodiscard]]
std::expected<writer::Written, std::string> apply(const Edit& edit);

// The program the file registers under `lorimet`: its `command` string, or the first string of
// a `command` list. None on any problem.
std::optional<std::string> registered_command(const registry::ClientFile& file,
                                              const std::filesystem::path& path);

// TOML and JSON values. A TOML float that is not finite becomes null, a date or time its TOML
// text; JSON null cannot be written as TOML ("null cannot be written as TOML"), an integer
// beyond the signed 64-bit range becomes a float, an object an inline table.
support::json::Value toml_to_json(const toml::node& node);
[[nodiscard]]
std::expected<std::unique_ptr<toml::node>, std::string> json_to_toml(
    const support::json::Value& value);

}  // namespace lorimet::clients::edit
