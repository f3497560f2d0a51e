#pragma once
// Fails one call of the file-operations seam (support/file_ops.hpp) on purpose, as
// failing_alloc.hpp fails one allocation: while a FailAt is alive, the calls through the seam
// are counted and the one after `pass` others fails with the errno chosen. A test walks a road
// (a put, a fold, a flush, a client file's edit) failing its first call, then its second, and
// so on until a run gets through without reaching the failure:
//
//   lorimet_test::file_calls::each_call([&](long n) {
//     ... set up (nothing fails yet) ...
//     lorimet_test::file_calls::FailAt fail(n, EIO);
//     auto result = road();
//     const char* failed = fail.failed();  // the call failed, or nullptr: the road got through
//     fail.disarm();
//     ... check result, what is on the disk and what is left beside it ...
//     return failed != nullptr;
//   });
#include <atomic>
#include <cerrno>

#include "support/file_ops.hpp"

namespace lorimet_test::file_calls {

namespace seam = lorimet::support::file_ops;

inline std::atomic<long> countdown{-1};  // -1: disarmed; -2: the call was failed; else calls left to pass
inline std::atomic<int> chosen_errno{EIO};
inline std::atomic<const char*> failed_call{nullptr};

// True when the call named `name` is the one to fail (errno is then set).
inline bool fails(const char* name) {
  long left = countdown.load();
  while (left >= 0) {
    if (left == 0) {
      if (countdown.compare_exchange_weak(left, -2)) {
        failed_call.store(name);
        errno = chosen_errno.load();
        return true;
      }
      continue;
    }
    if (countdown.compare_exchange_weak(left, left - 1)) break;
  }
  return false;
}

// The system's calls, each first asking whether it is the one to fail.
inline seam::Ops counting() {
  static const seam::Ops real{};
  return {
      .open = [](const char* p, int f, mode_t m) { return fails("open") ? -1 : real.open(p, f, m); },
      .openat = [](int d, const char* p, int f, mode_t m) {
        return fails("openat") ? -1 : real.openat(d, p, f, m);
      },
      .write = [](int fd, const void* b, std::size_t n) -> ssize_t {
        return fails("write") ? -1 : real.write(fd, b, n);
      },
      .pwrite = [](int fd, const void* b, std::size_t n, off_t o) -> ssize_t {
        return fails("pwrite") ? -1 : real.pwrite(fd, b, n, o);
      },
      .fsync = [](int fd) { return fails("fsync") ? -1 : real.fsync(fd); },
      .ftruncate = [](int fd, off_t l) { return fails("ftruncate") ? -1 : real.ftruncate(fd, l); },
      .fchmod = [](int fd, mode_t m) { return fails("fchmod") ? -1 : real.fchmod(fd, m); },
      .rename = [](const char* a, const char* b) { return fails("rename") ? -1 : real.rename(a, b); },
      .renameat = [](int da, const char* a, int db, const char* b) {
        return fails("renameat") ? -1 : real.renameat(da, a, db, b);
      },
      .mkdir = [](const char* p, mode_t m) { return fails("mkdir") ? -1 : real.mkdir(p, m); },
  };
}

// Counts the seam's calls for its life and fails the one after `pass` others with `err`.
class FailAt {
 public:
  FailAt(long pass, int err) : override_(counting()) {
    chosen_errno.store(err);
    failed_call.store(nullptr);
    countdown.store(pass);
  }
  ~FailAt() { disarm(); }
  FailAt(const FailAt&) = delete;
  FailAt& operator=(const FailAt&) = delete;

  // The name of the call that was failed ("write", "fsync", ...), or nullptr when none was.
  const char* failed() const { return failed_call.load(); }
  // No later call fails (what the road left behind can then be looked at and cleaned up).
  void disarm() { countdown.store(-1); }

 private:
  seam::Override override_;
};

// Runs `road(n)` for n = 0, 1, 2, ... until it returns false (its run reached no failure);
// returns that n, the number of calls the road makes. Stops at `limit` runs, so a road that
// always fails cannot loop for ever.
template <class Road>
long each_call(Road&& road, long limit = 10000) {
  long n = 0;
  while (n < limit && road(n)) ++n;
  return n;
}

}  // namespace lorimet_test::file_calls
