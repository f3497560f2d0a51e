#pragma once
// The few file operations whose failures decide what is durable (writing a frame, forcing
// it to the disk, cutting a file back). They go through this table so that tests can make
// them fail on purpose (a short write, EIO from fsync, ENOSPC) and check that no frame is
// left behind that a later open would replay or that would swallow later records.
#include <sys/types.h>

#include <atomic>

namespace lorimet::persist::fileops {

struct Ops {
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
};

// The operations of the operating system.
Ops system_ops() noexcept;

// The table in force; starts as system_ops().
const Ops& current() noexcept;

inline ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return current().pwrite(fd, buf, n, offset);
}
inline int fsync(int fd) { return current().fsync(fd); }
inline int ftruncate(int fd, off_t length) { return current().ftruncate(fd, length); }

// Swaps the table for the life of the object (tests only; not meant to be nested across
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

}  // namespace lorimet::persist::fileops
