#pragma once
// The process groups of the commands this process runs and waits for (support/process.hpp),
// and what becomes of them when a termination signal ends this process.
//
// Every such command runs in a group of its own, so the terminal's Ctrl+C never reaches it, and
// a process that died of SIGINT, SIGTERM or SIGHUP at once would leave it running, reparented
// and past its time limit. So while at least one run is alive, each of those three signals
// that is at its default action (it would end the process at once anyway) gets a handler
// instead that kills (SIGKILL) every registered group, reaps the leaders it can within two
// seconds, and ends the process with 128 + the signal's number (130 for Ctrl+C). A signal
// someone else handles or ignores (the daemon's stop, the demo's ending, a Python host's own
// handler) is left alone, and so is every disposition once the last run is over: the defaults
// come back then, unless someone has put a handler of their own in place meanwhile.
//
// The handler only reads atomics and calls kill, waitpid, nanosleep, clock_gettime and _exit.
//
//   child_groups::Running running;                   // for the whole run
//   auto pid = child_groups::start([&] { return spawn(...); });  // registered before it returns
//   ...
//   child_groups::forget(*pid);                      // before the leader is reaped
#include <sys/types.h>

#include <expected>
#include <functional>

namespace lorimet::support::child_groups {

// One run in progress: the first to exist puts the handlers in place where the default action
// stands, the last to go puts the defaults back.
class Running {
 public:
  Running();
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

// Runs `spawn` (which returns the child's id, the leader of a new group, or an errno) with the
// three signals held off on this thread until the group is registered, so no signal can end
// the process between the spawn and the registration. When the process is already ending, it
// spawns nothing and does not return.
[[nodiscard]] std::expected<pid_t, int> start(const std::function<std::expected<pid_t, int>()>& spawn);

// Forgets a group; called before its leader is reaped, so the handler never kills a group
// whose id was given to someone else. When the process is ending meanwhile, it does not
// return: the leader stays unreaped for the handler to kill and reap.
void forget(pid_t group);

}  // namespace lorimet::support::child_groups
