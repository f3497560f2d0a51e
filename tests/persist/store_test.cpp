#include "app/persist/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

#include "support/blake3.hpp"
#include "support/file_ops.hpp"

namespace persist = lorimet::persist;
namespace wal = lorimet::persist::wal;
namespace lock = lorimet::persist::lock;
namespace file_ops = lorimet::support::file_ops;
namespace fs = std::filesystem;
using lorimet::core::journal::Record;
using namespace std::chrono_literals;
using lorimet_test::val;

namespace store_test {
namespace {

using namespace lorimet_test;

std::string frame(const Record& r) {
  std::string p = lorimet::core::journal::encode(r);
  auto len = static_cast<std::uint32_t>(p.size());
  return le32(len) + le64(wal::checksum(len, p)) + p;
}
const std::string kHeader = std::string("LORIWAL\0\x01\0\0\0\0\0\0\0", 16);

std::optional<std::string> get(const lorimet::core::db::Db& db, std::string_view branch,
                               std::string_view key) {
  auto e = db.get(branch, key);
  if (!e || !*e) return std::nullopt;
  return (*e)->value.str();
}
lorimet::core::id::CommitId genesis() { return *lorimet::core::db::Db::build("main").head("main"); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = lorimet_test::fresh_test_dir("store", false);
    log_ = dir_ / "lorimet.wal";
  }
  void TearDown() override { fs::remove_all(dir_); }

  persist::Opened open(persist::Options o = {}) {
    auto r = persist::Store::open(dir_, o);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) throw std::runtime_error("open failed");
    return std::move(*r);
  }
  fs::path dir_, log_;
};

TEST_F(StoreTest, EmptyDirectoryOpensAndJournalsEveryPut) {
  {
    auto o = open();
    EXPECT_EQ(o.snapshot_records, 0u);
    EXPECT_EQ(o.log_records, 0u);
    EXPECT_FALSE(o.torn);
    EXPECT_EQ(slurp(log_), kHeader);
    EXPECT_TRUE(fs::exists(dir_ / "lorimet.lock"));
    auto e = lock::read_endpoint(dir_);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(e->port);
    EXPECT_EQ(o.db.default_branch(), "main");

    ASSERT_TRUE(o.db.put("main", "k", val("v1")));
    auto after_one = fs::file_size(log_);
    ASSERT_TRUE(o.db.put("main", "k2", val("v2")));
    auto after_two = fs::file_size(log_);
    EXPECT_GT(after_one, 16u);
    EXPECT_GT(after_two, after_one);
    auto r = wal::read(log_);  // exactly one commit frame per put, before it is visible
    ASSERT_TRUE(r);
    ASSERT_EQ(r->records.size(), 2u);
    EXPECT_EQ(r->records[0].get_if<Record::Commit>()->branch, "main");
    EXPECT_NE(o.store->describe().find("Options { fsync: Always, retention: 0 }"),
              std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_ / "lorimet.endpoint"));
  auto o = open();
  EXPECT_EQ(o.log_records, 2u);
  EXPECT_EQ(get(o.db, "main", "k"), "v1");
  EXPECT_EQ(get(o.db, "main", "k2"), "v2");
}

TEST_F(StoreTest, TornTailIsCutOnceAndSavedAside) {
  {
    auto o = open();
    ASSERT_TRUE(o.db.put("main", "a", val("1")));
    ASSERT_TRUE(o.db.put("main", "b", val("2")));
  }
  const std::string whole = slurp(log_);
  const std::string partial = frame(Record(Record::Discard{"x"})).substr(0, 9);
  spit(log_, whole + partial);
  {
    auto o = open();
    EXPECT_EQ(o.log_records, 2u);
    EXPECT_EQ(o.torn, fmt::format("the file ends 9 byte(s) into a record header at offset {}",
                                  whole.size()));
    EXPECT_EQ(o.torn_bytes, 9u);
    ASSERT_TRUE(o.torn_copy);
    EXPECT_EQ(slurp(*o.torn_copy), partial);
    EXPECT_EQ(slurp(log_), whole);
    EXPECT_EQ(get(o.db, "main", "b"), "2");
  }
  auto o = open();
  EXPECT_FALSE(o.torn);
  EXPECT_EQ(o.log_records, 2u);
}

// A bad frame in the middle of the log ends replay there; what follows is reported by size
// and kept in a copy, not silently thrown away.
TEST_F(StoreTest, DamageInTheMiddleIsReportedAndKept) {
  {
    auto o = open();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(o.db.put("main", fmt::format("k{}", i), val("v")));
  }
  std::string bytes = slurp(log_);
  auto r = wal::read(log_);
  ASSERT_TRUE(r);
  std::string damaged = bytes;
  damaged[16 + 20] ^= 0x10;  // inside the first frame's payload
  spit(log_, damaged);
  auto o = open();
  EXPECT_EQ(o.torn, "the record at offset 16 does not match its checksum");
  EXPECT_EQ(o.log_records, 0u);
  EXPECT_EQ(o.torn_bytes, damaged.size() - 16);
  ASSERT_TRUE(o.torn_copy);
  EXPECT_EQ(slurp(*o.torn_copy), damaged.substr(16));
  EXPECT_FALSE(get(o.db, "main", "k4"));
}

TEST_F(StoreTest, SnapshotIsReplayedBeforeTheLog) {
  fs::create_directories(dir_);
  auto g = genesis();
  std::string body = "LORISNAP";
  body += le32(1) + le32(0) + le64(3);
  for (const char* n : {"a", "b", "c"}) {
    std::string rec = lorimet::core::journal::encode(Record(Record::Fork{n, g}));
    body += le32(static_cast<std::uint32_t>(rec.size())) + rec;
  }
  auto d = lorimet::support::blake3(body);
  body.append(reinterpret_cast<const char*>(d.data()), 8);
  spit(dir_ / "lorimet.snapshot", body);
  // The log's discard only makes sense after the snapshot's fork.
  spit(log_, kHeader + frame(Record(Record::Discard{"a"})) + frame(Record(Record::Fork{"d", g})));
  auto o = open();
  EXPECT_EQ(o.snapshot_records, 3u);
  EXPECT_EQ(o.log_records, 2u);
  std::vector<std::string> names;
  for (const auto& b : o.db.branches()) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "d", "main"}));
}

// The branch each fork was made from, as a store shows it.
std::map<std::string, std::optional<std::string>> sources(const lorimet::core::db::Db& db) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& b : db.branches()) out[b.name] = (*db.branch_handle(b.name))->source();
  return out;
}

// The branch a fork was made from is kept through a restart (the log's fork records), a fold
// (the snapshot) and a restart after it; a source discarded, even one whose name was made
// again, is not named. Forks written by a build that did not record sources read as unknown.
TEST_F(StoreTest, ForkSourcesSurviveRestartsAndFolds) {
  using Sources = std::map<std::string, std::optional<std::string>>;
  const Sources expected = {{"a", "main"}, {"b", "main"}, {"c", "a"},       {"d", std::nullopt},
                            {"e", "a"},    {"f", "main"}, {"main", std::nullopt}, {"past", "b"}};
  auto build = [](lorimet::core::db::Db& db) {
    ASSERT_TRUE(db.fork("main", "a"));
    ASSERT_TRUE(db.put("a", "x", val("1")));
    ASSERT_TRUE(db.merge("a", "main", lorimet::core::merge::MergePolicy::Fail));  // fast-forward
    ASSERT_TRUE(db.fork("main", "b"));
    ASSERT_TRUE(db.put("main", "z", val("3")));
    ASSERT_TRUE(db.put("b", "y", val("2")));
    ASSERT_TRUE(db.fork("a", "c"));
    ASSERT_TRUE(db.fork("main", "gone"));
    ASSERT_TRUE(db.fork("gone", "d"));  // its source is discarded, then made again
    ASSERT_TRUE(db.discard("gone"));
    ASSERT_TRUE(db.fork("main", "gone"));
    ASSERT_TRUE(db.discard("gone"));
    ASSERT_TRUE(db.fork("a", "e"));
    ASSERT_TRUE(db.fork_at("b", 1, "past"));
  };
  {
    auto o = open(persist::Options{wal::FsyncPolicy::Always, 2});
    build(o.db);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(o.db.fork("main", "f"));
    EXPECT_EQ(sources(o.db), expected);
  }
  {
    auto o = open(persist::Options{wal::FsyncPolicy::Always, 2});
    EXPECT_EQ(sources(o.db), expected);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(o.db.put("main", "m", val(std::to_string(i))));
    auto f = o.store->fold(o.db);
    ASSERT_TRUE(f) << f.error();
    EXPECT_GT(f->dropped, 0u);
    EXPECT_EQ(sources(o.db), expected);
  }
  ASSERT_EQ(slurp(dir_ / "lorimet.snapshot").substr(8, 4), le32(7));
  {
    auto o = open(persist::Options{wal::FsyncPolicy::Always, 2});
    EXPECT_EQ(sources(o.db), expected);
    ASSERT_TRUE(o.db.discard("a"));  // after the fold, in the new log
    Sources after = expected;
    after.erase("a");
    after["c"] = after["e"] = std::nullopt;
    EXPECT_EQ(sources(o.db), after);
  }
  // A log written before sources were recorded: tag 2 forks only.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  const auto g = genesis();
  spit(log_, kHeader + frame(Record(Record::Fork{"old", g})) + frame(Record(Record::Fork{"new", g, "old"})));
  auto o = open();
  EXPECT_EQ(sources(o.db), (Sources{{"main", std::nullopt}, {"new", "old"}, {"old", std::nullopt}}));
}

TEST_F(StoreTest, FailuresLeaveTheDirectoryFreeAndTheLogUntouched) {
  fs::create_directories(dir_);
  const std::string torn_tail = "\x05\x00";
  lorimet::core::id::CommitId::Bytes unknown{};
  unknown.fill(0x11);
  Record::Commit orphan;
  orphan.branch = "main";
  orphan.parents = {lorimet::core::id::CommitId(unknown)};
  orphan.seq = 1;
  using lorimet::core::error::Error;
  // Records the engine refuses: replay stops, and nothing in the directory is changed.
  const std::vector<std::pair<Record, Error>> refused = {
      {Record(Record::Move{"nowhere", genesis()}), Error::NoSuchBranch{"nowhere"}},
      {Record(orphan), Error::NoSuchCommit{lorimet::core::id::CommitId(unknown)}},
  };
  for (const auto& [record, error] : refused) {
    SCOPED_TRACE(error.to_string());
    const std::string bad_log = kHeader + frame(record) + torn_tail;
    spit(log_, bad_log);
    auto r = persist::Store::open(dir_, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), persist::OpenError::Kind::Replay);
    EXPECT_EQ(r.error().message(),
              "the recorded history could not be replayed: " + error.to_string());
    EXPECT_EQ(slurp(log_), bad_log);  // not cut, though its tail is torn
    EXPECT_FALSE(fs::exists(dir_ / "lorimet.endpoint"));
    EXPECT_FALSE(lock::owner(dir_));
  }

  spit(log_, std::string("LORIWAL\0\x02\0\0\0\0\0\0\0", 16));
  auto r = persist::Store::open(dir_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), persist::OpenError::Kind::Wal);
  EXPECT_FALSE(fs::exists(dir_ / "lorimet.endpoint"));

  spit(log_, "");
  spit(dir_ / "lorimet.snapshot", "short");
  r = persist::Store::open(dir_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), persist::OpenError::Kind::Snapshot);
  EXPECT_EQ(slurp(log_), "");
}

TEST_F(StoreTest, HeldDirectoryIsRefusedAndUntouched) {
  auto l = lock::DirLock::acquire(dir_);
  ASSERT_TRUE(l);
  auto e = lock::Endpoint::for_this_process();
  e.port = 4711;
  ASSERT_TRUE(l->publish(e));
  auto r = persist::Store::open(dir_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), persist::OpenError::Kind::Lock);
  EXPECT_EQ(r.error().message(),
            fmt::format("this data directory is in use by process {}, serving on "
                        "127.0.0.1:4711.\nOnly one process can write to a Lorimet data "
                        "directory at a time.",
                        ::getpid()));
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_EQ(lock::read_endpoint(dir_), e);
}

// Removing lorimet.lock under an open store does not let a second open in to write the same
// log: it is refused as held, and the first store's writes all stay.
TEST_F(StoreTest, RemovedLockFileDoesNotLetASecondStoreIn) {
  auto first = open();
  ASSERT_TRUE(first.db.put("main", "a", {}));
  ASSERT_TRUE(fs::remove(dir_ / "lorimet.lock"));
  auto second = persist::Store::open(dir_, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), persist::OpenError::Kind::Lock);
  EXPECT_EQ(second.error().message(),
            fmt::format("this data directory is in use by process {}.\nOnly one process can "
                        "write to a Lorimet data directory at a time.",
                        ::getpid()));
  ASSERT_TRUE(first.db.put("main", "b", {}));
  first = persist::Opened{lorimet::core::db::Db::build("main"), nullptr, {}, 0, 0, 0, {}, {}, {}, 0, 0, {}, {}};
  auto again = open();
  EXPECT_EQ(again.log_records, 2u);
}

// An endpoint that cannot be published gives the directory up again: no record is left
// that would name this process as the owner, and the lock is free.
TEST_F(StoreTest, FailedPublishReleasesTheLock) {
  fs::create_directories(dir_ / "lorimet.endpoint" / "in-the-way");
  auto r = persist::Store::open(dir_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), persist::OpenError::Kind::Lock);
  EXPECT_EQ(r.error().message(), "cannot install " + (dir_ / "lorimet.endpoint").string() +
                                     ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(dir_ / "lorimet.endpoint" / "in-the-way"));
  EXPECT_FALSE(fs::exists(dir_ / "lorimet.endpoint.tmp"));
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_FALSE(lock::owner(dir_));
  auto l = lock::DirLock::acquire(dir_);
  EXPECT_TRUE(l) << l.error().message();
}

TEST_F(StoreTest, HeaderPrefixLogFromACrashedCreateOpens) {
  fs::create_directories(dir_);
  spit(log_, kHeader.substr(0, 6));
  auto o = open();
  EXPECT_EQ(slurp(log_), kHeader);
  EXPECT_TRUE(o.db.put("main", "k", val("v")));
}

// --- injected faults -----------------------------------------------------------------------

struct Faults {
  static inline std::atomic<int> fsyncs{0};
  static inline std::atomic<int> fail_fsync{0};
  static inline std::atomic<int> fsync_delay_ms{0};
  static inline std::atomic<int> enospc{0};
  static inline fs::path watch;  // when set, fsync notes whether this file exists
  static inline std::atomic<bool> watched_existed{false};
  static void reset() {
    fsyncs = 0;
    fail_fsync = 0;
    fsync_delay_ms = 0;
    enospc = 0;
    watch.clear();
    watched_existed = false;
  }
  static ssize_t pwrite(int fd, const void* b, size_t n, off_t off) {
    if (enospc > 0) {
      --enospc;
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, b, n, off);
  }
  static int fsync(int fd) {
    ++fsyncs;
    if (!watch.empty()) watched_existed = fs::exists(watch);
    if (int d = fsync_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    if (fail_fsync > 0) {
      --fail_fsync;
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
  static file_ops::Ops ops() { return {.pwrite = &Faults::pwrite, .fsync = &Faults::fsync}; }
};

class StoreFaultTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Faults::reset();
  }
};

TEST_F(StoreFaultTest, FailedAppendsAreRefusedAndNeverReplayed) {
  file_ops::Override ov(Faults::ops());
  {
    auto o = open();
    ASSERT_TRUE(o.db.put("main", "a", val("1")));
    Faults::fail_fsync = 1;
    auto r = o.db.put("main", "b", val("2"));
    ASSERT_FALSE(r);
    const auto* j = r.error().get_if<lorimet::core::error::Error::Journal>();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->text, "cannot flush " + log_.string() + ": Input/output error (os error 5)");
    EXPECT_FALSE(get(o.db, "main", "b"));
    Faults::enospc = 1;
    r = o.db.put("main", "c", val("3"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<lorimet::core::error::Error::Journal>()->text,
              "cannot append to " + log_.string() + ": No space left on device (os error 28)");
    ASSERT_TRUE(o.db.put("main", "d", val("4")));  // the store stays usable
  }
  auto o = open();
  EXPECT_FALSE(o.torn);
  EXPECT_EQ(o.log_records, 2u);
  EXPECT_EQ(get(o.db, "main", "a"), "1");
  EXPECT_FALSE(get(o.db, "main", "b"));
  EXPECT_FALSE(get(o.db, "main", "c"));
  EXPECT_EQ(get(o.db, "main", "d"), "4");
}

// Concurrent writers on different branches share syncs, and a failed shared sync fails
// exactly the writers whose frames it covered: what reopens is what was acknowledged.
TEST_F(StoreFaultTest, ConcurrentWritersShareSyncsAndFailTogether) {
  file_ops::Override ov(Faults::ops());
  constexpr int kThreads = 8, kPuts = 25;
  std::vector<std::vector<bool>> acked(kThreads, std::vector<bool>(kPuts, false));
  {
    auto o = open();
    for (int t = 0; t < kThreads; ++t)
      ASSERT_TRUE(o.db.create_branch(fmt::format("b{}", t), genesis()));
    Faults::fsyncs = 0;
    Faults::fsync_delay_ms = 2;
    std::vector<std::thread> threads;
    std::atomic<int> go{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ++go;
        while (go < kThreads) std::this_thread::yield();
        for (int i = 0; i < kPuts; ++i) {
          if (t == 0 && i == kPuts / 2) Faults::fail_fsync = 1;
          acked[t][i] = o.db.put(fmt::format("b{}", t), fmt::format("k{}", i), val("v")).has_value();
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_LT(Faults::fsyncs.load(), kThreads * kPuts / 2);  // syncs were shared
  }
  Faults::reset();
  auto o = open();
  EXPECT_FALSE(o.torn);
  int failures = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPuts; ++i) {
      SCOPED_TRACE(fmt::format("b{} k{}", t, i));
      EXPECT_EQ(get(o.db, fmt::format("b{}", t), fmt::format("k{}", i)).has_value(), acked[t][i]);
      failures += !acked[t][i];
    }
  EXPECT_GE(failures, 1);
}

TEST_F(StoreFaultTest, IntervalSyncsOnItsOwnAndBeforeReleasingTheLock) {
  file_ops::Override ov(Faults::ops());
  {
    auto o = open({wal::FsyncPolicy::Interval, 0});
    Faults::fsyncs = 0;
    ASSERT_TRUE(o.db.put("main", "a", val("1")));
    EXPECT_EQ(Faults::fsyncs.load(), 0);
    EXPECT_TRUE(o.store->with_wal([](wal::Wal& w) { return w.dirty(); }));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // The flusher counts the sync before it marks the log clean: wait for both.
    while ((Faults::fsyncs.load() == 0 || o.store->with_wal([](wal::Wal& w) { return w.dirty(); })) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Faults::fsyncs.load(), 1);
    EXPECT_FALSE(o.store->with_wal([](wal::Wal& w) { return w.dirty(); }));

    ASSERT_TRUE(o.db.put("main", "b", val("2")));
    Faults::watch = dir_ / "lorimet.endpoint";  // removed when the lock is dropped
  }
  EXPECT_EQ(Faults::fsyncs.load(), 2);
  EXPECT_TRUE(Faults::watched_existed.load());  // the last sync came before the release
}

// Once a sync of the log has failed, the frames it covered may be gone from the disk, and a
// later sync on the same file succeeds without bringing them back. A flush must go on saying
// so, also when the failed sync was the interval flusher's own, whose error nobody sees.
TEST_F(StoreFaultTest, FlushKeepsReportingAFailedSync) {
  file_ops::Override ov(Faults::ops());
  for (wal::FsyncPolicy policy : {wal::FsyncPolicy::Interval, wal::FsyncPolicy::Never}) {
    SCOPED_TRACE(std::string(policy.text()));
    fs::remove_all(dir_);
    Faults::reset();
    auto o = open({policy, 0});
    Faults::fsyncs = 0;
    ASSERT_TRUE(o.db.put("main", "a", val("1")));
    Faults::fail_fsync = 1;
    if (policy == wal::FsyncPolicy::Interval) {
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      while (Faults::fsyncs.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      ASSERT_EQ(Faults::fsyncs.load(), 1);  // the flusher's sync, which failed
    } else {
      ASSERT_FALSE(o.store->flush());
    }
    for (int i = 0; i < 2; ++i) {
      auto f = o.store->flush();
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(),
                "cannot flush " + log_.string() + ": Input/output error (os error 5)");
    }
    ASSERT_TRUE(o.db.put("main", "b", val("2")));  // appends go on
  }
}

TEST_F(StoreFaultTest, NeverSyncsOnlyWhenAsked) {
  file_ops::Override ov(Faults::ops());
  auto o = open({wal::FsyncPolicy::Never, 0});
  Faults::fsyncs = 0;
  ASSERT_TRUE(o.db.put("main", "a", val("1")));
  ASSERT_TRUE(o.store->flush());
  ASSERT_TRUE(o.store->flush());
  EXPECT_EQ(Faults::fsyncs.load(), 1);
}

// A disk that behaves as the kernel does when writing back fails: the failed sync reports the
// error once, what it did not make durable is gone (modelled by cutting the file back to its
// length at the last good sync), and a later sync on the same file succeeds.
struct LossyDisk {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline off_t synced = 0;
  static inline bool fail_next = false;
  static inline int enospc = 0;
  static inline bool hold = false, held = false, released = false;
  static void reset() {
    std::lock_guard lk(mu);
    synced = 0;
    fail_next = hold = held = released = false;
    enospc = 0;
  }
  static ssize_t pwrite(int fd, const void* b, size_t n, off_t off) {
    {
      std::lock_guard lk(mu);
      if (enospc > 0) {
        --enospc;
        errno = ENOSPC;
        return -1;
      }
    }
    return ::pwrite(fd, b, n, off);
  }
  static int fsync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    std::unique_lock lk(mu);
    if (S_ISREG(st.st_mode) && fail_next) {
      fail_next = false;
      (void)::ftruncate(fd, synced);
      errno = EIO;
      return -1;
    }
    if (S_ISREG(st.st_mode) && hold) {
      hold = false;
      held = true;
      cv.notify_all();
      cv.wait(lk, [] { return released; });
    }
    lk.unlock();
    int r = ::fsync(fd);
    lk.lock();
    if (r == 0 && S_ISREG(st.st_mode)) synced = st.st_size;
    return r;
  }
  static file_ops::Ops ops() { return {.pwrite = &LossyDisk::pwrite, .fsync = &LossyDisk::fsync}; }
};

// A writer whose frame cannot be written removes it again while another writer's frame waits
// for the sync in progress to end. The cut must not consume a write-back error that belongs to
// the waiting frame: that writer would then be acknowledged by the next sync, which succeeds,
// although its frame never reached the disk. (The engine hands the store one batch at a time;
// this drives the store as a journal shared by several appenders.)
TEST_F(StoreFaultTest, FailedWriteDoesNotSwallowTheSyncErrorOfAWaitingWriter) {
  LossyDisk::reset();
  file_ops::Override ov(LossyDisk::ops());
  auto put_on = [](std::string branch, std::string key) {
    Record::Commit c;
    c.branch = std::move(branch);
    c.parents = {genesis()};
    c.seq = 1;
    c.message = "put " + key;
    c.ops.emplace_back(lorimet::core::entry::Op::Put{key, val(key)});
    return Record(std::move(c));
  };
  bool acked_x = false, acked_y = false, acked_z = false;
  {
    auto o = open();
    for (const char* b : {"b1", "b2", "b3"}) ASSERT_TRUE(o.db.create_branch(b, genesis()));
    ASSERT_TRUE(o.db.put("main", "a", val("1")));
    {
      std::lock_guard lk(LossyDisk::mu);
      LossyDisk::hold = true;
    }
    std::thread t1([&] { acked_x = o.store->append(put_on("b1", "x")).has_value(); });
    {
      std::unique_lock lk(LossyDisk::mu);
      LossyDisk::cv.wait(lk, [] { return LossyDisk::held; });
    }
    auto end = [&] { return o.store->with_wal([](wal::Wal& w) { return w.end(); }); };
    const auto before = end();
    std::thread t2([&] { acked_y = o.store->append(put_on("b2", "y")).has_value(); });
    while (end() == before) std::this_thread::sleep_for(1ms);
    {
      std::lock_guard lk(LossyDisk::mu);
      LossyDisk::enospc = 1;
      LossyDisk::fail_next = true;  // the disk loses what is not yet synced
    }
    acked_z = o.store->append(put_on("b3", "z")).has_value();
    {
      std::lock_guard lk(LossyDisk::mu);
      LossyDisk::released = true;
    }
    LossyDisk::cv.notify_all();
    t1.join();
    t2.join();
  }
  EXPECT_FALSE(acked_z);
  auto o = open();
  EXPECT_FALSE(o.torn) << *o.torn;
  EXPECT_EQ(get(o.db, "main", "a"), "1");
  EXPECT_EQ(get(o.db, "b1", "x").has_value(), acked_x);
  EXPECT_EQ(get(o.db, "b2", "y").has_value(), acked_y);
  EXPECT_FALSE(get(o.db, "b3", "z"));
}

}  // namespace

}  // namespace store_test
