/*
 * Tests the data-directory lock: acquiring and releasing it, publishing and parsing the endpoint
 * record, the owner and holder probes, make_private, token generation and the page build hash. For
 * cross-process cases a fixture starts a child that runs the LockHelper.Hold test with two
 * environment variables. That child takes the lock, prints "ready <pid>" and keeps the lock until
 * its stdin is closed, while the parent probes the same directory. acquire_counting installs an
 * open hook through file_ops::Override that counts opens of the lock file, which shows whether
 * acquire tried again before giving up. Each fixture test works inside a fresh directory that
 * TearDown removes.
 */
#include "app/persist/lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/common/test_files.hpp"

#include "app/brain_page/page.hpp"
#include "support/file_ops.hpp"
#include "tests/common/child_process.hpp"

namespace lock = lorimet::persist::lock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace lorimet_test;

// How many times `acquire` tried to take the lock: each attempt opens the lock file anew.
std::atomic<int> lock_opens{0};

int counting_open(const char* path, int flags, mode_t mode) {
  // Only paths ending in the lock file name are counted, so opens of the endpoint record or its
  // temp file do not raise the count. The call is then passed to the real open so the lock behaves
  // as usual.
  if (std::string_view(path).ends_with(lock::kLockFile)) ++lock_opens;
  return lorimet::support::file_ops::system_open(path, flags, mode);
}

std::expected<lock::DirLock, lock::LockError> acquire_counting(const fs::path& dir) {
  lorimet::support::file_ops::Ops ops;
  ops.open = counting_open;
  // The override lasts until this function returns, so it covers exactly one acquire. Resetting
  // the counter first makes lock_opens describe that call alone.
  lorimet::support::file_ops::Override counted(ops);
  lock_opens = 0;
  return lock::DirLock::acquire(dir);
}


// Child side of the cross-process tests: takes the lock on LORIMET_TEST_HOLD_DIR, publishes
// an endpoint as LORIMET_TEST_HOLD_MODE says, reports "ready <pid>" and holds the lock until
// the parent closes our stdin.
TEST(LockHelper, Hold) {
  const char* dir = std::getenv("LORIMET_TEST_HOLD_DIR");
  // In a normal test run the variable is unset and this test does nothing.
  if (!dir) GTEST_SKIP() << "only run as a child";
  std::string mode = std::getenv("LORIMET_TEST_HOLD_MODE");
  auto l = lock::DirLock::acquire(dir);
  // On failure the child prints "failed <message>", which ends the parent's read loop in hold()
  // and makes its expectation show the message.
  if (!l) {
    lorimet_test::say("failed " + l.error().message());
    return;
  }
  // "port" publishes a record with port 4711, which the parent expects in the Held error text.
  // "stale" publishes a record whose pid names no live process. Any other mode, such as "none",
  // publishes nothing.
  if (mode == "port") {
    auto e = lock::Endpoint::for_this_process();
    e.port = 4711;
    (void)l->publish(e);
  } else if (mode == "stale") {
    lock::Endpoint e = lock::Endpoint::for_this_process();
    e.pid = 999999999;  // no such process
    e.port = 1;
    (void)l->publish(e);
  }
  // The pid is printed so the parent can compare it with the pid reported in the error and by the
  // probes.
  lorimet_test::say(fmt::format("ready {}", ::getpid()));
  lorimet_test::wait_for_stdin_close();
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = lorimet_test::fresh_test_dir("lock");
    dir_ = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A child holding dir_ in `mode` ("port", "none" or "stale"); its pid.
  pid_t hold(lorimet_test::Child& c) {
    EXPECT_TRUE(c.started());
    // Each read waits up to 10 seconds. Lines are skipped until one starts with "ready " or
    // "failed", and the pid is parsed from the text after the six characters of "ready ". With no
    // line it returns 0, and callers assert the pid is positive.
    auto line = c.read_line(10s);
    while (line && !line->starts_with("ready ") && !line->starts_with("failed"))
      line = c.read_line(10s);  // gtest's own chatter comes first
    EXPECT_TRUE(line && line->starts_with("ready ")) << line.value_or("(nothing)");
    return line ? std::atoi(line->c_str() + 6) : 0;
  }
  lorimet_test::Child child(const std::string& mode) {
    return lorimet_test::Child("LockHelper.Hold",
                               {{"LORIMET_TEST_HOLD_DIR", dir_.string()},
                                {"LORIMET_TEST_HOLD_MODE", mode}});
  }

  // root_ is new for each test. dir_ is not created in SetUp, so tests can check that acquire
  // makes it.
  fs::path root_, dir_;
};

TEST_F(LockTest, EndpointBytesAndKeyOrder) {
  lock::Endpoint e;
  e.version = 1;
  e.pid = 42;
  e.port = 4711;
  e.token = "t";
  e.read_token = "r";
  e.started_unix = 1700000000;
  e.lorimet_version = "0.3.0";
  e.page_build = "0123456789ab";
  // Keys are rendered in a fixed order with two-space indents and a final newline. Parsing the
  // rendered text must give back an equal Endpoint.
  EXPECT_EQ(e.render(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"pid\": 42,\n"
            "  \"port\": 4711,\n"
            "  \"token\": \"t\",\n"
            "  \"read_token\": \"r\",\n"
            "  \"started_unix\": 1700000000,\n"
            "  \"lorimet_version\": \"0.3.0\",\n"
            "  \"page_build\": \"0123456789ab\"\n"
            "}\n");
  EXPECT_EQ(lock::parse_endpoint(e.render()), e);

  auto mine = lock::Endpoint::for_this_process();
  // A fresh process record leaves out port, token and read_token, so optional fields that are
  // absent are not rendered at all.
  EXPECT_EQ(mine.render(), fmt::format("{{\n  \"version\": 1,\n  \"pid\": {},\n  \"started_unix\": "
                                       "{},\n  \"lorimet_version\": \"0.3.0\",\n  \"page_build\": "
                                       "\"{}\"\n}}\n",
                                       ::getpid(), mine.started_unix, lorimet::brain_page::page_build()));
  // started_unix must fall within the five seconds before now.
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(mine.started_unix, now);
  EXPECT_GE(mine.started_unix + 5, now);
}

TEST_F(LockTest, ReadingEndpoints) {
  const std::string base = R"("version": 1, "pid": 7, "started_unix": 3)";
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  // Parsing accepts unknown keys of any shape, null optionals and trailing white space. It rejects
  // a missing started_unix, any repeated key (even a repeat with the same value), wrong types, a
  // port above 65535, a negative pid, text after the object, empty input and invalid UTF-8.
  const std::vector<Case> cases = {
      {"minimal", "{" + base + "}", true},
      {"extra key", "{" + base + R"(, "colour": [1, {"a": 2}]})", true},
      {"null optional", "{" + base + R"(, "port": null, "token": null})", true},
      {"trailing white space", "{" + base + "}\n\n  ", true},
      {"missing started_unix", R"({"version": 1, "pid": 7})", false},
      {"repeated key", "{" + base + R"(, "pid": 8})", false},
      {"repeated optional key", "{" + base + R"(, "port": 1, "port": 1})", false},
      {"wrong type", R"({"version": 1, "pid": "7", "started_unix": 3})", false},
      {"port out of range", "{" + base + R"(, "port": 70000})", false},
      {"negative pid", R"({"version": 1, "pid": -7, "started_unix": 3})", false},
      {"text after the object", "{" + base + "} x", false},
      {"not JSON", "pid=7", false},
      {"empty", "", false},
      {"not UTF-8", "{" + base + ", \"token\": \"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lock::parse_endpoint(c.text).has_value(), c.readable);
  }
  auto e = lock::parse_endpoint("{" + base + R"(, "port": null, "token": "x"})");
  ASSERT_TRUE(e);
  // A null port reads as an absent optional, not as zero.
  EXPECT_FALSE(e->port);
  EXPECT_EQ(e->token, "x");
  EXPECT_EQ(e->pid, 7u);
}

TEST_F(LockTest, AcquireCreatesPublishesAndReleases) {
  fs::path nested = root_ / "a" / "b" / "data";
  spit(root_ / "placeholder", "");
  {
    // acquire creates the missing parent directories and makes the data directory 0700. No
    // endpoint record exists until publish is called.
    auto l = lock::DirLock::acquire(nested);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(mode_of(nested), 0700u);
    EXPECT_TRUE(fs::exists(nested / "lorimet.lock"));
    EXPECT_FALSE(fs::exists(nested / "lorimet.endpoint"));

    auto e = lock::Endpoint::for_this_process();
    // publish leaves the record at mode 0600 and no .tmp file behind.
    ASSERT_TRUE(l->publish(e));
    EXPECT_EQ(slurp(nested / "lorimet.endpoint"), e.render());
    EXPECT_EQ(mode_of(nested / "lorimet.endpoint"), 0600u);
    EXPECT_FALSE(fs::exists(nested / "lorimet.endpoint.tmp"));
    EXPECT_EQ(lock::read_endpoint(nested), e);
    EXPECT_EQ(lock::owner(nested), e);  // held by us: the probe sees the record

    e.port = 9;  // publishing again replaces the record
    ASSERT_TRUE(l->publish(e));
    EXPECT_EQ(lock::read_endpoint(nested), e);
  }
  // Once the DirLock is destroyed, its record is gone but the lock file stays, and owner reports
  // nobody.
  EXPECT_FALSE(fs::exists(nested / "lorimet.endpoint"));
  EXPECT_TRUE(fs::exists(nested / "lorimet.lock"));
  EXPECT_FALSE(lock::owner(nested));

  // A path written with a trailing separator names the same directory, kept private too.
  fs::path slashed = root_ / "c" / "data";
  ASSERT_TRUE(lock::DirLock::acquire(slashed.string() + "/"));
  EXPECT_EQ(mode_of(slashed), 0700u);
}

TEST_F(LockTest, AcquireRemovesStaleEndpointAndTempFile) {
  fs::create_directories(dir_);
  spit(dir_ / "lorimet.endpoint", R"({"version": 1, "pid": 1, "started_unix": 0})");
  spit(dir_ / "lorimet.endpoint.tmp", "half");
  // The leftover record names pid 1, yet acquire still removes it once it holds the lock.
  auto l = lock::DirLock::acquire(dir_);
  ASSERT_TRUE(l);
  EXPECT_FALSE(fs::exists(dir_ / "lorimet.endpoint"));
  ASSERT_TRUE(l->publish(lock::Endpoint::for_this_process()));
  EXPECT_TRUE(fs::exists(dir_ / "lorimet.endpoint"));
}

TEST_F(LockTest, PublishRefusesASymlinkedTempFile) {
  auto l = lock::DirLock::acquire(dir_);
  ASSERT_TRUE(l);
  // Even a temp name planted as a symlink is never followed: it is removed and recreated.
  fs::path target = root_ / "elsewhere";
  spit(target, "keep");
  fs::create_symlink(target, dir_ / "lorimet.endpoint.tmp");
  ASSERT_TRUE(l->publish(lock::Endpoint::for_this_process()));
  // The target's content is unchanged, which shows publish did not write through the planted
  // symlink.
  EXPECT_EQ(slurp(target), "keep");
}

TEST_F(LockTest, SecondProcessGetsTheHolderAndPort) {
  auto c = child("port");
  pid_t pid = hold(c);
  ASSERT_GT(pid, 0);
  auto l = acquire_counting(dir_);
  ASSERT_FALSE(l);
  // The Held error carries the child's pid and the port from its record.
  EXPECT_EQ(l.error().kind(), lock::LockError::Kind::Held);
  EXPECT_EQ(l.error().message(),
            fmt::format("this data directory is in use by process {}, serving on "
                        "127.0.0.1:4711.\nOnly one process can write to a Lorimet data "
                        "directory at a time.",
                        pid));
  // A single open of the lock file means acquire did not retry, because the holder's record names
  // a live process.
  EXPECT_EQ(lock_opens.load(), 1);  // a live owner's record ends the wait at once
  auto o = lock::owner(dir_);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->pid, static_cast<std::uint32_t>(pid));
  // Closing stdin lets the child exit and release the lock.
  c.close_stdin();
  c.wait();
  // The holder is gone (it dropped its lock): the directory can be taken.
  EXPECT_TRUE(lock::DirLock::acquire(dir_));
}

// Removing the lock file under a holder lets nobody else in: the next acquire makes a new
// lock file, but the holder still owns the directory.
TEST_F(LockTest, RemovedLockFileStillKeepsASecondWriterOut) {
  auto c = child("port");
  pid_t pid = hold(c);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(fs::remove(dir_ / "lorimet.lock"));
  // Even with the lock file path removed, acquire still reports the child as the holder, with its
  // pid and port.
  auto l = lock::DirLock::acquire(dir_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), lock::LockError::Kind::Held);
  EXPECT_EQ(l.error().pid(), static_cast<std::uint32_t>(pid));
  EXPECT_EQ(l.error().port(), std::optional<std::uint16_t>(4711));
  auto o = lock::owner(dir_);  // not free, and its record stays
  ASSERT_TRUE(o);
  EXPECT_EQ(o->pid, static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(fs::exists(dir_ / "lorimet.endpoint"));
  c.close_stdin();
  c.wait();
  auto again = lock::DirLock::acquire(dir_);
  EXPECT_TRUE(again) << again.error().message();
}

// A holder tells whether `lorimet.lock` is still the file it locked. Once its directory was
// removed and made anew, the path names another owner's directory: publishing and letting go
// touch nothing of it.
TEST_F(LockTest, AHolderWhoseDirectoryWasReplacedTouchesNothingOfTheNewOne) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    bool held;
  };
  // still_held is true while the lock file path is still the file the holder opened. Removing the
  // record does not change that. A removed or recreated lock file, or a removed directory, makes
  // it false.
  const std::vector<Case> cases = {
      {"untouched", [] {}, true},
      {"endpoint removed", [&] { fs::remove(dir_ / "lorimet.endpoint"); }, true},
      {"lock file removed", [&] { fs::remove(dir_ / "lorimet.lock"); }, false},
      {"lock file made anew",
       [&] {
         fs::remove(dir_ / "lorimet.lock");
         spit(dir_ / "lorimet.lock", "");
       },
       false},
      {"directory removed", [&] { fs::remove_all(dir_); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new directory, so the spoil step of one case does not carry over to
    // the next.
    fs::remove_all(dir_);
    auto l = lock::DirLock::acquire(dir_);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(l->publish(lock::Endpoint::for_this_process()));
    c.spoil();
    EXPECT_EQ(l->still_held(), c.held);
  }

  // The directory removed, and taken by another process that published its own record.
  fs::remove_all(dir_);
  auto taken = lock::DirLock::acquire(dir_);
  ASSERT_TRUE(taken);
  // The lock is held in an optional so reset() can destroy it at a chosen point, after the child
  // has taken the new directory.
  std::optional<lock::DirLock> old(std::move(*taken));
  fs::remove_all(dir_);
  auto other = child("port");
  const pid_t pid = hold(other);
  ASSERT_GT(pid, 0);
  const std::string theirs = slurp(dir_ / "lorimet.endpoint");
  EXPECT_FALSE(old->still_held());
  // publish fails and writes neither a record nor a temp file into the child's directory.
  EXPECT_FALSE(old->publish(lock::Endpoint::for_this_process())) << "it went nowhere";
  EXPECT_EQ(slurp(dir_ / "lorimet.endpoint"), theirs);
  EXPECT_FALSE(fs::exists(dir_ / "lorimet.endpoint.tmp"));
  // Destroying the old lock leaves the child's record and ownership in place.
  old.reset();
  EXPECT_EQ(slurp(dir_ / "lorimet.endpoint"), theirs) << "the new owner's record stays";
  EXPECT_EQ(lock::owner(dir_)->pid, static_cast<std::uint32_t>(pid));
  other.close_stdin();
  other.wait();
}

TEST_F(LockTest, HolderWithoutReadableLiveRecordIsSaidAsSuchAfterWaiting) {
  // A holder that published nothing ("none") or published a record for a dead pid ("stale") gives
  // the same "no endpoint yet" error.
  for (std::string mode : {"none", "stale"}) {
    SCOPED_TRACE(mode);
    auto c = child(mode);
    const pid_t pid = hold(c);
    ASSERT_GT(pid, 0);
    auto t0 = std::chrono::steady_clock::now();
    auto l = acquire_counting(dir_);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(),
              "this data directory is held by a process that published no endpoint yet.\nOnly "
              "one process can write to a Lorimet data directory at a time.");
    // Waited out for about a second, trying again meanwhile.
    EXPECT_GE(took, 900ms);
    // More than one open of the lock file shows that acquire retried during the wait of about one
    // second.
    EXPECT_GT(lock_opens.load(), 1);
    // The probe still sees the directory held, and by whom the lock file says.
    auto h = lock::holder(dir_);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pid, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(h->endpoint.has_value(), mode == "stale");
    c.close_stdin();
    c.wait();
    // Once the child has exited, holder reports nobody.
    EXPECT_FALSE(lock::holder(dir_));
  }
}

TEST_F(LockTest, TheLockFileIsPrivateAndNamesItsHolder) {
  // A directory made by someone else, open to all, with an old lock file open to all.
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  spit(dir_ / "lorimet.lock", "");
  ::chmod((dir_ / "lorimet.lock").c_str(), 0666);
  {
    auto l = lock::DirLock::acquire(dir_);
    ASSERT_TRUE(l) << l.error().message();
    // acquire narrows a lock file that was open to all down to 0600 and writes the holder's pid
    // followed by a newline.
    EXPECT_EQ(mode_of(dir_ / "lorimet.lock"), 0600u);
    EXPECT_EQ(slurp(dir_ / "lorimet.lock"), fmt::format("{}\n", ::getpid()));
  }
  fs::remove(dir_ / "lorimet.lock");
  auto l = lock::DirLock::acquire(dir_);
  ASSERT_TRUE(l);
  // A lock file that acquire creates is also 0600.
  EXPECT_EQ(mode_of(dir_ / "lorimet.lock"), 0600u) << "a new one too, whatever the umask";
}

TEST_F(LockTest, MakePrivate) {
  struct Case {
    std::string name;
    unsigned mode;
    std::vector<std::string> files;
    unsigned after;
    std::string notice;  // "" for none
  };
  // A directory that is empty or holds only lorimet.wal, lorimet-sidecar.json and lorimet.lock is
  // narrowed to 0700 with a notice. One holding any other file keeps its mode and gets a different
  // notice. A directory already at 0700 gets no notice.
  const std::vector<Case> cases = {
      {"private already", 0700, {"lorimet.wal"}, 0700, ""},
      {"only Lorimet's files", 0755, {"lorimet.wal", "lorimet-sidecar.json", "lorimet.lock"}, 0700,
       "{} could be opened by other users (mode 0755); it is now private (mode 0700)"},
      {"empty, group only", 0750, {}, 0700,
       "{} could be opened by other users (mode 0750); it is now private (mode 0700)"},
      {"someone else's files too", 0755, {"lorimet.wal", "notes.txt"}, 0755,
       "{} can be opened by other users (mode 0755), and holds files that are not Lorimet's, so it "
       "was left as it is; make it private (chmod go-rwx) or keep the data elsewhere"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& f : c.files) spit(dir_ / f, "");
    ::chmod(dir_.c_str(), c.mode);
    auto notice = lock::make_private(dir_);
    // The expected notice holds {} for the directory path, so it is formatted at run time.
    EXPECT_EQ(notice.value_or(""), c.notice.empty() ? "" : fmt::format(fmt::runtime(c.notice), dir_.string()))
        << c.name;
    EXPECT_EQ(mode_of(dir_), c.after) << c.name;
    // After narrowing, a second call returns no notice. The check only applies to cases that end
    // at 0700.
    EXPECT_FALSE(lock::make_private(dir_).has_value() && c.after == 0700) << c.name << ": said once";
  }
}

TEST_F(LockTest, DyingHolderReleasesTheLock) {
  auto c = child("port");
  ASSERT_GT(hold(c), 0);
  // A killed holder never runs its release code, so its record stays, but its lock no longer keeps
  // acquire out.
  c.kill();
  c.wait();
  EXPECT_TRUE(fs::exists(dir_ / "lorimet.endpoint"));  // left behind by the dead owner
  auto l = lock::DirLock::acquire(dir_);
  ASSERT_TRUE(l) << l.error().message();
  // The new holder removes the record left by the dead owner.
  EXPECT_FALSE(fs::exists(dir_ / "lorimet.endpoint"));
}

TEST_F(LockTest, OwnerProbe) {
  // No lock file: nothing, and nothing is created.
  EXPECT_FALSE(lock::owner(dir_));
  EXPECT_FALSE(fs::exists(dir_));
  fs::create_directories(dir_);
  EXPECT_FALSE(lock::owner(dir_));
  EXPECT_TRUE(fs::is_empty(dir_));
  // A free directory with a leftover record: nothing, and the record is removed.
  spit(dir_ / "lorimet.lock", "");
  spit(dir_ / "lorimet.endpoint", lock::Endpoint::for_this_process().render());
  // With no holder, owner removes the leftover record but keeps the lock file.
  EXPECT_FALSE(lock::owner(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "lorimet.endpoint"));
  EXPECT_TRUE(fs::exists(dir_ / "lorimet.lock"));
}

TEST_F(LockTest, AcquireFailures) {
  spit(root_ / "file", "");
  auto l = lock::DirLock::acquire(root_ / "file");
  ASSERT_FALSE(l);
  // Errors read "cannot create|open <path>: <system message> (os error N)". Here the data path is
  // a regular file, and below the lock file name is a directory.
  EXPECT_EQ(l.error().message(),
            "cannot create " + (root_ / "file").string() + ": Not a directory (os error 20)");
  fs::create_directories(dir_ / "lorimet.lock");
  l = lock::DirLock::acquire(dir_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "cannot open " + (dir_ / "lorimet.lock").string() +
                                     ": Is a directory (os error 21)");
}

TEST(Token, SixtyFourHexDigitsAndFresh) {
  std::set<std::string> seen;
  // Twenty tokens are drawn. Each must be 64 lowercase hex digits, and all must be distinct.
  for (int i = 0; i < 20; ++i) {
    auto t = lock::new_token();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(PageBuild, IsTheSha256OfPageStyleAndScript) {
  const std::string assets = std::string(LORIMET_SOURCE_DIR) + "/app/assets/brain/";
  // page_build must equal the first 12 hex digits of SHA-256 over index.html, brain.css and
  // brain.js concatenated in that order. The build must define LORIMET_SOURCE_DIR, and the shell
  // needs sha256sum.
  std::string cmd = "cat '" + assets + "index.html' '" + assets + "brain.css' '" + assets +
                    "brain.js' | sha256sum";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  ::pclose(f);
  EXPECT_EQ(lorimet::brain_page::page_build(), std::string(buf, 12));
  // Repeated calls give the same value.
  EXPECT_EQ(lorimet::brain_page::page_build(), lorimet::brain_page::page_build());
}

}  // namespace
