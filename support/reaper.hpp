#pragma once
// The one reaper of the children this process starts and does not wait for itself (a daemon
// left serving, a browser opener): a child handed over is reaped, by its process id, the
// moment it ends, so a long-lived host (a Python program, `lorimet mcp`) keeps no zombie and
// nobody has to call in again for it.
//
// How: one thread waits on a process descriptor of each child handed over and reaps each with
// waitpid on that id alone, never waitpid(-1): a host's own children are not ours to take. The
// thread runs only while a handed-over child is alive: it is started by the first hand-over
// and ends by itself once the last such child is reaped. A child the host reaped first is
// simply forgotten. In a child made by fork() the reaper starts out empty.
//
//   support::reaper::adopt(pid);                     // after posix_spawn, instead of waiting
//   support::reaper::Watch w(pid);                   // before asking a process to end
//   ...ask it to end...
//   bool gone = w.wait_gone(deadline);               // ended, and reaped when it was ours
#include <sys/types.h>

#include <chrono>

#include "support/owned_fd.hpp"

namespace lorimet::support::reaper {

using Clock = std::chrono::steady_clock;

// Hands over a child of this process: it is reaped as soon as it ends. The caller must not
// wait for it afterwards. A process that is not our child is forgotten at once.
void adopt(pid_t child);

// Whether `pid` was handed over and has not been reaped yet.
bool adopted(pid_t pid);

// A process watched until it ends. Made before the process is asked to end, it holds a
// process descriptor, so the id cannot name another process by the time of the wait.
class Watch {
 public:
  explicit Watch(pid_t pid);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // Waits until the process has ended and, when it is a child handed over here, until it has
  // been reaped: true, or false when the deadline comes first. A process that had ended
  // before the watch was made counts as gone.
  bool wait_gone(Clock::time_point deadline);

 private:
  pid_t pid_;
  OwnedFd fd_;  // its process descriptor; none when it was gone already or none could be had
};

}  // namespace lorimet::support::reaper
