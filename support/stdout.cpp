/*
 * Serializes writes to descriptor 1 behind one process-wide mutex; write_all is the shared loop,
 * and Locked::write turns its errno into os_error_text's message.
 */
#include "support/stdout.hpp"

#include <unistd.h>

#include <cerrno>

#include "support/os_error.hpp"

namespace lorimet::support::stdout_lock {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

std::expected<void, int> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A short write leaves the rest for the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> Locked::write(std::string_view text) {
  std::lock_guard lock(mutex());
  auto written = write_all(1, text);
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

}  // namespace lorimet::support::stdout_lock
