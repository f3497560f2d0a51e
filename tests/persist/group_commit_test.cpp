// Many writers on one store under `always`: their changes go to the log in batches, one write
// and one sync each. What they get back, what the log holds and what a reopen gives must be
// exactly what the same changes made one at a time in the log's order give; a failed sync
// fails its whole batch and nothing else; and no reader ever sees a change whose frame is not
// yet on the disk, nor does a power cut lose one that was acknowledged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/store.hpp"
#include "core/txn.hpp"
#include "support/file_ops.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/db_state.hpp"
#include "tests/core/values.hpp"

namespace persist = lorimet::persist;
namespace wal = lorimet::persist::wal;
namespace file_ops = lorimet::support::file_ops;
namespace fs = std::filesystem;
using lorimet::core::db::Db;
using lorimet::core::entry::Value;
using lorimet::core::error::Error;
using lorimet::core::error::Result;
using lorimet::core::id::CommitId;
using lorimet::core::journal::Record;
using lorimet::core::merge::MergeOutcome;
using lorimet::core::merge::MergePolicy;
using namespace std::chrono_literals;
using lorimet_test::val;

namespace {

std::optional<std::string> get(const Db& db, std::string_view branch, std::string_view key) {
  auto e = db.get(branch, key);
  if (!e || !*e) return std::nullopt;
  return (*e)->value.str();
}

persist::Opened open_store(const fs::path& dir) {
  auto r = persist::Store::open(dir, {});
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

void wait_queued(const Db& db, std::size_t n) {
  while (db.queued() < n) std::this_thread::yield();
}

// ---- equivalence with one change at a time ----

// One change a thread made, what it got back, and how to make it again.
struct Done {
  enum class Kind { Put, Del, Txn, Fork, Merge, Discard } kind;
  int thread = 0;
  std::size_t index = 0;  // in the thread's own order
  std::string branch;     // the branch written; for a merge the target
  std::string other;      // Fork: the new branch; Merge: the source
  std::string key, value, key2;  // Txn: put key/value, delete key2
  MergePolicy policy = MergePolicy::Fail;
  std::optional<CommitId> id;           // the commit or head it returned
  std::optional<MergeOutcome> merged;   // a merge's outcome
  bool ok = false;
};

std::string message_of(const Done& d) {
  switch (d.kind) {
    case Done::Kind::Put: return "put " + d.key;
    case Done::Kind::Del: return "delete " + d.key;
    case Done::Kind::Txn: return fmt::format("txn {}.{}", d.thread, d.index);
    case Done::Kind::Merge:
      return fmt::format("merge {} into {} ({})", d.other, d.branch, d.policy.text());
    default: return {};
  }
}

// Makes the change on `db`, filling in what it returned.
void make(Db& db, Done& d) {
  switch (d.kind) {
    case Done::Kind::Put: {
      auto r = db.put(d.branch, d.key, val(d.value));
      d.ok = r.has_value();
      if (r) d.id = *r;
      break;
    }
    case Done::Kind::Del: {
      auto r = db.del(d.branch, d.key);
      d.ok = r.has_value();
      if (r) d.id = *r;
      break;
    }
    case Done::Kind::Txn: {
      auto t = lorimet::core::txn::Txn::open(db, d.branch);
      if (!t) break;
      EXPECT_TRUE(t->put(d.key, val(d.value)));
      EXPECT_TRUE(t->del(d.key2));
      auto r = std::move(*t).commit(message_of(d));
      d.ok = r.has_value();
      if (r) d.id = *r;
      break;
    }
    case Done::Kind::Fork: {
      auto r = db.fork(d.branch, d.other);
      d.ok = r.has_value();
      if (r) d.id = *r;
      break;
    }
    case Done::Kind::Merge: {
      auto r = db.merge(d.other, d.branch, d.policy);
      d.ok = r.has_value();
      if (r) {
        d.merged = *r;
        d.id = r->head;
      }
      break;
    }
    case Done::Kind::Discard:
      d.ok = db.discard(d.branch).has_value();
      break;
  }
}

// Sixteen threads make a seeded random mix of puts, deletes, transactions, forks, merges and
// discards on three shared branches and their own forks. Then the same changes are made one at
// a time, in the order the log holds their records: every change returns what it returned
// under the queue, and the store ends the same; reopening the directory gives it too.
TEST(GroupCommitTest, EquivalentToOneChangeAtATimeInTheLogsOrder) {
  const fs::path dir = lorimet_test::fresh_test_dir("group-equiv", false);
  constexpr int kThreads = 16, kChanges = 120;
  const std::vector<std::string> shared{"main", "b1", "b2"};
  std::vector<std::vector<Done>> done(kThreads);
  lorimet_test::State concurrent;
  {
    auto o = open_store(dir);
    ASSERT_TRUE(o.db.create_branch("b1", *o.db.head("main")));
    ASSERT_TRUE(o.db.create_branch("b2", *o.db.head("main")));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(4242 + t);
        std::vector<std::string> forks;
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        for (std::size_t i = 0; i < kChanges; ++i) {
          Done d;
          d.thread = t;
          d.index = i;
          d.branch = shared[rng() % shared.size()];
          d.key = fmt::format("k{}", rng() % 16);
          d.value = fmt::format("t{}.{}", t, i);
          const auto roll = rng() % 100;
          if (roll < 30) {
            d.kind = Done::Kind::Put;
          } else if (roll < 40) {
            // Each thread deletes its own key only, so a delete that found nothing to delete
            // (and returned a head another change made) is told apart by the thread's order.
            d.kind = Done::Kind::Del;
            d.key = fmt::format("k{}", t % 16);
          } else if (roll < 52) {
            d.kind = Done::Kind::Txn;
            d.key2 = fmt::format("k{}", rng() % 16);
          } else if (roll < 62 || forks.empty()) {
            d.kind = Done::Kind::Fork;
            d.other = fmt::format("f{}.{}", t, i);
          } else if (roll < 74) {
            d.kind = Done::Kind::Put;
            d.branch = forks[rng() % forks.size()];
          } else if (roll < 90) {
            d.kind = Done::Kind::Merge;
            const std::string mine = forks[rng() % forks.size()];
            d.other = mine;
            if (rng() % 3 == 0) std::swap(d.branch, d.other);  // a shared branch into mine
            const MergePolicy policies[] = {MergePolicy::Fail, MergePolicy::Ours, MergePolicy::Theirs};
            d.policy = policies[rng() % 3];
          } else {
            d.kind = Done::Kind::Discard;
            const auto at = rng() % forks.size();
            d.branch = forks[at];
            forks.erase(forks.begin() + static_cast<std::ptrdiff_t>(at));
          }
          make(o.db, d);
          if (d.kind == Done::Kind::Fork && d.ok) forks.push_back(d.other);
          done[t].push_back(std::move(d));
        }
      });
    }
    for (auto& th : threads) th.join();
    concurrent = lorimet_test::state_of(o.db);
  }

  // Which change wrote each record of the log.
  auto log = wal::read(dir / "lorimet.wal");
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->torn);
  std::multimap<CommitId, Done*> by_id;
  std::map<std::string, Done*> forks, discards;
  for (auto& mine : done) {
    for (auto& d : mine) {
      if (!d.ok) continue;
      if (d.kind == Done::Kind::Fork) forks[d.other] = &d;
      else if (d.kind == Done::Kind::Discard) discards[d.branch] = &d;
      else by_id.emplace(*d.id, &d);
    }
  }
  std::vector<Done*> order;
  std::set<Done*> placed;
  ASSERT_GE(log->records.size(), 2u);
  for (std::size_t r = 2; r < log->records.size(); ++r) {  // after the two setup forks
    const Record& rec = log->records[r];
    Done* who = nullptr;
    if (const auto* c = rec.get_if<Record::Commit>()) {
      const CommitId id = lorimet::core::commit::Commit::compute_id(c->parents, c->message, c->ops);
      auto [lo, hi] = by_id.equal_range(id);
      for (auto it = lo; it != hi && !who; ++it)
        if (!placed.contains(it->second) && message_of(*it->second) == c->message) who = it->second;
    } else if (const auto* f = rec.get_if<Record::Fork>()) {
      who = forks[f->name];
    } else if (const auto* d = rec.get_if<Record::Discard>()) {
      who = discards[d->name];
    } else if (const auto* m = rec.get_if<Record::Move>()) {
      auto [lo, hi] = by_id.equal_range(m->commit);
      for (auto it = lo; it != hi && !who; ++it) {
        Done* x = it->second;
        if (!placed.contains(x) && x->kind == Done::Kind::Merge && x->branch == m->name &&
            x->merged->kind == lorimet::core::merge::MergeKind::FastForward)
          who = x;
      }
    }
    ASSERT_TRUE(who) << "record " << r << " has no change that wrote it";
    placed.insert(who);
    order.push_back(who);
  }
  // Each thread's changes are in the log in the thread's own order.
  std::vector<std::size_t> last(kThreads, 0);
  std::vector<bool> any(kThreads, false);
  for (const Done* d : order) {
    if (any[d->thread]) {
      EXPECT_GT(d->index, last[d->thread]) << "thread " << d->thread;
    }
    last[d->thread] = d->index;
    any[d->thread] = true;
  }
  RecordProperty("records", static_cast<int>(log->records.size()));
  int merged = 0, forwarded = 0;
  for (const Done* d : order)
    if (d->merged) (d->merged->kind == lorimet::core::merge::MergeKind::Merged ? merged : forwarded)++;
  EXPECT_GT(merged, 0);
  EXPECT_GT(forwarded, 0);

  // The same changes one at a time, in that order.
  Db one = Db::build("main");
  ASSERT_TRUE(one.create_branch("b1", *one.head("main")));
  ASSERT_TRUE(one.create_branch("b2", *one.head("main")));
  for (const Done* d : order) {
    Done again = *d;
    again.id.reset();
    again.merged.reset();
    make(one, again);
    SCOPED_TRACE(fmt::format("thread {} change {}: {}", d->thread, d->index, message_of(*d)));
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.id, d->id);
    if (d->merged) {
      ASSERT_TRUE(again.merged);
      EXPECT_EQ(again.merged->kind, d->merged->kind);
      EXPECT_EQ(again.merged->changed, d->merged->changed);
      EXPECT_EQ(again.merged->conflicts, d->merged->conflicts);
      EXPECT_EQ(again.merged->base, d->merged->base);
    }
  }
  EXPECT_EQ(lorimet_test::state_of(one), concurrent);
  auto reopened = open_store(dir);
  EXPECT_EQ(lorimet_test::state_of(reopened.db), concurrent);
  fs::remove_all(dir);
}

// ---- the disk, as a fault-injecting file layer ----

// Syncs can be held until the test lets them go, or fail with EIO. Every sync that succeeds
// on the log notes how far the log is on the disk, and every value the frames up to there put.
struct Disk {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int syncs = 0;
  static inline bool hold_next = false, holding = false, fail_next = false;
  static inline fs::path log;
  static inline std::uint64_t synced = 0;
  static inline std::set<std::string> synced_values;
  static void reset(fs::path log_path) {
    std::lock_guard lk(mu);
    syncs = 0;
    hold_next = holding = fail_next = false;
    log = std::move(log_path);
    synced = 0;
    synced_values.clear();
  }
  // Reads the frames between the last noted end and `end`, noting the values they put.
  static void note_synced(int fd, std::uint64_t end) {
    const std::uint64_t from = std::max<std::uint64_t>(synced, wal::kHeaderLen);
    if (end <= from) return;
    std::string bytes(end - from, '\0');
    if (::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from)) !=
        static_cast<ssize_t>(bytes.size()))
      return;
    std::uint64_t at = 0;
    while (at + wal::kFrameHeaderLen <= bytes.size()) {
      std::uint32_t len = 0;
      for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(bytes[at + i]);
      auto rec = lorimet::core::journal::decode(
          std::string_view(bytes).substr(at + wal::kFrameHeaderLen, len));
      if (rec) {
        if (const auto* c = rec->get_if<Record::Commit>())
          for (const auto& op : c->ops)
            if (const auto* p = op.put()) synced_values.insert(p->value.value.str());
      }
      at += wal::kFrameHeaderLen + len;
    }
    synced = end;
  }
  static int fsync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    std::unique_lock lk(mu);
    ++syncs;
    const bool fail = std::exchange(fail_next, false);  // a sync held already is not failed
    if (hold_next) {
      hold_next = false;
      holding = true;
      cv.notify_all();
      cv.wait(lk, [] { return !holding; });
    }
    if (fail) {
      errno = EIO;
      return -1;
    }
    lk.unlock();
    const int r = ::fsync(fd);
    lk.lock();
    struct stat path_st {};
    if (r == 0 && S_ISREG(st.st_mode) && ::stat(log.c_str(), &path_st) == 0 &&
        path_st.st_ino == st.st_ino)
      note_synced(fd, static_cast<std::uint64_t>(st.st_size));
    return r;
  }
  static void wait_held() {
    std::unique_lock lk(mu);
    cv.wait(lk, [] { return holding; });
  }
  static void release() {
    std::lock_guard lk(mu);
    holding = false;
    cv.notify_all();
  }
  static file_ops::Ops ops() { return {.fsync = &Disk::fsync}; }
};

class GroupCommitDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = lorimet_test::fresh_test_dir("group-disk", false);
    Disk::reset(dir_ / "lorimet.wal");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A sync that fails under a batch of fifteen writers fails every one of them with the log's
// error and publishes none of their changes; the writer before and the writer after are
// unaffected, and the store reopens to exactly what was acknowledged.
TEST_F(GroupCommitDiskTest, FailedSyncFailsTheWholeBatchAndOnlyIt) {
  file_ops::Override ov(Disk::ops());
  const std::string failure =
      "cannot flush " + (dir_ / "lorimet.wal").string() + ": Input/output error (os error 5)";
  {
    auto o = open_store(dir_);
    Disk::syncs = 0;
    {
      std::lock_guard lk(Disk::mu);
      Disk::hold_next = true;
    }
    std::thread first([&] { EXPECT_TRUE(o.db.put("main", "first", val("1"))); });
    Disk::wait_held();
    constexpr int kBatch = 15;
    std::vector<Result<CommitId>> got(kBatch);
    std::vector<std::thread> batch;
    for (int i = 0; i < kBatch; ++i)
      batch.emplace_back([&, i] { got[i] = o.db.put("main", fmt::format("k{}", i), val("v")); });
    wait_queued(o.db, 1 + kBatch);
    {
      std::lock_guard lk(Disk::mu);
      Disk::fail_next = true;  // the next sync: the batch's
    }
    Disk::release();
    first.join();
    for (auto& t : batch) t.join();
    for (int i = 0; i < kBatch; ++i) {
      ASSERT_FALSE(got[i]) << i;
      EXPECT_EQ(got[i].error(), Error(Error::Journal{failure}));
      EXPECT_FALSE(get(o.db, "main", fmt::format("k{}", i)));
    }
    // The first writer's, the whole batch's (which failed), and the one that makes the cut of
    // the batch's frames durable.
    EXPECT_EQ(Disk::syncs, 3);
    EXPECT_EQ(get(o.db, "main", "first"), "1");
    ASSERT_TRUE(o.db.put("main", "after", val("2")));  // the store goes on
    EXPECT_EQ((*o.db.log("main")).size(), 3u);  // genesis, first, after
  }
  auto o = open_store(dir_);
  EXPECT_FALSE(o.torn);
  EXPECT_EQ(o.log_records, 2u);
  EXPECT_EQ(get(o.db, "main", "first"), "1");
  EXPECT_EQ(get(o.db, "main", "after"), "2");
  EXPECT_FALSE(get(o.db, "main", "k0"));
}

// One writer alone: every put is its own batch, one frame and one sync, and it never waits
// for company.
TEST_F(GroupCommitDiskTest, OneWriterAloneSyncsOncePerPut) {
  file_ops::Override ov(Disk::ops());
  auto o = open_store(dir_);
  Disk::syncs = 0;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(o.db.put("main", fmt::format("k{}", i), val("v")));
  EXPECT_EQ(Disk::syncs, 40);
  EXPECT_EQ(wal::read(dir_ / "lorimet.wal")->records.size(), 40u);
}

// Thirty-two writers on one branch and a reader. The reader checks that every value it reads
// is in a frame the disk has already synced. At a random moment the power goes: what the disk
// holds (the log up to its last sync) is opened elsewhere, and every put acknowledged before
// that moment is there.
TEST_F(GroupCommitDiskTest, ReadersSeeOnlySyncedValuesAndAPowerCutKeepsEveryAcknowledgedPut) {
  file_ops::Override ov(Disk::ops());
  constexpr int kWriters = 32, kPuts = 60;
  std::mt19937 rng(std::random_device{}());
  auto o = open_store(dir_);
  std::mutex acked_mu;
  std::vector<std::string> acked;
  std::atomic<bool> stop{false};
  std::atomic<int> unsynced_reads{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto view = o.db.read("main");
      ASSERT_TRUE(view);
      for (const auto& [key, e] : view->list("", std::nullopt)) {
        const std::string v = e->value.str();
        std::lock_guard lk(Disk::mu);
        if (!Disk::synced_values.contains(v)) ++unsynced_reads;
        ++reads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPuts; ++i) {
        const std::string v = fmt::format("w{}.{}", w, i);
        ASSERT_TRUE(o.db.put("main", fmt::format("w{}/{}", w, i), val(v)));
        std::lock_guard lk(acked_mu);
        acked.push_back(v);
      }
    });
  // On a slow machine the window below could pass before the first put is acknowledged, and
  // the cut would then check nothing: it comes a while after the first acknowledgement.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(acked_mu);
      if (!acked.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The cut: first what was acknowledged, then how far the disk is (it only grows), so every
  // acknowledged put is inside what survives.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(5, 80)(rng)));
  std::vector<std::string> promised;
  {
    std::lock_guard lk(acked_mu);
    promised = acked;
  }
  std::uint64_t on_disk;
  {
    std::lock_guard lk(Disk::mu);
    on_disk = Disk::synced;
  }
  const std::string survived = lorimet_test::slurp(dir_ / "lorimet.wal").substr(0, on_disk);
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(unsynced_reads.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
  RecordProperty("acknowledged_at_cut", static_cast<int>(promised.size()));
  EXPECT_FALSE(promised.empty()) << "no put acknowledged within 10 s";

  const fs::path after = dir_ / "after-power-cut";
  fs::create_directories(after);
  lorimet_test::spit(after / "lorimet.wal", survived);
  auto back = open_store(after);
  EXPECT_FALSE(back.torn);
  std::set<std::string> there;
  const auto listed = back.db.list("main", "");
  for (const auto& [k, e] : *listed) there.insert(e->value.str());
  for (const std::string& v : promised) EXPECT_TRUE(there.contains(v)) << v << " was lost";
}

// ---- a log removed under its store ----

// Removes the log the first time the test's call is made on it once armed: right after a
// batch's frames are written, or just before they are synced.
struct Remover {
  static inline std::atomic<bool> armed{false};
  static inline fs::path log;
  static void remove_if_log(int fd) {
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0 || ::stat(log.c_str(), &named) != 0 ||
        opened.st_ino != named.st_ino)
      return;
    if (armed.exchange(false)) ::unlink(log.c_str());
  }
  static ssize_t pwrite(int fd, const void* bytes, std::size_t n, off_t at) {
    const ssize_t written = ::pwrite(fd, bytes, n, at);
    remove_if_log(fd);
    return written;
  }
  static int fsync(int fd) {
    remove_if_log(fd);
    return ::fsync(fd);
  }
};

// A log removed (`rm -rf` of its directory) between a batch's write and its acknowledgement:
// whatever the fsync policy, no writer from then on is told its put was made, none of their
// puts is visible, and the store has disowned itself; the put before stays.
TEST(LogRemovedTest, NothingIsAcknowledgedIntoALogThatLostItsName) {
  struct Case {
    const char* name;
    wal::FsyncPolicy policy;
    file_ops::Ops ops;
  };
  const std::vector<Case> cases = {
      {"always, removed after the write", wal::FsyncPolicy::Always, {.pwrite = &Remover::pwrite}},
      {"always, removed before the sync", wal::FsyncPolicy::Always, {.fsync = &Remover::fsync}},
      {"interval", wal::FsyncPolicy::Interval, {.pwrite = &Remover::pwrite}},
      {"never", wal::FsyncPolicy::Never, {.pwrite = &Remover::pwrite}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = lorimet_test::fresh_test_dir("log-removed", false);
    Remover::log = dir / "lorimet.wal";
    file_ops::Override ov(c.ops);
    auto opened = persist::Store::open(dir, {.fsync = c.policy});
    ASSERT_TRUE(opened) << opened.error().message();
    std::optional<persist::Opened> o(std::move(*opened));
    ASSERT_TRUE(o->db.put("main", "before", val("1")));
    EXPECT_FALSE(o->store->log_removed());

    Remover::armed = true;
    constexpr int kWriters = 8;
    std::vector<Result<CommitId>> got(kWriters);
    {
      std::vector<std::jthread> writers;
      for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] { got[i] = o->db.put("main", fmt::format("k{}", i), val("v")); });
    }
    EXPECT_FALSE(Remover::armed) << "the log was never removed";
    EXPECT_TRUE(o->store->log_removed());
    const Error gone(Error::Journal{o->store->disowned_text()});
    for (int i = 0; i < kWriters; ++i) {
      ASSERT_FALSE(got[i]) << i;
      EXPECT_EQ(got[i].error(), gone);
      EXPECT_FALSE(get(o->db, "main", fmt::format("k{}", i)));
    }
    EXPECT_EQ(get(o->db, "main", "before"), "1");
    EXPECT_EQ((*o->db.log("main")).size(), 2u);  // genesis, before
    o.reset();
    fs::remove_all(dir);
  }
}

// A directory moved away under its store: the log keeps its name there, so the store's writes
// are safe and still acknowledged.
TEST(LogRemovedTest, ALogMovedWithItsDirectoryStillTakesWrites) {
  const fs::path dir = lorimet_test::fresh_test_dir("log-moved", false);
  const fs::path moved = dir.parent_path() / (dir.filename().string() + ".old");
  fs::remove_all(moved);
  {
    auto o = open_store(dir);
    fs::rename(dir, moved);
    ASSERT_TRUE(o.db.put("main", "after the move", val("1")));
    EXPECT_FALSE(o.store->log_removed());
  }
  auto back = open_store(moved);
  EXPECT_EQ(get(back.db, "main", "after the move"), "1");
  fs::remove_all(moved);
}

}  // namespace
