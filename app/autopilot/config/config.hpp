#pragma once
// The autopilot project file, lorimet-autopilot.toml at a repository's root: its presence
// switches autopilot on for the repository, its keys switch single features off again and set
// the check command, its time limit, the edit-sweep threshold and the project's own rules.
// This is the one place that knows the file. `read` reads one file; `template_` and
// `set_enabled` work on text only and leave every file access to their callers. Nothing here
// keeps state, prints or throws: every failure is a returned value.
//
//   key             place     kind                 missing    resolved
//   enabled         top       boolean              true       as written
//   git_branch      [follow]  boolean              true       as written
//   before_risky    [fork]    boolean              true       as written
//   check           [fork]    string               no check   trimmed; empty is no check;
//                                                             over 1000 characters or a line
//                                                             feed makes the file unusable
//   timeout_seconds [fork]    integer >= 0         300        clamped to 1..3600
//   max_files       [fork]    integer >= 0         5          0 becomes 1
//   extra_rules     [fork]    array of strings     empty      as written
//   ignore_rules    [fork]    array of strings     empty      as written
//
// Any other key, at any of the three places, makes the whole file unusable.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lorimet::autopilot::config {

inline constexpr std::string_view kFileName = "lorimet-autopilot.toml";
inline constexpr std::size_t kMaxCheckChars = 1000;
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 300;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 3600;
inline constexpr std::uint64_t kDefaultMaxFiles = 5;
// A project file larger than this is refused unread (hooks and the proxy read it per event).
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 20;

// The file as decoded, before defaults and limits.
struct Follow {
  std::optional<bool> git_branch;
  bool operator==(const Follow&) const = default;
};
struct Fork {
  std::optional<bool> before_risky;
  std::optional<std::string> check;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::uint64_t> max_files;
  std::vector<std::string> extra_rules;
  std::vector<std::string> ignore_rules;
  bool operator==(const Fork&) const = default;
};
struct FileShape {
  std::optional<bool> enabled;
  Follow follow;  // empty when [follow] is missing
  Fork fork;      // empty when [fork] is missing
  bool operator==(const FileShape&) const = default;
};

// Parses TOML text and decodes it as a FileShape, or gives the TOML reader's report (what is
// wrong, "at line L column C"). An unknown key reads "unknown field `x`, expected one of
// `enabled`, `follow`, `fork`" (the six keys in [fork], "expected `git_branch`" in [follow]);
// a wrong kind names what was expected ("struct Follow", "struct Fork", "a boolean", "u64", ...).
[[nodiscard]] std::expected<FileShape, std::string> decode(std::string_view text);

// The resolved settings of a usable file.
struct Config {
  std::filesystem::path path;  // the root joined with lorimet-autopilot.toml
  bool enabled = true;
  bool git_branch = true;
  bool before_risky = true;
  std::optional<std::string> check;  // trimmed, not empty, one line, at most 1000 characters
  std::uint64_t timeout_seconds = kDefaultTimeoutSeconds;  // 1..3600
  std::uint64_t max_files = kDefaultMaxFiles;              // at least 1
  std::vector<std::string> extra_rules;                    // in file order
  std::vector<std::string> ignore_rules;
  bool operator==(const Config&) const = default;
};

// What reading a repository's project file found.
struct Absent {
  bool operator==(const Absent&) const = default;
};
struct Unusable {
  std::string message;  // names the file and what is wrong
  bool operator==(const Unusable&) const = default;
};
using Read = std::variant<Absent, Unusable, Config>;

// Reads `root`/lorimet-autopilot.toml afresh (nothing is cached). Absent when nothing is there.
// Unusable with one of:
//   "{path} cannot be read: {why}"  (a system error such as "Is a directory (os error 21)",
//                                    "not a regular file" for a fifo or device, which is
//                                    never opened for reading, "the file is over 1 MiB", or
//                                    "stream did not contain valid UTF-8")
//   "{path} is not a usable autopilot file: {decode's report}"
//   "{path}: the check command is over 1000 characters"
//   "{path}: the check command must be one line"
// The hook runner, the stdio proxy, the status report and `autopilot check` call it.
Read read(const std::filesystem::path& root);
// The same rules applied to text already read from `path`, or about to be written there (the
// size limit included): what `read` will make of it.
Read resolve(const std::filesystem::path& path, std::string_view text);

// The whole text of a new project file (`init --project --autopilot`), every default written
// out with a comment. Without a check command, or with one `read` would refuse (a line feed or
// more than 1000 characters once trimmed), the check line is the commented example
// `# check = "cargo test"`; otherwise `check = ` and the command as the plainest TOML string
// that reads back unchanged. Never fails.
std::string template_(const std::optional<std::string>& check);

// `text` with its top-level `enabled` set to `on` (`autopilot on` and `autopilot off`): an
// existing value, whatever its kind, becomes `true`/`false` (the key, the comments above it and
// the spacing before `=` stay; the rest of the value's last line goes); a missing key is added
// after the last top-level key, or at the very start (after a byte order mark) when there is
// none. Every other byte stays, line endings included. Messages, for `on` only:
//   "the autopilot file is not valid TOML: {report}"
//   "the autopilot file sets `enabled` as a table; write `enabled = true` or `enabled = false`
//    at its top by hand" (an [enabled] table, dotted `enabled.x` keys)
// For `on` the result always parses and reads back `enabled` as true. `off` is never refused:
// in a file the reader refuses as well, a top-level `enabled` set to a plain word is switched
// in place, else `enabled = false` goes at the very start; such a file stays unusable (so off)
// until it is mended, and then reads back `enabled` as false. Callers write it back only when
// it differs from what they read.
[[nodiscard]] std::expected<std::string, std::string> set_enabled(std::string_view text, bool on);

}  // namespace lorimet::autopilot::config
