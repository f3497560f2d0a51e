#pragma once
// Fails one call of the file-operations seam (support/file_ops.hpp) on purpose, as
// failing_alloc.hpp fails one allocation: while a FailAt is alive, the calls through the seam
// are counted and the one after `pass` others fails with the errno chosen. A test walks a road
// (a put, a fold, a flush, a client file's edit) failing its first call, then its second, and
// so on until a run gets through without reaching the failure:
//
//   lorimet_test::file_calls::walk("a flush", [&](long n, int err) {
//     ... set up (nothing fails yet) ...
//     auto [result, failed] = lorimet_test::file_calls::failing(n, err, [&] { return road(); });
//     ... check result, what is on the disk and what is left beside it ...
//     return failed != nullptr;  // nullptr: the road got through without reaching call n
//   });
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/file_ops.hpp"

namespace lorimet_test::file_calls {

namespace seam = lorimet::support::file_ops;

// The name a directory's fsync goes by, apart from a file's: a road whose directory sync failed
// must fail too, as a name that may not survive a power cut is no safe write.
inline constexpr char kDirectorySync[] = "fsync of a directory";

// True when `failed` (what FailAt::failed or Outcome::failed says) is a directory's fsync.
inline bool directory_sync(const char* failed) {
  return failed != nullptr && std::string_view(failed) == kDirectorySync;
}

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
      .fsync = [](int fd) {
        struct stat st {};
        const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        return fails(directory ? kDirectorySync : "fsync") ? -1 : real.fsync(fd);
      },
      .ftruncate = [](int fd, off_t l) { return fails("ftruncate") ? -1 : real.ftruncate(fd, l); },
      .fchmod = [](int fd, mode_t m) { return fails("fchmod") ? -1 : real.fchmod(fd, m); },
      .rename = [](const char* a, const char* b) { return fails("rename") ? -1 : real.rename(a, b); },
      .renameat = [](int da, const char* a, int db, const char* b) {
        return fails("renameat") ? -1 : real.renameat(da, a, db, b);
      },
      .mkdir = [](const char* p, mode_t m) { return fails("mkdir") ? -1 : real.mkdir(p, m); },
  };
}

// The system's calls, except that every fsync of a directory fails with EIO (a disk that cannot
// write a folder's entries).
inline seam::Ops directory_syncs_failing() {
  static const seam::Ops real{};
  return {.fsync = [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return real.fsync(fd);
  }};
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

  // The name of the call that was failed ("write", "fsync", kDirectorySync, ...), or nullptr
  // when none was.
  const char* failed() const { return failed_call.load(); }
  // No later call fails (what the road left behind can then be looked at and cleaned up).
  void disarm() { countdown.store(-1); }

 private:
  seam::Override override_;
};

// What `call()` returned with the seam's call after `pass` others failing with `err`, and the
// name of the call that was failed (nullptr: the call got through without reaching it). The
// seam is back to normal before the result is looked at or destroyed.
template <class T>
struct Outcome {
  T result;
  const char* failed;
};
template <class Call>
auto failing(long pass, int err, Call&& call) {
  FailAt fail(pass, err);
  auto result = call();
  return Outcome<decltype(result)>{std::move(result), fail.failed()};
}

// Runs `road(n)` for n = 0, 1, 2, ... until it returns false (its run reached no failure);
// returns that n, the number of calls the road makes. Stops at `limit` runs, so a road that
// always fails cannot loop for ever.
template <class Road>
long each_call(Road&& road, long limit = 10000) {
  long n = 0;
  while (n < limit && road(n)) ++n;
  return n;
}

// The errors each road is walked with: the disk failing, and the disk full.
inline constexpr int kErrors[] = {EIO, ENOSPC};

// Walks `road(n, err)` through each_call once with each of kErrors, every failure traced to
// its run ("{what}, call {n} failing with errno {err}"); a road that made no call through the
// seam was not walked at all. Returns the number of calls the road makes.
template <class Road>
long walk(std::string_view what, Road&& road) {
  long calls = 0;
  for (const int err : kErrors) {
    calls = each_call([&](long n) {
      SCOPED_TRACE(fmt::format("{}, call {} failing with errno {}", what, n + 1, err));
      return road(n, err) && !::testing::Test::HasFatalFailure();
    });
    EXPECT_GT(calls, 0) << what << ": no call went through the seam";
  }
  return calls;
}

}  // namespace lorimet_test::file_calls
