#include "support/stderr.hpp"

#include "support/stdout.hpp"

namespace lorimet::support::stderr_lock {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

void write_locked(std::string_view text) { write_to(2, text); }

void write_to(int fd, std::string_view text) { (void)stdout_lock::write_all(fd, text); }

void write(std::string_view text) {
  std::lock_guard lock(mutex());
  write_locked(text);
}

}  // namespace lorimet::support::stderr_lock
