// The file operations seam, and support's own roads through it (the atomic replace and the
// plain write in place) walked with each of their calls failing in turn.
#include "support/file_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/os_error.hpp"
#include "tests/common/failing_file_ops.hpp"
#include "tests/common/test_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace file_ops = lorimet::support::file_ops;
namespace sfs = lorimet::support::fs;
using lorimet::support::os_error_text;
using lorimet_test::file_calls::directory_sync;
using lorimet_test::file_calls::failing;
using lorimet_test::file_calls::walk;

int refuse_sync(int) {
  errno = EROFS;
  return -1;
}

int refuse_sync_twice(int) {
  errno = EDQUOT;
  return -1;
}

using lorimet_test::names_in;

// A test's table is in force for its life only, the one in force before it after that, and
// every operation it leaves alone stays the system's.
TEST(FileOps, AnOverrideHoldsForItsLifeOnly) {
  const fs::path dir = lorimet_test::fresh_test_dir("file-ops-override");
  const fs::path file = dir / "f";
  EXPECT_EQ(file_ops::current().fsync, file_ops::Ops{}.fsync);
  {
    file_ops::Override outer({.fsync = &refuse_sync});
    EXPECT_EQ(file_ops::sync(0), EROFS);
    {
      file_ops::Override inner({.fsync = &refuse_sync_twice});
      EXPECT_EQ(file_ops::sync(0), EDQUOT);
    }
    EXPECT_EQ(file_ops::sync(0), EROFS);
    // The write, rename and the rest are still the system's.
    const int fd = file_ops::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sfs::write_all(fd, "bytes"), 0);
    ::close(fd);
    EXPECT_EQ(file_ops::rename(file.c_str(), (dir / "g").c_str()), 0);
    EXPECT_EQ(lorimet_test::slurp(dir / "g"), "bytes");
  }
  EXPECT_EQ(file_ops::current().fsync, file_ops::Ops{}.fsync);
}

// Each call of an atomic replace failing in turn, for a new file, over an old one, and over an
// old one with a temporary file left by a crash beside it: the error is the system's text, the
// file holds its old bytes or all the new ones, and no temporary file is left.
TEST(FileOps, EveryFailingCallOfAnAtomicReplaceLeavesTheOldFileOrTheNew) {
  const fs::path dir = lorimet_test::fresh_test_dir("file-ops-atomic");
  const fs::path path = dir / "file";
  const std::string next(70000, 'n');  // more than one write's worth on some systems
  struct Case {
    const char* name;
    std::optional<std::string> old;
    bool stale_temporary;
  };
  const Case cases[] = {
      {"a new file", std::nullopt, false},
      {"over an old file", "old bytes", false},
      {"over an old file and a stale temporary one", "old bytes", true},
  };
  for (const Case& c : cases) {
    walk(c.name, [&](long n, int err) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      if (c.old) lorimet_test::spit(path, *c.old);
      if (c.stale_temporary) lorimet_test::spit(dir / "file.tmp", "half");
      auto [written, failed] = failing(n, err, [&] { return sfs::write_atomic(path, next, 0600); });
      if (directory_sync(failed)) {
        EXPECT_FALSE(written) << "written although the folder's sync failed";
      }
      const std::optional<std::string> now =
          fs::exists(path) ? std::optional(lorimet_test::slurp(path)) : std::nullopt;
      if (written) {
        EXPECT_EQ(now, next);
      } else {
        EXPECT_TRUE(failed);
        EXPECT_EQ(written.error(), os_error_text(err));
        EXPECT_TRUE(now == c.old || now == next);
      }
      // A temporary file left by a crash may still be there, as it was; none this call made.
      if (c.stale_temporary && fs::exists(dir / "file.tmp")) {
        EXPECT_EQ(lorimet_test::slurp(dir / "file.tmp"), "half");
        fs::remove(dir / "file.tmp");
      }
      EXPECT_EQ(names_in(dir), now ? std::vector<std::string>{"file"} : std::vector<std::string>{});
      return failed != nullptr;
    });
  }
}

// Making folders, each call failing in turn: a failure gives the errno and leaves none of the
// folders it made (so the next attempt makes, and syncs, them anew); each new folder's entry is
// synced before anything is made inside it.
TEST(FileOps, EveryFailingCallOfMakingFoldersLeavesNoneOfThem) {
  const fs::path dir = lorimet_test::fresh_test_dir("file-ops-folders");
  long directory_syncs = 0;
  const long calls = walk("making folders", [&](long n, int err) {
    fs::remove_all(dir / "a");
    auto [made, failed] = failing(n, err, [&] { return sfs::make_directories(dir / "a/b/c"); });
    if (directory_sync(failed)) ++directory_syncs;
    if (made == 0) {
      EXPECT_FALSE(failed);
      EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    } else {
      EXPECT_TRUE(failed);
      EXPECT_EQ(made, err);
      EXPECT_FALSE(fs::exists(dir / "a"));
    }
    return failed != nullptr;
  });
  EXPECT_EQ(calls, 9);  // for each folder: its mkdir, then its parent's open and sync
  EXPECT_EQ(directory_syncs, 3 * 2);  // each folder's, once per errno walked
  // Folders there already are neither made again nor synced: no call goes through the seam.
  auto [again, none] = failing(0, EIO, [&] { return sfs::make_directories(dir / "a/b/c"); });
  EXPECT_EQ(again, 0);
  EXPECT_EQ(none, nullptr);
}

// A plain write in place promises no more than the system's reason when it fails.
TEST(FileOps, EveryFailingCallOfAWriteInPlaceIsReportedWithItsReason) {
  const fs::path dir = lorimet_test::fresh_test_dir("file-ops-in-place");
  const fs::path path = dir / "plan.md";
  const long calls = walk("a write in place", [&](long n, int err) {
    lorimet_test::spit(path, "old");
    auto [written, failed] = failing(n, err, [&] { return sfs::write_in_place(path, "new text"); });
    if (written) {
      EXPECT_EQ(lorimet_test::slurp(path), "new text");
    } else {
      EXPECT_TRUE(failed);
      EXPECT_EQ(written.error(), os_error_text(err));
    }
    return failed != nullptr;
  });
  EXPECT_EQ(calls, 2);  // the open and the write
}

}  // namespace
