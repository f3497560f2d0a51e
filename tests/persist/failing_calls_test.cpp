// Every road by which the store writes its files, walked with each call through the file
// operations seam failing in turn (open, write, fsync, truncate, rename, ...): the failure is
// reported with the system's reason, nothing acknowledged before is lost when the directory is
// opened again, and no temporary file is left where the store promises to remove it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/store.hpp"
#include "support/os_error.hpp"
#include "tests/common/failing_file_ops.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

namespace persist = lorimet::persist;
namespace wal = lorimet::persist::wal;
namespace lock = lorimet::persist::lock;
namespace fs = std::filesystem;
using lorimet_test::val;
using lorimet_test::file_calls::directory_sync;
using lorimet_test::file_calls::failing;
using Policy = wal::FsyncPolicy;

namespace {

persist::Opened open_store(const fs::path& dir, Policy policy, std::uint64_t retention = 0) {
  auto r = persist::Store::open(dir, {policy, retention});
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// What main holds: key to value.
std::map<std::string, std::string> main_of(const lorimet::core::db::Db& db) {
  std::map<std::string, std::string> out;
  auto entries = db.list("main", "");
  if (!entries) return out;
  for (const auto& [k, e] : *entries) out[k] = e->value.str();
  return out;
}

// Puts `n` values over ten keys ("k0".."k9"), each value telling which put it was, then closes
// the store; returns what main holds.
std::map<std::string, std::string> history(const fs::path& dir, int n, std::uint64_t retention = 0) {
  auto o = open_store(dir, Policy::Never, retention);
  for (int i = 0; i < n; ++i)
    if (!o.db.put("main", fmt::format("k{}", i % 10), val(fmt::format("v{}", i))))
      throw std::runtime_error("put failed");
  return main_of(o.db);
}

// The names in `dir` that end in ".tmp".
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
  return out;
}

// The bytes of every copy of a cut tail in `dir`.
std::vector<std::string> cut_copies(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("lorimet.wal.cut-"))
      out.push_back(lorimet_test::slurp(e.path()));
  return out;
}

// A road's run with call `n` failing with `err`: true when a call was failed.
using Road = std::function<bool(const fs::path& dir, long n, int err)>;

// A road that failed was made to fail, and says why in the system's words.
void expect_cause(const char* failed, const std::string& error, int err) {
  EXPECT_TRUE(failed) << "failed with no call failing: " << error;
  EXPECT_NE(error.find(lorimet::support::os_error_text(err)), std::string::npos) << error;
}

// Opens the store in `dir` with call `n` failing: a failed open says why, and no temporary file
// is left; `opened` sees a store that opened. Returns the call that was failed.
const char* open_failing(const fs::path& dir, long n, int err,
                         const std::function<void(persist::Opened&)>& opened = {}) {
  auto [o, failed] = failing(n, err, [&] { return persist::Store::open(dir, {Policy::Always, 0}); });
  if (directory_sync(failed)) {
    EXPECT_FALSE(o) << "opened although a directory sync failed";
  }
  if (!o) expect_cause(failed, o.error().message(), err);
  if (o && opened) opened(*o);
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  return failed;
}

// Opening a directory that does not exist yet, nor its parent: they are made, the directory
// locked, the endpoint published and a new log started. Whatever fails, the directory opens
// afterwards to an empty store that takes writes.
bool open_new(const fs::path& top, long n, int err) {
  const fs::path dir = top / "parent" / "data";
  const char* failed = open_failing(dir, n, err);
  auto o = open_store(dir, Policy::Always);
  EXPECT_EQ(main_of(o.db), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(o.db.put("main", "after", val("1")));
  return failed != nullptr;
}

// Opening a store that holds history: locked, the endpoint published, the log opened for
// appending. What it held is all there afterwards.
bool open_existing(const fs::path& dir, long n, int err) {
  const auto before = history(dir, 30);
  const char* failed =
      open_failing(dir, n, err, [&](persist::Opened& o) { EXPECT_EQ(main_of(o.db), before); });
  EXPECT_EQ(main_of(open_store(dir, Policy::Never).db), before);
  return failed != nullptr;
}

// Opening a store whose log ends in a torn record: the torn bytes are copied aside, then cut.
// Whatever fails, they are never gone from both the log and a whole copy, and no half-written
// copy is left.
bool open_torn(const fs::path& dir, long n, int err) {
  const auto before = history(dir, 30);
  const fs::path log = dir / "lorimet.wal";
  const std::string whole = lorimet_test::slurp(log);
  const std::string torn = "\x40\x00\x00\x00torn tail";
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << torn;
  }
  const char* failed = open_failing(dir, n, err);
  const std::string now = lorimet_test::slurp(log);
  const auto copies = cut_copies(dir);
  for (const std::string& c : copies) EXPECT_EQ(c, torn) << "a cut copy that is not the whole tail";
  if (now == whole) {
    EXPECT_EQ(copies.size(), 1u) << "the tail was cut before it was saved";
  } else {
    EXPECT_EQ(now, whole + torn);
  }
  EXPECT_EQ(main_of(open_store(dir, Policy::Never).db), before);
  return failed != nullptr;
}

// A put under `always`: acknowledged only once its frame is on the disk. Earlier puts stay,
// and the put itself is there afterwards exactly when it was acknowledged.
bool put(const fs::path& dir, long n, int err) {
  auto expected = history(dir, 30);
  const char* failed;
  {
    auto o = open_store(dir, Policy::Always);
    auto [r, call] = failing(n, err, [&] { return o.db.put("main", "new", val("n")); });
    failed = call;
    if (r)
      expected["new"] = "n";
    else
      expect_cause(failed, r.error().to_string(), err);
    EXPECT_EQ(main_of(o.db), expected);
  }
  EXPECT_EQ(main_of(open_store(dir, Policy::Never).db), expected);
  return failed != nullptr;
}

// A fold: the snapshot written beside the old one and renamed over it, then the log started
// anew. A failed fold leaves the store working and no temporary file; every put acknowledged
// before and after it is there when the directory is opened again.
bool fold(const fs::path& dir, long n, int err) {
  constexpr std::uint64_t kRetention = 20;
  auto expected = history(dir, 200, kRetention);
  const char* failed;
  {
    auto o = open_store(dir, Policy::Always, kRetention);
    auto [f, call] = failing(n, err, [&] { return o.store->fold(o.db); });
    failed = call;
    if (directory_sync(failed)) {
      EXPECT_FALSE(f) << "folded although a directory sync failed";
    }
    if (!f) expect_cause(failed, f.error(), err);
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    EXPECT_EQ(main_of(o.db), expected);
    // A log whose new name may not have reached the disk refuses appends ("open the data
    // directory again"); otherwise the store goes on.
    if (o.db.put("main", "after", val("a"))) expected["after"] = "a";
  }
  auto o = open_store(dir, Policy::Always, kRetention);
  EXPECT_EQ(main_of(o.db), expected);
  EXPECT_TRUE(o.db.put("main", "again", val("b")));
  return failed != nullptr;
}

// Publishing the endpoint again (the daemon adds its port): written beside the old record and
// renamed over it, then the directory synced. A failure leaves the old record whole (or, when
// only the directory sync failed, the new one) and no temporary file.
bool publish(const fs::path& dir, long n, int err) {
  auto o = open_store(dir, Policy::Always);
  const auto before = lock::read_endpoint(dir);
  lock::Endpoint changed = lock::Endpoint::for_this_process();
  changed.port = 4242;
  auto [p, failed] = failing(n, err, [&] { return o.store->publish(changed); });
  const auto now = lock::read_endpoint(dir);
  if (!before || !now) {
    ADD_FAILURE() << "no endpoint record";
    return false;
  }
  if (p) {
    EXPECT_FALSE(directory_sync(failed)) << "published although the directory sync failed";
    EXPECT_EQ(now->render(), changed.render());
  } else {
    expect_cause(failed, p.error().message(), err);
    EXPECT_EQ(now->render(), (directory_sync(failed) ? changed : *before).render());
  }
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  return failed != nullptr;
}

}  // namespace

TEST(FailingCalls, NoRoadOfTheStoreLosesWhatWasWritten) {
  struct Case {
    const char* name;
    Road road;
    bool syncs_a_directory;  // makes or renames a file, so the walk fails a directory's sync too
  };
  const Case roads[] = {
      {"opening a new directory", open_new, true},
      {"opening a store with history", open_existing, true},
      {"opening a store whose log is torn", open_torn, true},
      {"a put", put, false},
      {"a fold", fold, true},
      {"publishing the endpoint", publish, true},
  };
  const fs::path dir = lorimet_test::fresh_test_dir("failing-calls", false);
  for (const Case& c : roads) {
    bool met = false;
    lorimet_test::file_calls::walk(c.name, [&](long n, int err) {
      fs::remove_all(dir);
      const bool failed = c.road(dir, n, err);
      met = met || lorimet_test::file_calls::directory_sync(
                       lorimet_test::file_calls::failed_call.load());
      return failed;
    });
    EXPECT_EQ(met, c.syncs_a_directory) << c.name;
  }
  fs::remove_all(dir);
}

// Each place the store makes or renames a file, on a disk where every directory sync fails: the
// road fails with the cause, and leaves nothing that would let a later attempt take the new name
// as already on the disk and skip its sync (a new data directory or log is removed again; a
// copy of a cut tail too). Without the failure, the same directory opens to a working store.
TEST(FailingCalls, AFailedDirectorySyncFailsTheRoadAndIsNotSkippedNextTime) {
  const fs::path top = lorimet_test::fresh_test_dir("failing-dir-syncs", false);
  const std::string eio = ": " + lorimet::support::os_error_text(EIO);
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> before;
    std::function<std::string(const fs::path& dir)> road;  // the error, or "" on success
    std::function<std::string(const fs::path& dir)> message;
    std::vector<std::string> left;  // the names in the data directory afterwards
  };
  const auto open = [](const fs::path& dir) -> std::string {
    auto o = persist::Store::open(dir, {Policy::Always, 0});
    return o ? "" : o.error().message();
  };
  const Case cases[] = {
      {"a new data directory, and its parents", [](const fs::path&) {}, open,
       [](const fs::path& dir) { return "cannot create " + dir.string(); }, {}},
      {"the endpoint in an empty data directory",
       [](const fs::path& dir) { fs::create_directories(dir); }, open,
       [](const fs::path& dir) {
         return "cannot flush the directory of " + (dir / lock::kEndpointFile).string();
       },
       {"lorimet.lock"}},
      {"a new log",
       [](const fs::path& dir) { fs::create_directories(dir); },
       [](const fs::path& dir) -> std::string {
         auto w = wal::Wal::open(dir / "lorimet.wal", Policy::Always);
         return w ? "" : w.error().message();
       },
       [](const fs::path& dir) {
         return "cannot flush the directory of " + (dir / "lorimet.wal").string();
       },
       {}},
      {"the copy of a cut tail",
       [](const fs::path& dir) {
         history(dir, 3);
         std::ofstream(dir / "lorimet.wal", std::ios::binary | std::ios::app) << "torn";
       },
       [](const fs::path& dir) -> std::string {
         auto copy = wal::save_tail(dir / "lorimet.wal", 16);
         return copy ? "" : copy.error().message();
       },
       [](const fs::path& dir) {
         return "cannot save the cut tail of " + (dir / "lorimet.wal").string();
       },
       {"lorimet.lock", "lorimet.wal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(top);
    const fs::path dir = top / "parent" / "data";
    c.before(dir);
    {
      lorimet::support::file_ops::Override disk(lorimet_test::file_calls::directory_syncs_failing());
      EXPECT_EQ(c.road(dir), c.message(dir) + eio);
    }
    EXPECT_EQ(lorimet_test::names_in(dir), c.left);
    EXPECT_EQ(fs::exists(top), fs::exists(dir)) << "a parent made for it was left without it";
    // Nothing of the failed attempt stands in the way of a sound one.
    EXPECT_EQ(c.road(dir), "");
    auto o = open_store(dir, Policy::Always);
    EXPECT_TRUE(o.db.put("main", "after", val("1")));
  }
  fs::remove_all(top);
}

namespace {

// A log file's disk on which the next sync or write fails, and on which a cut fails while
// `cuts_fail` holds (a failed write that cannot be undone).
struct UndoFails {
  static inline std::atomic<bool> sync_fails{false};
  static inline std::atomic<bool> write_fails{false};
  static inline std::atomic<bool> cuts_fail{false};
  static bool log(int fd) {
    char buf[4096];
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
    return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).ends_with("/lorimet.wal");
  }
  static int fsync(int fd) {
    if (log(fd) && sync_fails.exchange(false)) return errno = EIO, -1;
    return ::fsync(fd);
  }
  static ssize_t pwrite(int fd, const void* b, std::size_t n, off_t o) {
    if (log(fd) && write_fails.exchange(false)) return errno = EIO, -1;
    return ::pwrite(fd, b, n, o);
  }
  static int ftruncate(int fd, off_t length) {
    if (log(fd) && cuts_fail) return errno = EIO, -1;
    return ::ftruncate(fd, length);
  }
};

}  // namespace

// A put the store refuses says, on the writer's thread, whether it may come back from the log
// (core/db.hpp, writes_here): not when its frame was cut off again, nor when a broken log refused
// it before writing; it may when the cut failed, as then the next open can replay the frame
// (which it does here, the cut failing again as the store closes). A log left broken says so
// (log_broken(), with the failure that broke it) and refuses every later put.
TEST(FailingCalls, ARefusedPutSaysWhetherItMayComeBack) {
  using lorimet::core::db::WritesHere;
  using lorimet::core::db::writes_here;
  const fs::path dir = lorimet_test::fresh_test_dir("failing-undo", false);
  const std::string log = (dir / "lorimet.wal").string();
  const std::string eio = lorimet::support::os_error_text(EIO);
  struct Case {
    const char* name;
    bool sync_fails, write_fails, cuts_fail;
    std::string error;   // the put's
    WritesHere counted;  // on the put's thread
    std::string broken;  // broken_text(), or "" when the store goes on
    bool replayed;       // the refused put is there when the directory is opened again
  };
  const Case cases[] = {
      {"a failed sync, its frame cut off", true, false, false, "cannot flush " + log + ": " + eio,
       {0, 0}, "", false},
      {"a failed sync whose cut fails", true, false, true, "cannot flush " + log + ": " + eio,
       {0, 1}, "cannot truncate " + log + ": " + eio, true},
      {"a failed write whose cut fails", false, true, true, "cannot append to " + log + ": " + eio,
       {0, 1}, "cannot append to " + log + ": " + eio, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    auto expected = history(dir, 10);
    {
      // In force until the store has closed: a cut that fails leaves the frame for the next open.
      lorimet::support::file_ops::Override disk({.pwrite = &UndoFails::pwrite,
                                                 .fsync = &UndoFails::fsync,
                                                 .ftruncate = &UndoFails::ftruncate});
      auto o = open_store(dir, Policy::Always);
      UndoFails::sync_fails = c.sync_fails;
      UndoFails::write_fails = c.write_fails;
      UndoFails::cuts_fail = c.cuts_fail;
      const WritesHere before = writes_here();
      auto refused = o.db.put("main", "refused", val("r"));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string(), c.error);
      const WritesHere after = writes_here();
      EXPECT_EQ(
          (WritesHere{after.published - before.published, after.uncertain - before.uncertain}),
          c.counted);
      EXPECT_EQ(o.store->log_broken(), !c.broken.empty());
      EXPECT_EQ(o.store->refusing(), !c.broken.empty());
      EXPECT_EQ(o.store->broken_text(), c.broken);

      // The next put: taken, or refused by the broken log without a byte written.
      const WritesHere next_before = writes_here();
      auto next = o.db.put("main", "next", val("x"));
      const WritesHere next_after = writes_here();
      if (c.broken.empty()) {
        EXPECT_TRUE(next);
        expected["next"] = "x";
        EXPECT_EQ(next_after.published - next_before.published, 1u);
      } else {
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().to_string(),
                  "cannot append to " + log + ": an earlier failed write could not be undone (" +
                      eio + "); open the data directory again");
        EXPECT_EQ(next_after, next_before);
      }
    }
    UndoFails::cuts_fail = false;
    if (c.replayed) expected["refused"] = "r";
    EXPECT_EQ(main_of(open_store(dir, Policy::Never).db), expected);
  }
  fs::remove_all(dir);
}
