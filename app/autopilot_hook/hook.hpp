#pragma once
// The hook runner: what `lorimet autopilot hook --client <id>` does with one client tool event
// (a JSON object on standard input). Before a risky shell command it asks the daemon to fork
// memory; it reports each file edit so the daemon can fork before a wide sweep; after a shell
// command, and when the agent stops, it asks the daemon to settle what is open, judged by the
// project's check command or by the step's own outcome. All fork state lives in the daemon:
// a hook process handles one event and keeps nothing. It never prints and never fails the
// client's step; without a running daemon it does nothing at all.
//
// Requests go to the daemon's POST /autopilot one after another, each allowed 3 seconds in
// all (connecting, sending, the whole answer); only status 200 with a JSON body counts as a
// reply. Every body starts with `action`, `client`, `namespace` and `tool_use_id` (null when
// the event has none, and always at `Stop`), then the action's own members.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/autopilot/config/config.hpp"
#include "support/json.hpp"

namespace lorimet::autopilot_hook {

inline constexpr std::chrono::milliseconds kPostLimit{3000};

// What the run uses of a client hook event. A member of another type than expected counts as
// absent; other members are ignored.
struct Input {
  std::string event;                       // hook_event_name
  std::optional<std::string> cwd;          // cwd
  std::optional<std::string> tool;         // tool_name
  std::optional<std::string> tool_use_id;  // tool_use_id
  std::optional<std::string> command;      // tool_input.command
  std::optional<std::string> file;         // tool_input.file_path, else tool_input.notebook_path
  std::optional<std::string> error;        // error
  // tool_response's stdout and stderr (a line feed between when both are non-empty); absent
  // when tool_response is absent or not an object.
  std::optional<std::string> output;
  std::optional<std::int64_t> exit_code;  // tool_response.exit_code, a signed 64-bit integer

  // None when the text is not a JSON object with a text `hook_event_name`.
  static std::optional<Input> parse(std::string_view text);
  bool operator==(const Input&) const = default;
};

// How a step ended, as a settle request carries it.
struct Verdict {
  std::string outcome;  // "passed", "failed" or "none"
  std::optional<std::string> check;
  std::optional<std::int64_t> exit_code;
  bool timed_out = false;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::string> last_line;

  // Runs the project's check command (`/bin/sh -c` in `root`, its time limit clamped to
  // 1..3600 s): "passed" when it exited 0 in time, else "failed". None without a check command.
  static std::optional<Verdict> by_check(const std::filesystem::path& root,
                                         const autopilot::config::Config& settings);
  // Judges a shell command by what the event says of it: a reported failure, the trailing
  // `exit: N` line of the client's shell wrapper, then the exit code; "passed" when nothing
  // says otherwise.
  static Verdict by_outcome(const Input& input);
  // Outcome "none", nothing else: a `Stop` without a check command.
  static Verdict none();

  // Adds outcome, check, exit_code, timed_out, timeout_seconds and last_line to `body` in that
  // order (absent values as null); a member already there is replaced in place.
  void fields(support::json::Value& body) const;
  bool operator==(const Verdict&) const = default;
};

// The exit code a failure text starts with: its first line, trimmed, reads "Exit code " and a
// decimal signed 64-bit integer (one optional sign).
std::optional<std::int64_t> exit_code_of(std::string_view failure);
// The code of a last non-blank line "exit:" followed by a decimal integer, which a client's
// shell wrapper prints after the command.
std::optional<std::int64_t> wrapped_exit_of(std::string_view output);
// The last line that is not blank, trimmed (lines end at "\n"; a "\r" before it is dropped).
std::optional<std::string> last_line(std::string_view text);
// The key of an edited file: its path below the repository root when the root's components
// lead it (backslashes read as slashes), else the file's whole text.
std::string file_key(const std::filesystem::path& root, std::string_view file);

// Handles one event for the client `client` (its registry id, passed on unchanged) and gives a
// short outcome text, for tests and diagnosis only ("not risky", "forked [\"autopilot/main/1\"]",
// "the daemon could not be told", ...). The daemon told is that of the directory `data_dir`
// (--data-dir) names, else of the one in force here. Never throws.
std::string run(std::string_view client, std::string_view input,
                const std::optional<std::filesystem::path>& data_dir = std::nullopt);

}  // namespace lorimet::autopilot_hook
