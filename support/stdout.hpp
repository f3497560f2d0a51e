#pragma once
// The process's standard-output lock. A command holds it for its whole run, so its lines are
// never interleaved with another thread's writes; unlike standard error, a failed write here
// is the command's failure (a reader that went away is an error value, never a signal).
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace lorimet::support::stdout_lock {

// The one lock.
std::mutex& mutex();

// Writes all of `text` to `fd`, looping over short writes and EINTR; the errno of the first
// failure.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view text);

// Standard output, locked for as long as this lives.
class Locked {
 public:
  Locked() : lock_(mutex()) {}
  // All of `text` to descriptor 1; the failure as "{strerror} (os error {errno})".
  [[nodiscard]] std::expected<void, std::string> write(std::string_view text);

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace lorimet::support::stdout_lock
