#pragma once
// A file descriptor this process owns: closed exactly once, when its owner goes or resets it,
// on every path out of a function. Move-only; `release()` hands the descriptor on without
// closing it. A negative value owns nothing.
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lorimet::support {

class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // The descriptor, no longer owned: the caller closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what is owned (once: a close is never retried, since on Linux the descriptor is
  // gone even when close reports EINTR) and owns `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes what is owned now, for a caller that wants to hear of a failed close (on some file
  // systems the only report of a write that never reached the disk): 0, or the errno. Owns
  // nothing afterwards either way.
  [[nodiscard]] int close() noexcept {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace lorimet::support
