// Bounded history: a store with a retention folds what lies before each branch's window into
// its snapshot. Everything inside the windows (reads at every sequence, heads, ids, branch
// lists, diffs, merges) stays what it is in the same history without folding, also after a
// reopen; reads before a window say where the kept history begins. A fold that is killed or
// fails at any step leaves a directory that opens to the same store, acknowledged writes
// included. Snapshots and logs of earlier builds open unchanged.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/folder.hpp"
#include "app/persist/store.hpp"
#include "support/file_ops.hpp"
#include "tests/common/child_process.hpp"
#include "tests/common/sanitized.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

namespace persist = lorimet::persist;
namespace wal = lorimet::persist::wal;
namespace file_ops = lorimet::support::file_ops;
namespace fs = std::filesystem;
using lorimet::core::db::Db;
using lorimet::core::entry::Value;
using lorimet::core::error::Error;
using lorimet::core::id::CommitId;
using lorimet::core::merge::MergePolicy;
using namespace std::chrono_literals;
using lorimet_test::val;

namespace {

persist::Opened open_store(const fs::path& dir, std::uint64_t retention,
                           persist::wal::FsyncPolicy fsync = persist::wal::FsyncPolicy::Never) {
  auto r = persist::Store::open(dir, {fsync, retention});
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// A result as text, for comparing the same change on two databases.
template <class T>
std::string shown(const lorimet::core::error::Result<T>& r) {
  if (!r) return "error: " + r.error().to_string();
  if constexpr (std::is_same_v<T, CommitId>) {
    return r->to_hex();
  } else if constexpr (std::is_same_v<T, lorimet::core::merge::MergeOutcome>) {
    return fmt::format("{} {} [{}] [{}] {}", static_cast<int>(r->kind), r->head.to_hex(),
                       fmt::join(r->changed, ","), fmt::join(r->conflicts, ","), r->base.to_hex());
  } else {
    return "ok";
  }
}

// Every field of every entry of a commit's map, in key order.
std::string entries_of(const lorimet::core::commit::EntryMap& map) {
  std::string out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const auto& e = *it.value();
    out += fmt::format("{}={}/{}/{}/{}/{};", it.key(), e.value.view(), e.importance,
                       e.created_seq, e.last_access_seq, e.meta.size());
  }
  return out;
}

// Compares what `folded` keeps of every branch with `whole`: heads, branch lists, every read at
// every sequence inside the window, the history listed, and diffs between branches. A window is
// a branch's last `retention` commits, less what was folded before the branch was made at a
// past sequence (a gap below its fork point, past which what is still held answers). Reads
// the window does not hold must name where the kept history begins.
void expect_same_windows(Db& folded, Db& whole, std::uint64_t retention, bool every_entry) {
  ASSERT_EQ(folded.branches(), whole.branches());
  const auto branches = whole.branches();
  for (const auto& b : branches) {
    SCOPED_TRACE(b.name);
    auto kept = folded.history(b.name);
    ASSERT_TRUE(kept);
    const std::uint64_t last = b.seq + 1 > retention ? b.seq + 1 - retention : 0;
    const std::uint64_t fork_point = (*whole.commit(b.forked_at))->seq;
    std::uint64_t from = last;
    if (kept->folded_from) {
      EXPECT_LE(*kept->folded_from, std::max(last, fork_point));
      from = std::max(last, *kept->folded_from);
    }
    std::uint64_t whole_from = from;  // the window's part without a gap
    for (std::uint64_t s = from; s <= b.seq; ++s) {
      auto a = folded.at(b.name, s);
      auto w = whole.at(b.name, s);
      if (!a && s < fork_point && kept->folded_from) {
        ASSERT_EQ(a.error(), Error(Error::FoldedHistory{b.name, *kept->folded_from, retention})) << "seq " << s;
        whole_from = s + 1;
        continue;
      }
      ASSERT_TRUE(a) << "seq " << s << ": " << a.error();
      ASSERT_EQ(a->id(), w->id()) << "seq " << s;
      if (every_entry || s == b.seq || s % 97 == 0) {
        ASSERT_EQ(entries_of(a->entries()), entries_of(w->entries())) << "seq " << s;
      }
    }
    ASSERT_EQ(*folded.log(b.name, b.seq + 1 - whole_from), *whole.log(b.name, b.seq + 1 - whole_from));
    if (kept->folded_from) {
      const std::uint64_t floor = *kept->folded_from;
      auto before = folded.at(b.name, floor - 1);
      ASSERT_FALSE(before);
      EXPECT_EQ(before.error(), Error(Error::FoldedHistory{b.name, floor, retention}));
      auto fork = folded.fork_at(b.name, floor - 1, "never");
      ASSERT_FALSE(fork);
      EXPECT_TRUE(fork.error().holds<Error::FoldedHistory>());
    }
    for (const auto& o : branches) ASSERT_EQ(folded.diff(b.name, o.name), whole.diff(b.name, o.name));
  }
}

}  // namespace

// A seeded random history of puts, deletes, forks, merges and discards over five branches,
// 50,000 commits, on a store that folds with a retention of 1,000 whenever a branch passes its
// window by the margin, beside the same history on a database that never folds. Every change
// gives the same result on both; after each fold and after reopening the store, everything the
// windows hold is the same. Under the sanitizers, which make it more than ten times slower, the
// windows are 200 commits and the history 20,000: as many folds, each comparing less.
TEST(RetentionTest, FoldedHistoryEqualsTheWholeOneInsideTheWindows) {
  constexpr std::uint64_t kRetention = LORIMET_TEST_SANITIZED ? 200 : 1000;
  constexpr std::uint64_t kCommits = LORIMET_TEST_SANITIZED ? 20000 : 50000;
  const fs::path dir = lorimet_test::fresh_test_dir("retention-equal", false);
  std::mt19937_64 rng(20261212);
  Db whole = Db::build("main");
  int folds = 0, refused = 0;
  std::uint64_t dropped = 0;
  {
    auto o = open_store(dir, kRetention);
    Db& folded = o.db;
    std::vector<std::string> names{"main"};
    // Branches made at a past sequence after a fold, and those whose history took one in (by a
    // fork or a merge): a merge with them may need history a fold dropped before they existed.
    std::set<std::string> at_past_seq;
    int next = 0;
    const MergePolicy policies[] = {MergePolicy::Fail, MergePolicy::Ours, MergePolicy::Theirs};
    std::uint64_t commits = 0;  // made by the changes so far
    while (commits < kCommits) {
      const std::string branch = names[rng() % names.size()];
      const std::string key = fmt::format("k{}", rng() % 100);
      const auto roll = rng() % 1000;
      std::string a, w;
      if (roll < 6 && names.size() < 5) {
        const std::string name = fmt::format("f{}", next++);
        a = shown(folded.fork(branch, name));
        w = shown(whole.fork(branch, name));
        if (w.starts_with("error")) {
          ASSERT_EQ(a, w);
          continue;
        }
        names.push_back(name);
        if (at_past_seq.contains(branch)) at_past_seq.insert(name);
      } else if (roll < 9 && names.size() < 5) {
        const std::string name = fmt::format("f{}", next++);
        const std::uint64_t head = (*whole.log(branch, 1))[0].seq;
        // Within what the branch keeps (less, for a branch itself made at a past sequence).
        const std::uint64_t kept_from = folded.history(branch)->folded_from.value_or(0);
        const std::uint64_t back = rng() % std::min<std::uint64_t>(kRetention / 2, head + 1 - kept_from);
        a = shown(folded.fork_at(branch, head - back, name));
        w = shown(whole.fork_at(branch, head - back, name));
        if (!w.starts_with("error")) names.push_back(name);
        if (folds > 0) at_past_seq.insert(name);
      } else if (roll < 40) {
        const std::string other = names[rng() % names.size()];
        const MergePolicy policy = policies[rng() % 3];
        a = shown(folded.merge(other, branch, policy));
        if (a.starts_with("error: branch `")) {
          // Its base would lie in history folded away: only a branch made at a past sequence
          // after a fold gets there. Nothing changed; the whole history does not merge either.
          ASSERT_TRUE(at_past_seq.contains(other) || at_past_seq.contains(branch)) << a;
          ++refused;
          continue;
        }
        w = shown(whole.merge(other, branch, policy));
        if (at_past_seq.contains(other) && !w.starts_with("error")) at_past_seq.insert(branch);
      } else if (roll < 46) {
        if (branch == "main") continue;
        a = shown(folded.discard(branch));
        w = shown(whole.discard(branch));
        std::erase(names, branch);
        at_past_seq.erase(branch);
      } else if (roll < 120) {
        a = shown(folded.del(branch, key));
        w = shown(whole.del(branch, key));
      } else {
        Value v = val(fmt::format("v{}", rng() % 1000));
        v.importance = static_cast<float>(rng() % 11) / 10.0f;
        a = shown(folded.put(branch, key, v));
        w = shown(whole.put(branch, key, v));
      }
      ASSERT_EQ(a, w) << "after " << folds << " folds, " << commits << " commits";
      if (!w.starts_with("error")) ++commits;  // near enough: a few changes make none
      if (folded.fold_due(kRetention, persist::Folder::margin(kRetention))) {
        auto f = o.store->fold(folded);
        ASSERT_TRUE(f) << f.error();
        ++folds;
        dropped += f->dropped;
        expect_same_windows(folded, whole, kRetention, false);
        if (HasFatalFailure()) return;
      }
    }
    ASSERT_GE(folds, 10);
    expect_same_windows(folded, whole, kRetention, true);
  }
  // Everything on disk opens to the same store: the snapshot of the last fold and the log after it.
  auto o = open_store(dir, kRetention);
  expect_same_windows(o.db, whole, kRetention, true);
  EXPECT_LT(o.db.all_commits().size(), whole.all_commits().size() / 4);
  RecordProperty("folds", folds);
  RecordProperty("merges_refused", refused);
  RecordProperty("dropped", static_cast<int>(dropped));
  RecordProperty("held_after_reopen", static_cast<int>(o.db.all_commits().size()));
  fs::remove_all(dir);
}

namespace {

// The same history every time: puts over twenty keys on main, a fork that gets puts of its own
// and is merged back, 400 commits in all. With a retention of 50 most of it can be folded.
constexpr std::uint64_t kSmallRetention = 50;
void known_history(Db& db) {
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(db.put("main", fmt::format("k{}", i % 20), val(fmt::format("v{}", i))));
    if (i == 100) {
      ASSERT_TRUE(db.fork("main", "f"));
    }
    if (i > 100 && i % 3 == 0) {
      ASSERT_TRUE(db.put("f", fmt::format("f{}", i % 7), val(fmt::format("f{}", i))));
    }
    if (i == 300) {
      ASSERT_TRUE(db.merge("f", "main", MergePolicy::Theirs));
    }
  }
}

// The store as opened again matches the known history (main less the writes made after it:
// "late/{n}" and "after") and holds every write in `acknowledged` ("late/{n}" = n on main).
void expect_known_history_and(Db& db, const std::vector<int>& acknowledged) {
  Db whole = Db::build("main");
  known_history(whole);
  EXPECT_EQ(db.head("f"), whole.head("f"));
  auto entries = db.list("main", "");
  ASSERT_TRUE(entries);
  std::map<std::string, std::string> mine, expected;
  for (const auto& [k, e] : *entries)
    if (!k.starts_with("late/") && k != "after") mine[k] = e->value.str();
  const auto whole_entries = whole.list("main", "");
  for (const auto& [k, e] : *whole_entries) expected[k] = e->value.str();
  EXPECT_EQ(mine, expected);
  for (int n : acknowledged) {
    auto e = db.get("main", fmt::format("late/{}", n));
    ASSERT_TRUE(e && *e) << "acknowledged write late/" << n << " is lost";
    EXPECT_EQ((*e)->value.str(), std::to_string(n));
  }
}

// The step of a fold a test stops it at, by the file it touches.
struct Step {
  const char* name;
  const char* file;  // the file whose sync, or whose name, marks the step
  bool at_rename;    // the step is the rename onto `file` (else the sync of `file`)
};
const Step kSteps[] = {
    {"before the new snapshot is synced", "lorimet.snapshot.tmp", false},
    {"after the new snapshot is renamed", "lorimet.snapshot", true},
    {"before the log is started anew", "lorimet.wal.tmp", false},
    {"after the new log is renamed", "lorimet.wal", true},
};

std::string path_of(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// In a child: SIGKILL at the step named by LORIMET_TEST_FOLD_STEP.
struct Killer {
  static inline const Step* step = nullptr;
  static int fsync(int fd) {
    if (step && !step->at_rename && path_of(fd).ends_with(std::string("/") + step->file)) ::raise(SIGKILL);
    return ::fsync(fd);
  }
  static int rename(const char* from, const char* to) {
    const int r = ::rename(from, to);
    if (step && step->at_rename && std::string_view(to).ends_with(std::string("/") + step->file)) ::raise(SIGKILL);
    return r;
  }
};

}  // namespace

// Child: the known history under `always`, then a fold killed at a step while a writer keeps
// putting "late/{n}" on main and reports "{n}" once each put is acknowledged.
TEST(FoldChild, Run) {
  const char* dir = std::getenv("LORIMET_TEST_FOLD_DIR");
  if (!dir) GTEST_SKIP() << "only run as a child";
  const int step = std::atoi(std::getenv("LORIMET_TEST_FOLD_STEP"));
  auto o = open_store(dir, kSmallRetention, persist::wal::FsyncPolicy::Always);
  known_history(o.db);
  Killer::step = &kSteps[step];
  file_ops::Override ov({.fsync = &Killer::fsync, .rename = &Killer::rename});
  lorimet_test::say("ready");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) {
      if (!o.db.put("main", fmt::format("late/{}", n), val(std::to_string(n)))) return;
      lorimet_test::say(std::to_string(n));
    }
  });
  std::this_thread::sleep_for(5ms);
  (void)o.store->fold(o.db);
  stop = true;
  writer.join();
  lorimet_test::say("not killed");
}

// A fold killed at every step: what is on disk opens to the store as it was, every
// acknowledged write included, and goes on working.
TEST(RetentionTest, AFoldKilledAtAnyStepLosesNothing) {
  for (int step = 0; step < static_cast<int>(std::size(kSteps)); ++step) {
    SCOPED_TRACE(kSteps[step].name);
    const fs::path dir = lorimet_test::fresh_test_dir("retention-kill", false);
    lorimet_test::Child c("FoldChild.Run", {{"LORIMET_TEST_FOLD_DIR", dir.string()},
                                            {"LORIMET_TEST_FOLD_STEP", std::to_string(step)}});
    ASSERT_TRUE(c.started());
    std::optional<std::string> line;
    do line = c.read_line(60s);
    while (line && *line != "ready");
    ASSERT_EQ(line, "ready");
    std::vector<int> acknowledged;
    while ((line = c.read_line(60s))) {
      ASSERT_NE(*line, "not killed");
      acknowledged.push_back(std::stoi(*line));
    }
    c.wait();
    {
      auto o = open_store(dir, kSmallRetention);
      expect_known_history_and(o.db, acknowledged);
      ASSERT_TRUE(o.db.put("main", "after", val("1")));
    }
    auto o = open_store(dir, kSmallRetention);
    expect_known_history_and(o.db, acknowledged);
    EXPECT_TRUE(*o.db.get("main", "after"));
    EXPECT_FALSE(fs::exists(dir / "lorimet.snapshot.tmp"));
    EXPECT_FALSE(fs::exists(dir / "lorimet.wal.tmp"));
    fs::remove_all(dir);
  }
}

namespace {

// Fails the sync or the rename of one step's file with EIO (a rename onto the log fails its
// directory sync instead when `dir_sync` is set).
struct Failing {
  static inline const Step* step = nullptr;
  static inline bool dir_sync = false;
  static inline bool renamed = false;
  static int fsync(int fd) {
    const std::string path = path_of(fd);
    if (step && !step->at_rename && path.ends_with(std::string("/") + step->file)) {
      errno = EIO;
      return -1;
    }
    if (dir_sync && renamed && path.find("lorimet.") == std::string::npos) {
      renamed = false;
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
  static int rename(const char* from, const char* to) {
    if (step && step->at_rename && std::string_view(to).ends_with(std::string("/") + step->file)) {
      if (!dir_sync) {
        errno = EIO;
        return -1;
      }
      renamed = true;
    }
    return ::rename(from, to);
  }
};

}  // namespace

// A fold whose sync or rename fails at any step reports it; the store goes on (or, when a new
// log's name may not survive, refuses writes until opened again) and opens to the same store.
TEST(RetentionTest, AFoldFailingAtAnyStepLeavesTheStoreAsItWas) {
  struct Case {
    int step;
    bool dir_sync;
    bool writes_after;  // the store still takes writes
  };
  const Case cases[] = {{0, false, true}, {1, false, true}, {2, false, true},
                        {3, false, true}, {3, true, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{}{}", kSteps[k.step].name, k.dir_sync ? " (its directory sync)" : ""));
    const fs::path dir = lorimet_test::fresh_test_dir("retention-fail", false);
    std::vector<int> acknowledged;
    {
      auto o = open_store(dir, kSmallRetention, persist::wal::FsyncPolicy::Always);
      known_history(o.db);
      Failing::step = &kSteps[k.step];
      Failing::dir_sync = k.dir_sync;
      Failing::renamed = false;
      file_ops::Override ov({.fsync = &Failing::fsync, .rename = &Failing::rename});
      auto f = o.store->fold(o.db);
      EXPECT_FALSE(f);
      // A log whose new name may not survive takes nothing more until it is opened again, and
      // says so; its owner stops on that.
      const std::string log = (dir / "lorimet.wal").string();
      EXPECT_EQ(o.store->log_broken(), !k.writes_after);
      EXPECT_EQ(o.store->refusing(), !k.writes_after);
      if (!k.writes_after) {
        EXPECT_EQ(f.error(),
                  "cannot flush the directory of " + log + ": Input/output error (os error 5)");
        EXPECT_EQ(o.store->broken_text(), f.error());
      }
      const std::string refused = "cannot append to " + log +
                                  ": an earlier failed write could not be undone (Input/output "
                                  "error (os error 5)); open the data directory again";
      for (int n = 0; n < 5; ++n) {
        auto put = o.db.put("main", fmt::format("late/{}", n), val(std::to_string(n)));
        EXPECT_EQ(put.has_value(), k.writes_after) << (put ? "" : put.error().to_string());
        if (put) acknowledged.push_back(n);
        else EXPECT_EQ(put.error().to_string(), refused);
      }
      if (!k.writes_after) {
        auto again = o.store->fold(o.db);  // nor is anything folded again
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), refused);
      }
    }
    auto o = open_store(dir, kSmallRetention);
    expect_known_history_and(o.db, acknowledged);
    EXPECT_TRUE(o.db.put("main", "after", val("1")));
    fs::remove_all(dir);
  }
}

// A fresh data directory holding the snapshot and the log of tests/persist/fixtures/`name`.
fs::path data_dir_of_fixture(std::string_view name, std::string_view tag) {
  const fs::path fixture = fs::path(LORIMET_SOURCE_DIR) / "tests/persist/fixtures" / name;
  const fs::path dir = lorimet_test::fresh_test_dir(tag, false);
  fs::create_directories(dir);
  for (const char* f : {"lorimet.snapshot", "lorimet.wal"}) fs::copy_file(fixture / f, dir / f);
  return dir;
}

// A data directory written by an earlier build (tests/persist/fixtures/earlier-build: a
// snapshot of records, version 1, and a log of generation 0 on top of it) opens unchanged,
// and folds into the new snapshot form from there.
TEST(RetentionTest, AnEarlierBuildsSnapshotAndLogOpenUnchanged) {
  const fs::path dir = data_dir_of_fixture("earlier-build", "retention-earlier");
  const std::string log = lorimet_test::slurp(dir / "lorimet.wal");
  // What that build's run ended with.
  const std::map<std::string, std::string> heads = {
      {"main", "2182662a89869fd352b07e066921de7f115d1dbeb1a5538e1776bf753cfa93c3"},
      {"old", "aab6c20c9b0a24933ba38a00f01afb6e58d0176ef5077e16b4a5340cd79a149d"},
      {"side", "8de55a169f1359d1bb6ec905a3aabea8111969c251189ec5d1ff08ec3937bf14"}};
  auto expect_the_run = [&](Db& db) {
    std::map<std::string, std::string> found;
    for (const auto& b : db.branches()) found[b.name] = b.head.to_hex();
    EXPECT_EQ(found, heads);
    EXPECT_EQ((*db.get("main", "from-snapshot"))->value.str(), "s1");
    EXPECT_EQ((*db.get("main", "s"))->value.str(), "side");
    EXPECT_FALSE(*db.get("main", "k3"));
    EXPECT_EQ((*db.get("old", "o2"))->value.str(), "two");
  };
  {
    auto o = open_store(dir, 0);
    EXPECT_EQ(o.snapshot_records, 4u);
    EXPECT_GT(o.log_records, 30u);
    EXPECT_FALSE(o.torn);
    expect_the_run(o.db);
    EXPECT_EQ((*o.db.log("main")).size(), 34u);
  }
  EXPECT_EQ(lorimet_test::slurp(dir / "lorimet.wal"), log);  // not rewritten
  {
    auto o = open_store(dir, 5);
    auto f = o.store->fold(o.db);
    ASSERT_TRUE(f) << f.error();
    EXPECT_GT(f->dropped, 0u);
    expect_the_run(o.db);
  }
  auto o = open_store(dir, 5);
  expect_the_run(o.db);
  // The window, and whatever of main a merge of the other branches into it still walks.
  const auto history = o.db.history("main");
  EXPECT_TRUE(history->folded_from);
  EXPECT_GE(history->rows.size(), 5u);
  EXPECT_LT(history->rows.size(), 34u);
  EXPECT_EQ(lorimet_test::slurp(dir / "lorimet.snapshot").substr(8, 4), lorimet_test::le32(7));
  fs::remove_all(dir);
}

// A data directory an earlier build folded (tests/persist/fixtures/folded-v2: a version 2
// snapshot of what a fold with a retention of 3 kept, and a log on top of it) opens unchanged,
// merges on the bases it kept, and folds into the current form from there.
TEST(RetentionTest, AnEarlierBuildsFoldedSnapshotOpensUnchanged) {
  const fs::path dir = data_dir_of_fixture("folded-v2", "retention-folded-v2");
  ASSERT_EQ(lorimet_test::slurp(dir / "lorimet.snapshot").substr(8, 4), lorimet_test::le32(2));
  // What that build's run ended with.
  const std::map<std::string, std::string> heads = {
      {"main", "f69d4f620b4ee0fceccf5a2e508a1ec37ccf78dcaa695c3d1ae270756ad5e243"},
      {"old", "41a5da3e0c15deb7b83d42ef103cca86259057b8f4e77d344b7aa96bbd5d1965"},
      {"side", "b2b599fdecc4fc8a5c571eff6a883b1e7cd0143f595abc883fa07cfe7fcd2533"}};
  const std::map<std::string, std::string> maps = {
      {"main", "k0=b late=1 q=6"}, {"old", "k0=b o=1 q=6"}, {"side", "k0=b q=3 s=2"}};
  auto expect_the_run = [&](Db& db) {
    std::map<std::string, std::string> found, mapped;
    for (const auto& b : db.branches()) {
      found[b.name] = b.head.to_hex();
      std::string m;
      auto listed = db.list(b.name, "");
      ASSERT_TRUE(listed) << listed.error();
      for (const auto& [k, e] : *listed) m += (m.empty() ? "" : " ") + k + "=" + e->value.str();
      mapped[b.name] = m;
    }
    EXPECT_EQ(found, heads);
    EXPECT_EQ(mapped, maps);
    auto floor = db.at("main", 5);
    ASSERT_TRUE(floor) << floor.error();
    EXPECT_EQ(floor->id().to_hex(), "8fb68c6153db45861efaa2cf54dbae61a328969da91b9d93453b8bffabe54545");
  };
  {
    auto o = open_store(dir, 3);
    EXPECT_FALSE(o.torn);
    expect_the_run(o.db);
    // `old` was forked from main at seq 9, which the fold kept.
    auto merged = o.db.merge("old", "main", MergePolicy::Fail);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->base.to_hex(), "8d29d6d73624aad1c3c4449706b4d0ed3a160fbaec1101cc7e01aa1148fab5dd");
    EXPECT_EQ(merged->changed, std::vector<std::string>{"o"});
  }
  {
    auto o = open_store(dir, 3);
    auto f = o.store->fold(o.db);
    ASSERT_TRUE(f) << f.error();
  }
  EXPECT_EQ(lorimet_test::slurp(dir / "lorimet.snapshot").substr(8, 4), lorimet_test::le32(7));
  auto o = open_store(dir, 3);
  EXPECT_EQ((*o.db.get("main", "o"))->value.str(), "1");
  EXPECT_EQ((*o.db.get("side", "s"))->value.str(), "2");
  fs::remove_all(dir);
}

// Commits made again after a fold dropped what they held are the commits they were, held again:
// on a branch forked at seq 0 of main after a fold (main put X1 .. X4, f was forked at X4 and
// took 5 puts, main went on to seq 10, the fold kept X4 as f's fork point), making X1 .. X3 again
// and then X4 (the kept commit) again leaves the branch's whole history readable, listed and
// comparable; and a chain of any length made again keeps nothing from folding: the next fold
// drops it again, and the log starts anew.
TEST(RetentionTest, CommitsMadeAgainAreHeldAgainAndFoldAgain) {
  const fs::path dir = lorimet_test::fresh_test_dir("retention-remade", false);
  {
    auto o = open_store(dir, 3);
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(o.db.put("main", "x", val(fmt::format("X{}", i))));
    ASSERT_TRUE(o.db.fork("main", "f"));
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(o.db.put("f", "f", val(std::to_string(i))));
    for (int i = 5; i <= 10; ++i) ASSERT_TRUE(o.db.put("main", "x", val(fmt::format("X{}", i))));
    auto f = o.store->fold(o.db);
    ASSERT_TRUE(f) << f.error();
    ASSERT_GT(f->dropped, 0u);
  }
  auto o = open_store(dir, 3);
  ASSERT_FALSE(o.db.at("main", 2)) << "X2 was folded";
  auto forked = o.db.fork_at("main", 0, "x");
  ASSERT_TRUE(forked) << forked.error();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(o.db.put("x", "x", val(fmt::format("X{}", i))));
  for (const bool x4 : {false, true}) {
    SCOPED_TRACE(x4 ? "with X4 made again" : "X1 to X3 made again");
    if (x4) {
      ASSERT_TRUE(o.db.put("x", "x", val("X4")));
    }
    const auto log = o.db.history("x");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->rows.size(), x4 ? 5u : 4u);
    EXPECT_FALSE(log->folded_from);
    auto at2 = o.db.at("x", 2);
    ASSERT_TRUE(at2) << at2.error();
    EXPECT_EQ(at2->get("x")->value.str(), "X2");
    auto diff = o.db.diff(log->rows.back().id.to_hex(), "x");
    ASSERT_TRUE(diff) << diff.error();
  }
  // X4 made again is the fork point f was made at.
  EXPECT_EQ(*o.db.head("x"), (*o.db.branch_handle("f"))->forked_at);
  for (int i = 5; i <= 16; ++i) ASSERT_TRUE(o.db.put("x", "x", val(fmt::format("X{}", i))));
  auto f = o.store->fold(o.db);
  ASSERT_TRUE(f) << f.error();
  // X1 to X3, X5 to X7 (main holds X8 to X10 in its window) and X11 to X13.
  EXPECT_EQ(f->dropped, 9u);
  EXPECT_LT(fs::file_size(dir / "lorimet.wal"), 1024u);
  EXPECT_EQ(*o.db.history("x")->folded_from, 14u);
  fs::remove_all(dir);
}

// Stores earlier builds folded (tests/persist/fixtures/folded-v2-remade and folded-v3-remade,
// each written with a retention of 3 by the build of its snapshot's version): main put k0 x, a
// branch `side` was forked, main put k0 a1 ... a12, then k0 b and q 1 to 3; side took a put and
// a merge of main; main put q 4 to 6; the stop folded a1 ... a12 away. Making the first N of
// those changes again on a fork of side at seq 1 makes the very commits main holds, so a merge
// of that fork into main is up to date (and builds on the chain's top with work on top of it).
// Those folds did not keep the places of the commits they dropped: a search that reaches where
// they begin refuses, before and after a fold of this build, and never answers on another base.
TEST(RetentionTest, AMergeReachingWhatAnEarlierBuildFoldedIsRefused) {
  for (const char* fixture : {"folded-v2-remade", "folded-v3-remade"}) {
    for (const int again : {1, 3, 8, 9, 12}) {
      for (const bool top : {false, true}) {
        for (const bool fold_first : {false, true}) {
          for (const MergePolicy policy : {MergePolicy::Theirs, MergePolicy::Fail}) {
            SCOPED_TRACE(fmt::format("{}: {} made again{}{}, {}", fixture, again, top ? " with work on top" : "",
                                     fold_first ? ", after a fold" : "", policy.text()));
            const fs::path dir = data_dir_of_fixture(fixture, "retention-remade");
            auto o = open_store(dir, 3);
            if (fold_first) {
              auto f = o.store->fold(o.db);
              ASSERT_TRUE(f) << f.error();
            }
            ASSERT_TRUE(o.db.fork_at("side", 1, "retry"));
            for (int i = 1; i <= again; ++i) ASSERT_TRUE(o.db.put("retry", "k0", val(fmt::format("a{}", i))));
            if (top) {
              ASSERT_TRUE(o.db.put("retry", "top", val("1")));
            }
            const CommitId main_head = *o.db.head("main");
            auto merged = o.db.merge("retry", "main", policy);
            ASSERT_FALSE(merged) << shown(merged);
            EXPECT_TRUE(merged.error().holds<Error::FoldedHistory>()) << merged.error();
            EXPECT_EQ(*o.db.head("main"), main_head);
            EXPECT_EQ((*o.db.get("main", "k0"))->value.str(), "b");
            fs::remove_all(dir);
          }
        }
      }
    }
  }
}

// The background step folds once a branch passes its window by the margin, and once more
// when asked to finish.
TEST(RetentionTest, TheFolderFoldsWhenDueAndAtTheEnd) {
  const fs::path dir = lorimet_test::fresh_test_dir("retention-folder", false);
  constexpr std::uint64_t kRetention = 100;
  const std::uint64_t margin = persist::Folder::margin(kRetention);
  EXPECT_EQ(margin, 1000u);
  EXPECT_EQ(persist::Folder::margin(50000), 5000u);
  {
    // Within a second of the last fold, only a branch a whole retention past its window folds.
    Db db = Db::build("main");
    auto put = [&](int n) {
      for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put("main", "k", val("v")));
    };
    put(10);
    EXPECT_FALSE(persist::Folder::due(db, 2000, 1s));
    put(2990);  // head at seq 3000: past the window by the margin
    EXPECT_FALSE(persist::Folder::due(db, 2000, 0s));
    EXPECT_TRUE(persist::Folder::due(db, 2000, 1s));
    put(1000);  // a whole retention past it
    EXPECT_TRUE(persist::Folder::due(db, 2000, 0s));
    EXPECT_FALSE(persist::Folder::due(db, 0, 1s));
  }
  {
    auto o = open_store(dir, kRetention);
    std::vector<std::string> notices;
    persist::Folder folder(o.db, o.store, [&](const std::string& n) { notices.push_back(n); });
    for (std::uint64_t i = 0; i < kRetention + margin + 10; ++i)
      ASSERT_TRUE(o.db.put("main", fmt::format("k{}", i % 10), val("v")));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!o.db.history("main")->folded_from && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(o.db.history("main")->folded_from);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(o.db.put("main", "late", val(std::to_string(i))));
    folder.finish();
    EXPECT_EQ(*o.db.history("main")->folded_from, (*o.db.log("main", 1))[0].seq + 1 - kRetention);
    EXPECT_EQ(notices, std::vector<std::string>{});
  }
  auto o = open_store(dir, kRetention);
  // The window, then the root (held as main's fork point) below the folded stretch.
  EXPECT_EQ((*o.db.history("main")).rows.size(), kRetention + 1);
  EXPECT_EQ((*o.db.get("main", "late"))->value.str(), "49");
  EXPECT_LT(fs::file_size(dir / "lorimet.wal"), 4096u);  // started anew at the last fold
  fs::remove_all(dir);
}

namespace {

// A disk that is full for the next `failures` snapshots: their first write fails with ENOSPC.
// Each failed write and each new log put in place (a fold that got through) is timed.
struct FullDisk {
  using Time = std::chrono::steady_clock::time_point;
  static inline std::mutex mu;
  static inline int failures = 0;
  static inline std::vector<Time> failed;
  static inline std::vector<Time> folded;

  static ssize_t write(int fd, const void* buf, size_t n) {
    if (path_of(fd).ends_with("/lorimet.snapshot.tmp")) {
      std::lock_guard lock(mu);
      if (failures > 0) {
        --failures;
        failed.push_back(std::chrono::steady_clock::now());
        errno = ENOSPC;
        return -1;
      }
    }
    return ::write(fd, buf, n);
  }
  static int rename(const char* from, const char* to) {
    const int r = ::rename(from, to);
    if (r == 0 && std::string_view(to).ends_with("/lorimet.wal")) {
      std::lock_guard lock(mu);
      folded.push_back(std::chrono::steady_clock::now());
    }
    return r;
  }
  static void fail_next(int n) {
    std::lock_guard lock(mu);
    failures = n;
  }
  static std::size_t folds() {
    std::lock_guard lock(mu);
    return folded.size();
  }
};

}  // namespace

// A fold that fails is tried again a second later, not when the next one falls due (a failed
// fold already dropped the history from memory, so none would), then twice as late each time
// it fails again, up to ten seconds; one that gets through starts the waits over.
TEST(RetentionTest, AFailedFoldIsTriedAgainSoonThenLessOften) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, milliseconds> waits[] = {
      {0ms, 1000ms}, {1000ms, 2000ms}, {2000ms, 4000ms}, {4000ms, 8000ms}, {8000ms, 10000ms},
      {10000ms, 10000ms}};
  for (const auto& [before, after] : waits) EXPECT_EQ(persist::Folder::retry_after(before), after);

  const fs::path dir = lorimet_test::fresh_test_dir("retention-retry", false);
  constexpr std::uint64_t kRetention = 100;
  const std::uint64_t margin = persist::Folder::margin(kRetention);
  FullDisk::failed.clear();
  FullDisk::folded.clear();
  file_ops::Override ov({.write = &FullDisk::write, .rename = &FullDisk::rename});
  auto folds_reach = [](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (FullDisk::folds() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return FullDisk::folds() >= n;
  };
  auto past_the_window = [&](Db& db, int round) {
    for (std::uint64_t i = 0; i < kRetention + margin + 10; ++i)
      ASSERT_TRUE(db.put("main", fmt::format("k{}", i % 10), val(fmt::format("{}-{}", round, i))));
  };
  {
    auto o = open_store(dir, kRetention);
    std::mutex notices_mu;
    std::vector<std::string> notices;
    persist::Folder folder(o.db, o.store, [&](const std::string& n) {
      std::lock_guard lock(notices_mu);
      notices.push_back(n);
    });

    // Full for three folds: the second comes a second after the first, the third two after
    // that, the fourth four after that. Nothing is put meanwhile, so no fold falls due: only
    // the tries again can get through (the wait for it only catches a hang).
    FullDisk::fail_next(3);
    past_the_window(o.db, 1);
    ASSERT_TRUE(folds_reach(1));
    ASSERT_EQ(FullDisk::failed.size(), 3u);
    EXPECT_GE(FullDisk::failed[1] - FullDisk::failed[0], 1s);
    EXPECT_GE(FullDisk::failed[2] - FullDisk::failed[1], 2s);
    const auto last_wait = FullDisk::folded[0] - FullDisk::failed[2];
    EXPECT_GE(last_wait, 4s);
    {
      std::lock_guard lock(notices_mu);
      ASSERT_EQ(notices.size(), 3u);
      for (const auto& n : notices)
        EXPECT_EQ(n, "the history could not be folded: cannot write " +
                         (dir / "lorimet.snapshot.tmp").string() +
                         ": No space left on device (os error 28)");
    }

    // Full once more after folds got through: again a second later, not eight. Measured against
    // the four-second wait of the same run, not against a clock bound.
    FullDisk::fail_next(1);
    past_the_window(o.db, 2);
    ASSERT_TRUE(folds_reach(2));
    ASSERT_EQ(FullDisk::failed.size(), 4u);
    const auto wait_again = FullDisk::folded[1] - FullDisk::failed[3];
    EXPECT_GE(wait_again, 1s);
    EXPECT_LT(wait_again, last_wait) << "the waits started over";
    folder.finish();
  }
  auto o = open_store(dir, kRetention);
  EXPECT_EQ((*o.db.history("main")).rows.size(), kRetention + 1);  // and the root
  EXPECT_EQ((*o.db.get("main", "k9"))->value.str(), fmt::format("2-{}", kRetention + margin + 9));
  EXPECT_LT(fs::file_size(dir / "lorimet.wal"), 4096u);  // started anew by the last fold
  fs::remove_all(dir);
}

// A fold that leaves the log broken (the new log's name could not be synced) is said once and
// not tried again, neither by the background step nor at the finish: every try would fail the
// same way until the directory is opened again. Reopened, the store holds every write made
// before, and folds again.
TEST(RetentionTest, AFoldThatBreaksTheLogIsNotTriedAgain) {
  const fs::path dir = lorimet_test::fresh_test_dir("retention-broken", false);
  constexpr std::uint64_t kRetention = 100;
  const std::uint64_t margin = persist::Folder::margin(kRetention);
  std::mutex notices_mu;
  std::vector<std::string> notices;
  auto said = [&] {
    std::lock_guard lock(notices_mu);
    return notices;
  };
  int acknowledged = 0;
  {
    auto o = open_store(dir, kRetention);
    Failing::step = &kSteps[3];  // the rename onto the log, whose directory sync fails
    Failing::dir_sync = true;
    Failing::renamed = false;
    file_ops::Override ov({.fsync = &Failing::fsync, .rename = &Failing::rename});
    persist::Folder folder(o.db, o.store, [&](const std::string& n) {
      std::lock_guard lock(notices_mu);
      notices.push_back(n);
    });
    for (std::uint64_t i = 0; i < kRetention + margin + 10; ++i, ++acknowledged)
      ASSERT_TRUE(o.db.put("main", fmt::format("k{}", i), val(std::to_string(i))));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!o.store->log_broken() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(o.store->log_broken());
    // A retry would come a second after the failure.
    std::this_thread::sleep_for(persist::Folder::kFirstRetry + 500ms);
    folder.finish();
    EXPECT_EQ(said(), std::vector<std::string>{"the history could not be folded: cannot flush the "
                                               "directory of " +
                                               (dir / "lorimet.wal").string() +
                                               ": Input/output error (os error 5)"});
    EXPECT_FALSE(o.db.put("main", "late", val("1")));
  }
  auto o = open_store(dir, kRetention);
  for (int i = 0; i < acknowledged; ++i)
    ASSERT_EQ((*o.db.get("main", fmt::format("k{}", i)))->value.str(), std::to_string(i)) << i;
  EXPECT_FALSE(*o.db.get("main", "late"));
  EXPECT_TRUE(o.db.history("main")->folded_from);
  ASSERT_TRUE(o.db.put("main", "after", val("1")));
  EXPECT_TRUE(o.store->fold(o.db));
  fs::remove_all(dir);
}

// A store whose directory was removed and made anew by another store writes nothing into the
// new one: its fold is refused, and so is every write, its log having gone with the directory;
// letting it go leaves the new owner's record in place.
TEST(RetentionTest, AFoldWritesNothingIntoADirectoryThatIsNoLongerTheStores) {
  const fs::path dir = lorimet_test::fresh_test_dir("retention-replaced", false);
  std::optional<persist::Opened> old(open_store(dir, kSmallRetention));
  known_history(old->db);
  fs::remove_all(dir);
  auto now = open_store(dir, kSmallRetention);
  ASSERT_TRUE(now.store->publish(persist::lock::Endpoint::for_this_process()));
  ASSERT_TRUE(now.db.put("main", "new", val("1")));
  auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& f : fs::directory_iterator(dir))
      files[f.path().filename().string()] = lorimet_test::slurp(f.path());
    return files;
  };
  const auto before = listing();

  const std::string gone = fmt::format(
      "the data directory {} was removed or replaced under this process; nothing more is "
      "written to it",
      dir.string());
  EXPECT_FALSE(old->store->still_held());
  auto f = old->store->fold(old->db);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), gone);
  for (const char* key : {"late", "later"}) {
    auto put = old->db.put("main", key, val("1"));
    ASSERT_FALSE(put) << key;
    EXPECT_NE(put.error().to_string().find(gone), std::string::npos) << put.error().to_string();
  }
  EXPECT_TRUE(old->store->log_removed());
  old.reset();

  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(now.store->still_held());
  EXPECT_TRUE(now.store->fold(now.db));
  EXPECT_EQ((*now.db.get("main", "new"))->value.str(), "1");
  fs::remove_all(dir);
}
