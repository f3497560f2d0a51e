#pragma once
// Finding, starting and stopping the daemon of a data directory. Everything goes through the
// directory's lock and endpoint files, the daemon log and, to stop, one raw HTTP request; the
// store itself is never touched.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/launch/launch.hpp"
#include "app/persist/lock.hpp"

namespace lorimet::daemon::client {

struct OtherVersion {
  std::string running;  // the daemon's version, "unknown" when it names none
  std::string ours;
  std::string dir;  // as displayed
};
struct DidNotStart {
  std::string report;
};
struct CannotStart {
  std::string reason;
};
// A daemon refused a request unrun as it stopped, and the directory's record still named it
// as serving when the wait for the one that takes over ran out.
struct NotTakenOver {
  std::uint32_t pid = 0;  // the daemon that refused
  std::string dir;        // as displayed
  std::chrono::seconds waited{0};
};
// The directory's daemon was stopping (its record keeps the token, without a port) all the
// while a start waited for it to let go.
struct StillStopping {
  std::uint32_t pid = 0;
  std::string dir;     // as displayed
  std::string waited;  // "after 12s", "within 60s"
  std::string stop;    // the stop command for the directory, which waits for it
};

class DaemonError {
 public:
  std::variant<OtherVersion, DidNotStart, CannotStart, NotTakenOver, StillStopping> v;
  std::string text() const;
};

using persist::lock::Endpoint;

// Whether a daemon of this version owns `dir`: nothing when nobody owns it; the endpoint of an
// owner of this version or of an owner that does not serve (yet); OtherVersion for a serving
// owner of another version.
[[nodiscard]]
std::expected<std::optional<Endpoint>, DaemonError> usable(const std::filesystem::path& dir);

// LORIMET_START_TIMEOUT, or 60 seconds.
[[nodiscard]] std::expected<std::chrono::seconds, DaemonError> start_timeout();
// The same rule on a value as set (nullopt: unset or not UTF-8).
[[nodiscard]]
std::expected<std::chrono::seconds, DaemonError> start_timeout_of(
    const std::optional<std::string>& value);

// How far a wait for a daemon has come: its time so far and, while the directory's daemon is
// stopping (it folds its history before it lets go), that daemon's process.
struct Waiting {
  std::chrono::steady_clock::duration elapsed{};
  std::optional<std::uint32_t> stopping;
};
// The endpoint of a serving daemon of this version, started first when none serves. Blocks
// (25 ms polls, a spawn helper); a daemon found stopping is waited for, and the next started
// once it lets go, within the same start timeout (StillStopping when it does not). `progress`
// is called after 3 seconds, and again if the wait turns from a stopping daemon to a start. A
// daemon it starts gets `more` after the usual `serve` options.
using Progress = std::function<void(const Waiting&)>;
[[nodiscard]]
std::expected<Endpoint, DaemonError> ensure_reporting(const std::filesystem::path& dir,
                                                      const launch::Launch& launch,
                                                      std::uint64_t idle_timeout_seconds,
                                                      const Progress& progress,
                                                      const std::vector<std::string>& more = {});
// "still starting the Lorimet daemon ({}s so far); …": how a wait for a start is told, or for a
// stopping daemon, "waiting for the Lorimet daemon (process {}) to finish stopping …".
std::string still_starting_text(const Waiting& waiting);
// That text as a progress line, "lorimet: …", on standard error.
void still_starting(const Waiting& waiting);
// ensure_reporting with still_starting.
[[nodiscard]]
std::expected<Endpoint, DaemonError> ensure(const std::filesystem::path& dir,
                                            const launch::Launch& launch,
                                            std::uint64_t idle_timeout_seconds,
                                            const std::vector<std::string>& more = {});

// Whether two records name the same daemon: the same process, port and token.
bool same_daemon(const Endpoint& a, const Endpoint& b);

// How long the record of a daemon that refused a request unrun may go on naming it as serving
// before its client gives up waiting for the one that takes over. A stopping daemon withdraws
// its record as it begins to stop; this also covers one whose withdrawal did not reach the
// file, whose record goes when it lets go of the directory (after its answers' 2 s of grace).
inline constexpr std::chrono::seconds kTakeOverLimit{5};

// The owner of `dir` (as `usable` tells it) once its record no longer names `refused` as
// serving: looked at every 25 ms until `limit` after `since`, then NotTakenOver.
[[nodiscard]]
std::expected<std::optional<Endpoint>, DaemonError> passed_by(
    const Endpoint& refused, const std::filesystem::path& dir,
    std::chrono::steady_clock::time_point since, std::chrono::seconds limit = kTakeOverLimit);

// ensure_reporting for a request that the daemon `refused` turned away unrun: the endpoint of
// a serving daemon other than `refused`, never that one. While the directory's record still
// names `refused` as serving it is waited for (passed_by, for at most `limit` in all); a record
// withdrawn, a directory held without serving or a free one are left to ensure_reporting,
// which waits for the holder to let go and starts the next daemon.
[[nodiscard]]
std::expected<Endpoint, DaemonError> ensure_instead_of(
    const Endpoint& refused, const std::filesystem::path& dir, const launch::Launch& launch,
    std::uint64_t idle_timeout_seconds, const Progress& progress,
    const std::vector<std::string>& more = {}, std::chrono::seconds limit = kTakeOverLimit);

// Asks the daemon of `dir` to stop and waits until it lets go of the directory and its process
// is gone (reaped, when this process started it): the success message, or the failure message.
// A daemon found stopping already (its record has the token and no port) is not asked again,
// only waited for in the same way.
// A daemon this process started and left running is reaped the moment it ends, stopped or
// idle, without another call here (support/reaper.hpp).
[[nodiscard]] std::expected<std::string, std::string> stop(const std::filesystem::path& dir);

// Ends the daemon of `dir` whatever state a start left it in, for a caller that started it and
// is about to remove `dir`: asked to stop (as `stop`); then killed when it still holds the
// directory, and so is every child of this process whose arguments hold `--data-dir {dir}` (a
// start that failed after spawning may come up late, over a removed directory that it would
// make again, and with no idle stop it would run on). Each is waited for until it is gone
// (reaped, when it is a child), at most ten seconds. Never fails: what cannot be ended is left.
void end(const std::filesystem::path& dir);

// This process's children whose arguments hold `--data-dir {dir}`: daemons started for `dir`,
// whether they serve yet or not (read from /proc).
std::vector<pid_t> children_started_for(const std::filesystem::path& dir);

// The command a daemon start runs: the launch command with `serve --data-dir {dir} --port 0
// --idle-timeout {n}`, then `more`, as the bytes to run, and as shown to a person ("Tried").
std::vector<std::string> start_command(const std::filesystem::path& dir,
                                       const launch::Launch& launch, std::uint64_t idle,
                                       const std::vector<std::string>& more = {});
std::string tried(const std::vector<std::string>& command);

// The log a daemon started by a client writes in `dir`: lorimet-daemon.log.
std::filesystem::path log_file(const std::filesystem::path& dir);
// `lorimet --data-dir {dir} doctor` and `… stop`, quoted to paste: the report on that
// directory, and the stop of its daemon.
std::string doctor_command(const std::filesystem::path& dir);
std::string stop_command(const std::filesystem::path& dir);

}  // namespace lorimet::daemon::client
