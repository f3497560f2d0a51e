#include "support/stderr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "support/owned_fd.hpp"
#include "support/stdout.hpp"

namespace lorimet::support::stderr_lock {

namespace {
int copy_fd = -1;      // under mutex()
bool copying = false;  // under mutex(); false after a failed write, until end_copy
}  // namespace

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

void write_locked(std::string_view text) {
  write_to(2, text);
  if (copying && !stdout_lock::write_all(copy_fd, text)) copying = false;
}

void copy_to(int fd) {
  std::lock_guard lock(mutex());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  copy_fd = fd;
  copying = true;
}

void end_copy() {
  std::lock_guard lock(mutex());
  if (copy_fd < 0) return;
  const OwnedFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // dup2 clears close-on-exec on the copy: as the number was before
  if (null) ::dup2(null.get(), copy_fd);
  copy_fd = -1;
  copying = false;
}

// Standard error is the last resort: a failure to write there has nowhere to be reported.
void write_to(int fd, std::string_view text) { (void)stdout_lock::write_all(fd, text); }

void write(std::string_view text) {
  std::lock_guard lock(mutex());
  write_locked(text);
}

}  // namespace lorimet::support::stderr_lock
