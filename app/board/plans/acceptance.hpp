#pragma once
// Acceptance commands: a task's shell command that must exit 0 in the project before the task
// counts as done. Task records live in shared memory that any agent can write, so a command
// runs only when the repository's own plan file holds the same command for the same task.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"
#include "support/json_read.hpp"
#include "support/process.hpp"

namespace lorimet::board::plans {

// The plan file read when a task names none, relative to the project root.
inline constexpr std::string_view kDefaultPlanFile = "lorimet-plan.toml";
inline constexpr std::chrono::seconds kDefaultTimeout{600};
inline constexpr std::chrono::seconds kMinTimeout{1};
inline constexpr std::chrono::seconds kMaxTimeout{3600};
// Bytes of output kept: the end of standard output followed by standard error.
inline constexpr std::size_t kOutputBytes = 4096;
// After the command's shell exits, how long a process it left behind may hold its output
// open before the process group is stopped.
inline constexpr std::chrono::seconds kExitGrace{2};

// The outcome of one run.
struct Acceptance {
  std::string command;              // as run (trimmed)
  std::optional<std::int32_t> exit_code;  // when the process exited by itself
  bool timed_out = false;
  std::uint64_t seconds = 0;        // whole seconds from the start to the assembled result
  std::string output;               // tail of stdout then stderr, plus the timeout note

  bool operator==(const Acceptance&) const = default;
};

// {"command","exit_code" (null when absent),"timed_out","seconds","output"}, in that order.
support::json::Value to_json(const Acceptance& a);
// An object (missing "exit_code" absent, "timed_out" false, "seconds" 0, "output" empty;
// other keys ignored) or an array by position with two to five elements.
[[nodiscard]] std::expected<Acceptance, std::string> acceptance_from_json(std::string_view text);
[[nodiscard]]
std::expected<Acceptance, std::string> acceptance_from_value(const support::json::Value& v);
// The same reading at a shared reader's position (for records that carry an Acceptance).
[[nodiscard]]
support::json_read::Status read_acceptance(support::json_read::Reader& r, Acceptance& out);

// What a task record asks to run before it is done.
struct DoneCommand {
  std::string command;                   // the trimmed "accept"
  std::optional<std::string> plan_file;  // the record's "plan_file"
  std::chrono::seconds timeout{kDefaultTimeout};
};
// nullopt when the record is not an object or has no usable "accept".
std::optional<DoneCommand> done_command(const support::json::Value& record);

// Succeeds when the project's plan file (`plan_file`, else lorimet-plan.toml) gives task `id`
// exactly `command`; otherwise the refusal message. The file is read afresh each time, only
// beneath `root`, and only when it is a regular file.
[[nodiscard]]
std::expected<void, std::string> trusted(const std::filesystem::path& root,
                                         const std::optional<std::string>& plan_file,
                                         std::string_view id, std::string_view command);

// Runs `/bin/sh -c command` in `root` under the timeout, in its own process group, stdin from
// /dev/null. Never fails: a start failure is reported in `output`. Blocks until the result is
// assembled: at most the timeout plus kExitGrace, or the command's own time plus kExitGrace
// when something it started keeps its output open. A `stopper` that stops kills the command's
// process group at once (the outcome then has no exit code).
Acceptance run(const std::filesystem::path& root, std::string_view command,
               std::chrono::seconds timeout,
               std::shared_ptr<support::process::Stopper> stopper = nullptr);

// The outcomes of preparing a done: nothing to run, a refusal (nothing ran), or the run.
struct NothingToRun {
  bool operator==(const NothingToRun&) const = default;
};
struct Refusal {
  std::string message;
  bool operator==(const Refusal&) const = default;
};
using Prepared = std::variant<NothingToRun, Refusal, Acceptance>;

// For a task about to be marked done: its acceptance command, when it has one, checked by the
// trust rule and then run. `record` is the task object as stored, or null.
Prepared prepare_done(const std::filesystem::path& root, std::string_view id,
                      const support::json::Value& record,
                      std::shared_ptr<support::process::Stopper> stopper = nullptr);

}  // namespace lorimet::board::plans
