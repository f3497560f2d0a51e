// Preloaded into a `lorimet` command (and so into the daemon it starts) by
// test_daemon_hardening.py: an fsync of a directory fails with EIO, as on a disk that cannot
// write a folder's entries; a file's fsync is the system's own. Which directory syncs fail:
// every one, or with LORIMET_TEST_FAILING_DIR_FSYNC=after-log-rename only the one right after a
// file is renamed onto a `lorimet.wal` (a fold starting the log anew).
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

namespace {

std::atomic<bool> log_renamed{false};

bool only_after_log_rename() {
  const char* mode = getenv("LORIMET_TEST_FAILING_DIR_FSYNC");
  return mode != nullptr && strcmp(mode, "after-log-rename") == 0;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename system_rename = real<Rename>("rename");
  const int r = system_rename(from, to);
  const size_t n = strlen(to);
  if (r == 0 && n >= 12 && strcmp(to + n - 12, "/lorimet.wal") == 0) log_renamed = true;
  return r;
}

extern "C" int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
      (!only_after_log_rename() || log_renamed.exchange(false))) {
    errno = EIO;
    return -1;
  }
  using Fsync = int (*)(int);
  static const Fsync system_fsync = real<Fsync>("fsync");
  return system_fsync(fd);
}
