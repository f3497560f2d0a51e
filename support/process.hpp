#pragma once
// Running a child command: posix_spawn in its own process group, descriptors above 2 closed,
// stdin from /dev/null, stdout and stderr captured through pipes keeping bounded tails, an
// optional timeout after which the whole group is killed, and the child always reaped. A
// SIGINT, SIGTERM or SIGHUP that would end this process meanwhile kills the group first
// (support/child_groups.hpp).
// The caller should ignore SIGPIPE (process-wide) as every program of ours does.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <string_view>
#include <utility>
#include <vector>

#include "support/thread_safety.hpp"

namespace lorimet::support::process {

// The children of one owner that must not outlive it: a run handed a Stopper is known to it
// while its process group runs, and stop() kills every such group at once, and any that
// starts afterwards as soon as it is spawned. Shared between the owner and its runs.
class Stopper {
 public:
  // Kills (SIGKILL) every registered group; from now on a new run is killed at its start.
  void stop();
  bool stopped() const;

  // Used by run(): registers a group whose leader is running and unreaped; false when the
  // stopper has stopped (the caller then kills the group itself).
  bool enter(pid_t group);
  // Forgets a group; called before its leader is reaped, so a stop never reaches a reused id.
  void leave(pid_t group);

 private:
  mutable Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::set<pid_t> groups_ GUARDED_BY(mu_);
};

struct Options {
  // argv[0] is searched on PATH when it holds no '/'. See shell() for command texts.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;   // working directory of the child
  bool clear_env = false;                      // start from an empty environment
  std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
  std::vector<std::string> env_unset;
  std::optional<std::chrono::milliseconds> timeout;  // none: wait as long as it runs
  // After the child has exited, how long a process it left behind may keep stdout or stderr
  // open before the group is killed and reading stops (the exit status stands, not timed
  // out). None: read until the pipes close.
  std::optional<std::chrono::milliseconds> exit_grace;
  std::size_t tail_bytes = 64 * 1024;          // bytes kept from the end of each stream
  std::shared_ptr<Stopper> stopper;            // none: only the timeout stops the child
};

struct Result {
  std::optional<int> exit_code;   // set when the child exited
  std::optional<int> signal;      // set when a signal ended it (SIGKILL after a timeout)
  bool timed_out = false;
  double elapsed_seconds = 0;
  std::string stdout_tail;        // the last tail_bytes bytes written
  std::string stderr_tail;
  std::uint64_t stdout_bytes = 0;  // everything written, including what was dropped
  std::uint64_t stderr_bytes = 0;
  bool success() const { return exit_code && *exit_code == 0; }
};

// argv for running a command text through /bin/sh -c.
std::vector<std::string> shell(std::string_view command_text);

// Runs the command to its end: until the child has exited and its output pipes are closed (a
// background grandchild holding them keeps the run going, up to exit_grace), or until the
// timeout, after which the whole process group is killed and stragglers outside it get two
// more seconds. Wakes when the child exits rather than polling for it. Fails (os_error_text)
// only when it cannot be started: a missing program is "No such file or directory (os error
// 2)".
[[nodiscard]] std::expected<Result, std::string> run(const Options& options);

// Starts argv on its own: it leads a session of its own, so also a process group of its own
// (signals for the caller's group do not reach it) with no controlling terminal, and the
// kernel's autogroup schedules it apart from the caller's session, where builds and tests may
// run. Stdin on /dev/null, stdout on `stdout_fd` and stderr on `stderr_fd` (each /dev/null when
// negative), every other descriptor closed, default signal handling, this process's
// environment with `env_set` added or replaced. The arguments are passed as the bytes they
// hold. Nobody waits for it here: the caller reaps it with `reap`. Fails with the system's
// reason.
[[nodiscard]]
std::expected<pid_t, std::string> spawn_detached(
    const std::vector<std::string>& argv, int stderr_fd, int stdout_fd = -1,
    const std::vector<std::pair<std::string, std::string>>& env_set = {});

// One look at a child of ours without waiting: still running, or ended (and now reaped) by an
// exit or a signal, or not ours to wait for (already reaped, or never ours).
struct Reaped {
  enum State { Running, Exited, Signalled, Gone } state = Running;
  int code = 0;  // the exit status, or the signal
};
Reaped reap(pid_t pid);

}  // namespace lorimet::support::process
