#pragma once
// The process's standard-error lock. Everything that writes to standard error takes it for
// each whole message, so a progress frame drawn by another thread never splits a line.
#include <mutex>
#include <string_view>

namespace lorimet::support::stderr_lock {

// The one lock; hold it across a whole write.
std::mutex& mutex();

// Writes all of `text` to descriptor 2 under the lock, looping over short writes and EINTR.
// Failures are ignored: what reaches standard error never fails a command.
void write(std::string_view text);

// The same, for a caller that already holds the lock.
void write_locked(std::string_view text);

// The same loop on any descriptor (no lock): for a file handed to a child as its stderr.
void write_to(int fd, std::string_view text);

// From now until end_copy, everything written through this module also goes to `fd` (made
// non-blocking): how a daemon that is starting tells the process that started it what went
// wrong, whether or not its log could be written. The copy stops at the first write there that
// fails or would block.
void copy_to(int fd);
// Ends the copy: the descriptor is pointed at /dev/null, so its reader sees the end while the
// descriptor number stays in use. Does nothing when no copy runs.
void end_copy();

// The environment variable through which a process that starts a daemon asks it for that copy
// on its standard output (the value "stdout"), until it serves.
inline constexpr const char* kStartReportVar = "LORIMET_START_REPORT";

}  // namespace lorimet::support::stderr_lock
