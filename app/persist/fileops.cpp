/*
 * Routes the durable file operations through a swappable table of function pointers, and builds
 * fresh-file writing and rename-into-place on top of it. The table starts as the system's
 * functions. Override swaps in another by atomic exchange and restores the previous one when it is
 * destroyed.
 */
#include "app/persist/fileops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace lorimet::persist::fileops {
namespace {

const Ops kSystem{::pwrite, ::fsync, ::ftruncate, ::rename};
std::atomic<const Ops*> g_current{&kSystem};

}  // namespace

Ops system_ops() noexcept { return kSystem; }

int rename(const char* from, const char* to) {
  const Ops& ops = current();
  // A null rename in the table falls back to the system's.
  return ops.rename ? ops.rename(from, to) : ::rename(from, to);
}

namespace {
// Calls the table's fsync, retrying only on EINTR.
int sync_retrying(int fd) {
  for (;;) {
    if (fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}
}  // namespace

int write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  int fd;
  do {
    // O_EXCL and O_NOFOLLOW refuse a file or link that reappeared after the unlink.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size() && err == 0) {
    const ssize_t w = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A zero-byte write counts as EIO so the loop cannot spin.
      err = w == 0 ? EIO : errno;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (err == 0) err = sync_retrying(fd);
  ::close(fd);
  // On failure the partial file is removed.
  if (err != 0) ::unlink(path.c_str());
  return err;
}

int replace(const std::filesystem::path& from, const std::filesystem::path& to, bool& renamed) {
  renamed = false;
  if (rename(from.c_str(), to.c_str()) != 0) return errno;
  renamed = true;
  std::filesystem::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = sync_retrying(fd);
  ::close(fd);
  return err;
}

const Ops& current() noexcept { return *g_current.load(std::memory_order_acquire); }

Override::Override(const Ops& ops) noexcept : ops_(ops) {
  previous_ = g_current.exchange(&ops_, std::memory_order_acq_rel);
}

Override::~Override() { g_current.store(previous_, std::memory_order_release); }

}  // namespace lorimet::persist::fileops
