#pragma once
// The process's standard-output lock. Each write holds it, so what one write says is never
// interleaved with another thread's bytes; it is not held between writes, so commands that a host
// runs from several threads at once (a `watch` beside a `put`) each go on while the others wait
// for their input. Unlike standard error, a failed write here is the command's failure (a reader
// that went away is an error value, never a signal).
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

// A command's standard output: each write takes the lock for as long as it writes.
class Locked {
 public:
  // All of `text` to descriptor 1, in one piece; the failure as "{strerror} (os error {errno})".
  [[nodiscard]] std::expected<void, std::string> write(std::string_view text);
};

}  // namespace lorimet::support::stdout_lock
