// Preloaded into a `lorimet` command (and so into the daemon it starts) by
// test_daemon_hardening.py: every fsync of a directory fails with EIO, as on a disk that cannot
// write a folder's entries; a file's fsync is the system's own.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

extern "C" int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
