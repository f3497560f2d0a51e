#include "support/stderr.hpp"

#include <unistd.h>

#include <cerrno>

namespace lorimet::support::stderr_lock {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

void write_locked(std::string_view text) { write_to(2, text); }

void write_to(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write(std::string_view text) {
  std::lock_guard lock(mutex());
  write_locked(text);
}

}  // namespace lorimet::support::stderr_lock
