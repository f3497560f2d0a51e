#pragma once
// The one seam between this program and the disk for everything that must survive: the log,
// the snapshot, the lock and endpoint files, the sidecar, an atomic replace, another program's
// file and its backup are all written through the table in force here. A test puts its own
// table in place to stand in for the disk and fail any one call (a short write, EIO from
// fsync, ENOSPC, a refused rename), then checks that nothing acknowledged or written before
// is lost. Reads do not go through it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <stdio.h>
#include <unistd.h>

#include <cstddef>

namespace lorimet::support::file_ops {

// The system's own open and openat: both take a variable argument list, so the table cannot
// name them directly.
[[nodiscard]] int system_open(const char* path, int flags, mode_t mode);
[[nodiscard]] int system_openat(int dir, const char* path, int flags, mode_t mode);

// The operations, each the system's own until a test replaces it. Each returns what the system
// call does: -1 with errno set on failure.
struct Ops {
  int (*open)(const char* path, int flags, mode_t mode) = system_open;
  int (*openat)(int dir, const char* path, int flags, mode_t mode) = system_openat;
  ssize_t (*write)(int fd, const void* bytes, std::size_t n) = ::write;
  ssize_t (*pwrite)(int fd, const void* bytes, std::size_t n, off_t offset) = ::pwrite;
  int (*fsync)(int fd) = ::fsync;
  int (*ftruncate)(int fd, off_t length) = ::ftruncate;
  int (*fchmod)(int fd, mode_t mode) = ::fchmod;
  int (*rename)(const char* from, const char* to) = ::rename;
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to) = ::renameat;
  int (*mkdir)(const char* path, mode_t mode) = ::mkdir;
};

// The table in force: the system's, unless a test's Override holds another.
const Ops& current() noexcept;

[[nodiscard]] inline int open(const char* path, int flags, mode_t mode = 0) {
  return current().open(path, flags, mode);
}
[[nodiscard]] inline int openat(int dir, const char* path, int flags, mode_t mode = 0) {
  return current().openat(dir, path, flags, mode);
}
[[nodiscard]]
inline ssize_t write(int fd, const void* bytes, std::size_t n) { return current().write(fd, bytes, n); }
[[nodiscard]] inline ssize_t pwrite(int fd, const void* bytes, std::size_t n, off_t offset) {
  return current().pwrite(fd, bytes, n, offset);
}
[[nodiscard]] inline int fsync(int fd) { return current().fsync(fd); }
[[nodiscard]] inline int ftruncate(int fd, off_t length) { return current().ftruncate(fd, length); }
[[nodiscard]] inline int fchmod(int fd, mode_t mode) { return current().fchmod(fd, mode); }
[[nodiscard]]
inline int rename(const char* from, const char* to) { return current().rename(from, to); }
[[nodiscard]] inline int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return current().renameat(from_dir, from, to_dir, to);
}
[[nodiscard]]
inline int mkdir(const char* path, mode_t mode) { return current().mkdir(path, mode); }

// open through the table, retrying EINTR: the descriptor, or -1 with errno set.
[[nodiscard]] int open_retrying(const char* path, int flags, mode_t mode = 0);
// fsync through the table, retrying EINTR: 0, or the errno.
[[nodiscard]] int sync(int fd);

// Puts `ops` in force for the life of the object (tests only; not meant to be nested across
// threads). The previous table is restored on destruction.
class Override {
 public:
  explicit Override(const Ops& ops) noexcept;
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  const Ops* previous_;
  Ops ops_;
};

}  // namespace lorimet::support::file_ops
