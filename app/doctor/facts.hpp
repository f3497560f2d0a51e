#pragma once
// What `lorimet doctor` reports, found afresh on every call from the place the command runs:
// the data directory a client started here would use and who holds it, the autopilot status of
// the surrounding repository, and one record per registry client. Gathering only reads, except
// that probing a free directory lock removes a stale endpoint file, and that a client's own
// status command runs (at most 15 seconds) when it is on PATH.
//
//   storage()          the data directory in force here, or --data-dir's, its holder and
//                      the copies of what opens cut off its log
//   await_policy_in_force(dir)  waits for a daemon that may run under a policy just changed
//   autopilot()        the status report of the repository around the working directory
//   gather(home, ...)  one ClientReport per registry client, in registry order
//   status_word(c)     the word the text reports show for a client
//   needs_registration(c)  whether the closing line asks the person to register it
//   unknown_here(c)    whether the closing line counts it as unknown
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/autopilot_status/report.hpp"
#include "app/launch/launch.hpp"
#include "app/clients/registration.hpp"
#include "app/persist/datadir.hpp"
#include "app/persist/lock.hpp"
#include "app/persist/wal.hpp"

namespace lorimet::doctor {

// Where memory would be kept. Either `dir` and `origin` are set, or `error` is.
struct Storage {
  std::optional<std::filesystem::path> dir;
  std::optional<persist::datadir::Source> origin;
  std::optional<std::string> error;  // why no directory could be chosen, whole
  // The holder's endpoint, when another process holds the directory lock and its endpoint
  // file reads.
  std::optional<persist::lock::Endpoint> owner;
  // What opens cut off the directory's log and set aside, while the copies are kept.
  std::vector<persist::wal::SetAside> set_aside;
};

// One registry client as the report sees it.
struct ClientReport {
  clients::Checked checked = clients::NotChecked{};
  clients::Registration registration = clients::NotRegistered{};
  std::string id;
  std::string display;
  std::string docs;
  std::string verified;
  std::optional<std::string> command;  // the client's program name; none without one
  bool command_on_path = false;        // only meaningful with a command
  std::optional<std::string> user_config;
  std::optional<std::string> project_config;  // relative, as the registry gives it
  std::optional<std::string> unverified;
  bool installed = false;
  // What stops `lorimet init` from writing the user settings file, to be fixed by hand first
  // (a link to nothing, a file that cannot be written); none when nothing does.
  std::optional<std::string> init_blocked;
};

// What stops a settings file at `path` from being written, said as what to fix: a link whose
// target is missing, or a file that cannot be written (its mode, an immutable flag, a read-only
// file system). None when it can be, or when it does not exist yet (init makes it).
std::optional<std::string> write_blocked(const std::filesystem::path& path);

// The data directory in force, given --data-dir (`requested`) or not, and who holds it.
Storage storage(const std::optional<std::filesystem::path>& requested = std::nullopt);

// How long after a change of a machine policy file a daemon started under the policy before it
// may still serve: it looks at the files once a second and stops once they changed.
inline constexpr std::chrono::milliseconds kPolicySettle{3000};

// The report shows this process's policy. When a policy file changed less than kPolicySettle
// ago, the daemon serving `dir` may still run under the policy from before the change: this
// waits until it no longer serves as it did (it stops, and the next call starts one under the
// policy as it is), at most until kPolicySettle after the change, so the report never shows a
// policy the daemon there does not enforce.
void await_policy_in_force(const std::filesystem::path& dir);

// None outside a repository, or when the working directory cannot be read. The daemon asked
// is that of the directory --data-dir names (`requested`), when given.
std::optional<autopilot_status::Report> autopilot(
    const std::optional<std::filesystem::path>& requested = std::nullopt);

// The reason every client gets without a home directory.
inline constexpr std::string_view kNoHome = "no home directory";

// Every registry client, registration checked at user scope against `launch` (each status
// command given `limit`). Without a home directory nothing is checked or run. Never fails.
std::vector<ClientReport> gather(const std::optional<std::string>& home,
                                 const launch::Launch& launch,
                                 std::chrono::milliseconds limit = clients::kStatusLimit);
// The same with the launch command resolved here.
std::vector<ClientReport> gather(const std::optional<std::string>& home);

// "registered", "registered, but not to this Lorimet", "registered, but switched off", "not
// registered", "not installed" or "unknown".
std::string_view status_word(const ClientReport& client);

// Installed, and not registered, registered to another copy or switched off. An unknown answer
// does not count.
bool needs_registration(const ClientReport& client);
// Installed, and its answer unknown: the report cannot say it is registered.
bool unknown_here(const ClientReport& client);

}  // namespace lorimet::doctor
