#pragma once
// Registering this system's MCP server ("lorimet", run as the launch command followed by `mcp`)
// with the MCP clients of this machine: which clients are meant, whether each is installed,
// what to do for each (a plan), and doing it. Planning only reads; `apply` is the one step that
// runs a client's command or writes its configuration file.
//
//   auto plans = clients::init::plan(Scope::User, names, std::nullopt, launch::resolve());
//   for (const clients::init::ClientPlan& p : *plans) if (clients::init::changes(p.action)) clients::init::apply(p);
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/clients/edit/config.hpp"
#include "app/launch/launch.hpp"
#include "app/clients/registration.hpp"
#include "app/registry/records.hpp"

namespace lorimet::clients::init {

using registry::Client;
using registry::Scope;

// Run the client's own add command.
struct Run {
  std::string binary;             // the registry's name for it
  std::filesystem::path program;  // where PATH has it
  std::vector<std::string> args;  // the expanded `add` template
};
// The client has an entry that starts another copy and a `remove` command: remove, then add.
struct Replace {
  std::string binary;
  std::filesystem::path program;
  std::vector<std::string> remove_args;
  std::vector<std::string> add_args;
  std::optional<std::string> previous;  // what the old entry points at, when that is known
};
// Write the client's configuration file.
struct Edit {
  clients::edit::Edit edit;
};
// Nothing to do: the entry is there and starts this installation.
struct Registered {
  clients::Checked checked;  // how that was learnt
};
// The entry starts another copy and the client has no `remove` command: the person removes it.
struct Manual {
  std::string message;
  std::optional<std::string> previous;
};
struct NotInstalled {};
// Nothing can be done, for this reason.
struct Skip {
  std::string reason;
};
using Action = std::variant<Run, Replace, Edit, Registered, Manual, NotInstalled, Skip>;

// Whether carrying the action out changes anything (Run, Replace and Edit).
bool changes(const Action& action);

// What `init` does for one client.
struct ClientPlan {
  std::string id;
  std::string display;
  std::optional<std::string> note;  // why the plan took a detour
  Action action;
  // The scope the step registers in: for a file edit the scope of the file written (a user-scope
  // request may become project), otherwise the one asked for.
  Scope scope = Scope::User;
};

// The clients meant by `names` (`--client` values): the registry is decoded afresh, so a
// malformed registry is reported ("the compiled-in client registry is malformed: {}"). No names:
// every client. Otherwise the first name that is no client's id fails with "no client named
// `{}`; known clients: {}" (every id, joined by ", "); the rest are kept in registry order, each
// once, whatever the order or repetition of the names.
[[nodiscard]]
std::expected<std::vector<Client>, std::string> select(const std::vector<std::string>& names);

// Whether `client` counts as installed on this machine for `home`. True as soon as one holds, in
// this order:
// 1. it has a command (`[client.cli]`) whose program is on PATH (`launch::which`);
// 2. it has a configuration file (`[client.file]`) and something, file or directory, exists at
//    its user-scope path (`ClientFile::path_here` with `home`; links followed);
// 3. the same for its project-scope path, which is relative and so looked up from the working
//    directory;
// 4. one of its detection directories, expanded for `home`, is a directory (links followed): a
//    file of that name does not count.
// Reads the file system and PATH only; never fails.
bool is_installed(const Client& client, std::string_view home);

// The plan for each client of `select(names)`, in registry order, with the same scope, home
// (`registry::home_dir()` when none is given; it may still be unknown) and launch command.
// Fails only as `select` does.
[[nodiscard]]
std::expected<std::vector<ClientPlan>, std::string> plan(Scope scope,
                                                         const std::vector<std::string>& names,
                                                         std::optional<std::string> home,
                                                         const launch::Launch& launch);

// The plan for one client. Never fails: every problem becomes a Skip reason or a note. May run
// the client's status command (clients::registration). Paths of project-scope files are made
// absolute against the working directory (the edit's path, a Registered file path); such a file
// that is a link leading outside the working directory is skipped.
ClientPlan plan_one(const Client& client, Scope scope, const std::optional<std::string>& home,
                    const launch::Launch& launch);

// How long one add or remove command may run before its process group is killed.
inline constexpr std::chrono::seconds kCommandLimit{60};

// What carrying a plan out left behind.
struct Applied {
  std::optional<std::string> backup;  // the path of the config file's backup, when one was made
  // Set when the config file was written but its folder could not be synced afterwards: "{path}
  // was written, but " writer::kUnsynced "{why}". The client has the new entry; a power cut may
  // take it away again.
  std::optional<std::string> unsynced;
};

// Carries a plan out. Registered, Manual, NotInstalled and Skip do nothing. Edit writes the file
// through the writer (parent folders, a backup of an existing file, a check that the file is
// still what was planned from); its backup's path is returned. Run and Replace run the client's
// program (empty standard input, output captured, at most `limit` each) while the line
// "registering Lorimet with {display}" is drawn when a person watches a terminal. Errors:
//   "cannot run `{binary}` ({program}): {why}"     Run could not start its program
//   "`{binary} {args}` failed: {detail}"           a non-zero exit; Run's detail is the error
//                                                  output trimmed, or the standard output when
//                                                  there is none; Replace's the error output
//   "`{binary} {args}` failed: it did not finish within 60 seconds and was stopped"
//   "`{binary} {args}` could not be run: {why}"    Replace could not start its add command
// Replace runs the remove command first and goes on to add whatever its outcome (a remove that
// runs out of time counts as a failed one); when the remove succeeded and the add then fails,
// the error ends "; the old registration was removed first, so run `lorimet init --client {id}`
// again once this is fixed".
[[nodiscard]]
std::expected<Applied, std::string> apply(const ClientPlan& plan,
                                          std::chrono::milliseconds limit = kCommandLimit);

}  // namespace lorimet::clients::init
