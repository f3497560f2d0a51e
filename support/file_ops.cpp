/*
 * Holds the table in force as an atomic pointer, first a default Ops of system calls; each
 * forwarding call loads it, and Override swaps in its own copy.
 */
#include "support/file_ops.hpp"

#include <atomic>
#include <cerrno>

namespace lorimet::support::file_ops {

int system_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int system_openat(int dir, const char* path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}

namespace {

const Ops kSystem{};
std::atomic<const Ops*> g_current{&kSystem};

}  // namespace

const Ops& current() noexcept { return *g_current.load(std::memory_order_acquire); }

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int sync(int fd) {
  for (;;) {
    if (fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

Override::Override(const Ops& ops) noexcept : ops_(ops) {
  // Overrides must end in reverse order of creation, as each restores exactly the table it
  // displaced.
  previous_ = g_current.exchange(&ops_, std::memory_order_acq_rel);
}

Override::~Override() { g_current.store(previous_, std::memory_order_release); }

}  // namespace lorimet::support::file_ops
