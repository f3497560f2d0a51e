#pragma once
// What every command of the runner asks before it does its work: which data directory, which
// project namespace and root; a daemon for the directory (started, with a progress line, when
// none serves); the store opened in this process; the project's plan file read and checked.
// Each returns its value or a failure message; only daemon_for prints (its progress line).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/board/plans/plan.hpp"
#include "app/cli/command.hpp"
#include "app/cli/options.hpp"
#include "app/exec/exec.hpp"
#include "app/launch/launch.hpp"
#include "app/persist/lock.hpp"
#include "app/persist/namespace.hpp"
#include "app/persist/store.hpp"
#include "app/style/style.hpp"
#include "app/tools/session.hpp"
#include "core/db.hpp"
#include "support/json.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

// The data directory for a command that talks to a daemon: --data-dir through the policy's
// pin, else the default choice.
[[nodiscard]]
std::expected<std::filesystem::path, std::string> data_dir(
    const std::optional<std::string>& given);

// What another program runs to start this system (launch::resolve), given --data-dir: with the
// option and the directory made absolute when the option chooses it, unchanged when the
// policy pins that very directory; the policy's refusal of another.
[[nodiscard]]
std::expected<launch::Launch, std::string> launch_for(const std::optional<std::string>& given);

// The namespace from --namespace, LORIMET_NAMESPACE (not UTF-8: unset) and the working
// directory, with its source.
[[nodiscard]]
std::expected<persist::namespace_::Resolved, std::string> session_namespace(
    const std::optional<std::string>& given);

// The namespace a request to the daemon carries: session_namespace with no explicit value, or
// none when the working directory cannot be read. A LORIMET_NAMESPACE that is not a usable
// namespace is refused with session_namespace's text rather than dropped, so a write never
// lands in the daemon's default namespace by accident.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> request_namespace();

// The working directory, or "cannot read the working directory: {}" with the system's reason.
[[nodiscard]] std::expected<std::filesystem::path, std::string> working_dir();

// The nearest repository root at or above the working directory, else the working directory
// (the empty path when it cannot be read).
std::filesystem::path project_root();

// The execution context of a command run in this process: the session namespace ("default"
// when it cannot be found), a fresh in-memory shared state, the project root, no writer.
exec::Context local_context();

// Puts a session made in this process on `branch` (--branch) as `lorimet_checkout` does, before
// it runs anything: the store's "no such branch" text when there is none.
[[nodiscard]] std::expected<void, std::string> start_on(tools::dispatch::Session& session,
                                                        const std::string& branch);

// The daemon options of `mcp`, `serve` and `crash-writer`: the subcommand's own, with
// `ephemeral` and `data_dir` always the global options' whatever the subcommand carried.
cli::PersistArgs merged_persist(const cli::GlobalArgs& globals, cli::PersistArgs persist);

struct OpenedStore {
  lorimet::core::db::Db db;
  std::shared_ptr<persist::Store> store;  // none for an in-memory store
  std::string description;                // "data directory …; recovered …"
  std::optional<std::string> privacy;     // the directory was open to other users: what was done
};
[[nodiscard]] std::expected<OpenedStore, std::string> open_database(const cli::PersistArgs& args);

// The endpoint of a daemon serving `dir`, started (with its progress line on standard error)
// when none does. An owner that has not published its port yet is waited for. With `refused`,
// the daemon that turned a request away unrun: one other than it, within the bounded wait of
// daemon::client::ensure_instead_of.
[[nodiscard]]
std::expected<persist::lock::Endpoint, std::string> daemon_for(
    const std::filesystem::path& dir, style::ColorChoice choice,
    const std::optional<persist::lock::Endpoint>& refused = std::nullopt);

// The project's plan file read and checked.
struct ReadPlan {
  std::vector<board::plans::PlanTask> tasks;
  std::string shown;                    // the relative path, else the full path
  std::optional<std::string> relative;  // below the project root, "/"-joined
};
// The plan file's location: `file` joined to the working directory, else lorimet-plan.toml at
// the project root.
std::filesystem::path locate_plan(const std::optional<std::filesystem::path>& file);
[[nodiscard]]
std::expected<ReadPlan, std::string> read_plan(const std::optional<std::filesystem::path>& file,
                                               const std::optional<std::string>& allow_secret);

// A `plan write` gets the plan file of this working directory: its tasks replace any the
// command carried and `plan_file` becomes the path below the project root (none outside it).
// Every other command passes unchanged; on failure the command is left as it was.
[[nodiscard]] std::expected<void, std::string> prepare_here(cli::Command& command);

// "cannot write output: {}"
std::string io_err(const std::string& error_text);

// Writes `text` whole to standard output; on failure, io_err's message.
[[nodiscard]]
std::expected<void, std::string> print(support::stdout_lock::Locked& out, std::string_view text);
// The value on one compact line, for a program.
[[nodiscard]]
std::expected<void, std::string> print_json(support::stdout_lock::Locked& out,
                                            const support::json::Value& value);

// A path as text: its bytes read as UTF-8, each invalid sequence replaced.
std::string shown(const std::filesystem::path& p);

// The path with `.` and `..` worked out by name alone; never above the root.
std::filesystem::path lexical(const std::filesystem::path& p);

}  // namespace lorimet::run
