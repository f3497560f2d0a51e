#pragma once
// The few file operations whose failures decide what is durable (writing a frame, forcing
// it to the disk, cutting a file back, putting a new snapshot or log in place). They go through this table so that tests can make
// them fail on purpose (a short write, EIO from fsync, ENOSPC) and check that no frame is
// left behind that a later open would replay or that would swallow later records.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string_view>

namespace lorimet::persist::fileops {

struct Ops {
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*rename)(const char* from, const char* to) = nullptr;  // nullptr: the system's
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
int rename(const char* from, const char* to);

// Writes `bytes` into a new file at `path` (a leftover file of that name is removed first),
// mode 0600, through the table, and forces it to the disk. 0, or an errno: then the file is
// gone again.
int write_new_file(const std::filesystem::path& path, std::string_view bytes);
// Renames `from` over `to` through the table, then forces their directory to the disk. 0, or
// an errno; `renamed` tells whether the rename itself happened (a failed directory sync leaves
// a rename that a power cut may undo).
int replace(const std::filesystem::path& from, const std::filesystem::path& to, bool& renamed);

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
