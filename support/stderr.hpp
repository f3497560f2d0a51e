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

}  // namespace lorimet::support::stderr_lock
