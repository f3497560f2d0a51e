// Reads down a branch's line past what folds dropped: every commit the store still holds on the
// line answers `at`, `fork --at-seq` and `log`, also across a gap in the window (a fork made
// below where its source was folded) and in stores earlier builds folded; every refusal names
// the branch's one floor, where its window's history begins. A commit only a discarded branch
// reached has one answer. Stores the build before this one folded answer a merge on the right
// base or refuse it, never answer it on another.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/store.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

namespace persist = lorimet::persist;
namespace fs = std::filesystem;
using lorimet::core::db::Db;
using lorimet::core::error::Error;
using lorimet::core::merge::MergePolicy;
using lorimet_test::val;

namespace {

persist::Opened open_store(const fs::path& dir, std::uint64_t retention) {
  auto r = persist::Store::open(dir, {persist::wal::FsyncPolicy::Never, retention});
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// A fresh data directory holding the snapshot and the log of tests/persist/fixtures/`name`.
fs::path copy_of_fixture(std::string_view name) {
  const fs::path fixture = fs::path(LORIMET_SOURCE_DIR) / "tests/persist/fixtures" / name;
  const fs::path dir = lorimet_test::fresh_test_dir(fmt::format("folded-reads-{}", name), false);
  fs::create_directories(dir);
  for (const char* f : {"lorimet.snapshot", "lorimet.wal"}) fs::copy_file(fixture / f, dir / f);
  return dir;
}

// Every read of `branch` at a sequence: those the log lists answer their commit, and every
// other one is refused naming the one floor the log names, a commit it lists. `listed`
// receives the sequences the log lists.
void expect_one_floor(Db& db, const std::string& branch, std::vector<std::uint64_t>& listed) {
  auto history = db.history(branch);
  ASSERT_TRUE(history);
  listed.clear();
  for (const auto& row : history->rows) listed.push_back(row.seq);
  std::set<std::uint64_t> held(listed.begin(), listed.end());
  for (std::uint64_t s = 0; s <= listed.front(); ++s) {
    SCOPED_TRACE(fmt::format("at {} -b {}", s, branch));
    auto at = db.at(branch, s);
    if (held.contains(s)) {
      ASSERT_TRUE(at) << at.error();
      const auto row = std::find_if(history->rows.begin(), history->rows.end(), [&](const auto& r) { return r.seq == s; });
      EXPECT_EQ(at->id(), row->id);
      continue;
    }
    ASSERT_FALSE(at);
    ASSERT_TRUE(history->folded_from) << "a read was refused, and the log says nothing was folded";
    EXPECT_EQ(at.error(), Error(Error::FoldedHistory{branch, *history->folded_from, history->retention}));
  }
  if (history->folded_from) {
    EXPECT_TRUE(held.contains(*history->folded_from)) << *history->folded_from;
  }
}

std::vector<std::uint64_t> one_floor(Db& db, const std::string& branch) {
  std::vector<std::uint64_t> listed;
  expect_one_floor(db, branch, listed);
  return listed;
}

}  // namespace

// A fork made below where its source was folded, whose parent was folded while an older
// commit of its line stayed held as another fork's point: that commit is inside the new
// branch's window, so a fold keeps it after the other fork goes, and the log lists it.
TEST(FoldedReadsTest, AWindowWithAGapKeepsWhatItHolds) {
  const fs::path dir = lorimet_test::fresh_test_dir("folded-reads-gap", false);
  constexpr std::uint64_t kRetention = 3;
  {
    auto o = open_store(dir, kRetention);
    // f forks at seq 2 and g at seq 4, and each moves on: their windows leave main's line.
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(o.db.put("main", "k", val(fmt::format("v{}", i))));
    ASSERT_TRUE(o.db.fork("main", "f"));
    for (int i = 3; i <= 4; ++i) ASSERT_TRUE(o.db.put("main", "k", val(fmt::format("v{}", i))));
    ASSERT_TRUE(o.db.fork("main", "g"));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(o.db.put("f", "f", val(std::to_string(i))));
      ASSERT_TRUE(o.db.put("g", "g", val(std::to_string(i))));
    }
    for (int i = 5; i <= 10; ++i) ASSERT_TRUE(o.db.put("main", "k", val(fmt::format("v{}", i))));
    auto f = o.store->fold(o.db);
    ASSERT_TRUE(f) << f.error();
    ASSERT_FALSE(o.db.at("main", 3)) << "seq 3 was folded";
    ASSERT_TRUE(o.db.fork_at("main", 4, "x"));
    ASSERT_TRUE(o.db.discard("g"));
    EXPECT_EQ((o.db.at("x", 2))->get("k")->value.str(), "v2");
    EXPECT_EQ(one_floor(o.db, "x"), (std::vector<std::uint64_t>{4, 2, 0}));
    ASSERT_TRUE(o.db.discard("f"));
    f = o.store->fold(o.db);
    ASSERT_TRUE(f) << f.error();
  }
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened and folded" : "reopened");
    auto o = open_store(dir, kRetention);
    if (reopened) {
      auto f = o.store->fold(o.db);
      ASSERT_TRUE(f) << f.error();
    }
    auto at = o.db.at("x", 2);
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(at->get("k")->value.str(), "v2");
    EXPECT_EQ(one_floor(o.db, "x"), (std::vector<std::uint64_t>{4, 2, 0}));
    auto y = o.db.fork_at("x", 2, reopened ? "y2" : "y");
    ASSERT_TRUE(y) << y.error();
    EXPECT_EQ((*o.db.get(reopened ? "y2" : "y", "k"))->value.str(), "v2");
  }
  fs::remove_all(dir);
}

// Fork points pinned long ago stay held below a window, with the windows of the branches made
// there: the log goes on through the folded stretches to them, and every read it does not list
// names the branch's one floor, where its window begins.
TEST(FoldedReadsTest, TheLogGoesOnToOlderCommitsHeld) {
  const fs::path dir = lorimet_test::fresh_test_dir("folded-reads-log", false);
  {
    auto o = open_store(dir, 5);
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(o.db.put("main", "k", val(fmt::format("v{}", i))));
    ASSERT_TRUE(o.db.fork("main", "old"));  // at seq 10
    for (int i = 11; i <= 20; ++i) ASSERT_TRUE(o.db.put("main", "k", val(fmt::format("v{}", i))));
    ASSERT_TRUE(o.db.fork("main", "mid"));  // at seq 20
    for (int i = 21; i <= 30; ++i) ASSERT_TRUE(o.db.put("main", "k", val(fmt::format("v{}", i))));
    auto f = o.store->fold(o.db);
    ASSERT_TRUE(f) << f.error();
    const auto listed = one_floor(o.db, "main");
    EXPECT_EQ(o.db.history("main")->folded_from, 26u);
    // main's window, then each fork's point and the window of the branch made there, and the
    // root, held as main's own fork point.
    EXPECT_EQ(listed, (std::vector<std::uint64_t>{30, 29, 28, 27, 26, 20, 19, 18, 17, 16, 10, 9, 8, 7, 6, 0}));
    EXPECT_EQ((*o.db.at("main", 10)).get("k")->value.str(), "v10");
    // A limit stops the listing where it says.
    auto some = o.db.history("main", 7);
    ASSERT_TRUE(some);
    EXPECT_EQ(some->rows.back().seq, 19u);
    EXPECT_FALSE(some->folded_from);
  }
  auto o = open_store(dir, 5);
  EXPECT_EQ(one_floor(o.db, "main").size(), 16u);
  fs::remove_all(dir);
}

// A commit only a discarded branch reached is gone, whether or not a fold numbered it before
// the discard; a commit of a live branch's folded history says it was folded.
TEST(FoldedReadsTest, ADiscardedCommitHasOneAnswer) {
  const fs::path dir = lorimet_test::fresh_test_dir("folded-reads-discarded", false);
  auto o = open_store(dir, 3);
  ASSERT_TRUE(o.db.fork("main", "seen"));
  ASSERT_TRUE(o.db.fork("main", "unseen"));
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(o.db.put("main", "k", val(fmt::format("m{}", i))));
    ASSERT_TRUE(o.db.put("seen", "k", val(fmt::format("s{}", i))));
  }
  const auto main_log = *o.db.log("main");
  const auto main_first = main_log[main_log.size() - 2];
  const auto seen_log = *o.db.log("seen");
  ASSERT_TRUE(o.store->fold(o.db));  // numbers the commits of both
  ASSERT_TRUE(o.db.discard("seen"));
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(o.db.put("unseen", "k", val(fmt::format("u{}", i))));
  const auto unseen_log = *o.db.log("unseen");
  ASSERT_TRUE(o.db.discard("unseen"));
  ASSERT_TRUE(o.store->fold(o.db));
  for (const auto* log : {&seen_log, &unseen_log}) {
    for (const auto& row : *log) {
      if (row.seq == 0) continue;  // the root main still holds
      auto c = o.db.commit(row.id);
      ASSERT_FALSE(c);
      EXPECT_TRUE(c.error().holds<Error::NoSuchCommit>()) << c.error();
    }
  }
  // main's own first commit, folded away, keeps its place.
  ASSERT_EQ(main_first.seq, 1u);
  auto folded = o.db.commit(main_first.id);
  ASSERT_FALSE(folded);
  EXPECT_TRUE(folded.error().holds<Error::FoldedHistory>()) << folded.error();
  fs::remove_all(dir);
}

namespace {

// What the build before answered for every branch's read at every sequence of a fixture
// (its at.txt: "branch seq id", or "branch seq -" where it refused).
struct Read {
  std::string branch;
  std::uint64_t seq = 0;
  std::optional<std::string> id;
};

std::vector<Read> reads_of(std::string_view fixture) {
  std::ifstream in(fs::path(LORIMET_SOURCE_DIR) / "tests/persist/fixtures" / fixture / "at.txt");
  std::vector<Read> out;
  std::string branch, id;
  std::uint64_t seq = 0;
  while (in >> branch >> seq >> id) out.push_back(Read{branch, seq, id == "-" ? std::nullopt : std::optional(id)});
  return out;
}

}  // namespace

// Stores earlier builds folded (tests/persist/fixtures/folded-v2, folded-v2-remade,
// folded-v3-remade and folded-v3-crossed, with a retention of 3): every read at a sequence the
// build before answered, this build answers with the same commit, while the store holds it: as
// opened, after a fold of this build, and reopened after it (with the fold's retention, and with
// a longer one). A version 3 store names the first
// commit its fold kept down a line it dropped; reads go on there.
TEST(FoldedReadsTest, StoresEarlierBuildsFoldedAnswerEveryReadOnACommitHeld) {
  for (const char* fixture : {"folded-v2", "folded-v2-remade", "folded-v3-remade", "folded-v3-crossed"}) {
    const auto reads = reads_of(fixture);
    ASSERT_FALSE(reads.empty()) << fixture;
    const fs::path dir = copy_of_fixture(fixture);
    // Last, opened by a store that keeps more than the fold did: its reads go down past the
    // window, to the nodes this build's fold gave the commits the earlier build kept.
    for (const char* phase : {"opened", "folded", "reopened", "reopened keeping more"}) {
      SCOPED_TRACE(fmt::format("{}, {}", fixture, phase));
      auto o = open_store(dir, phase == std::string_view("reopened keeping more") ? 10000 : 3);
      if (phase == std::string_view("folded")) {
        // A commit of this build makes a fold due, whatever the store held.
        ASSERT_TRUE(o.db.put("main", "new", val("1")));
        auto f = o.store->fold(o.db);
        ASSERT_TRUE(f) << f.error();
      }
      std::set<std::string> branches;
      for (const Read& r : reads) {
        SCOPED_TRACE(fmt::format("at {} -b {}", r.seq, r.branch));
        branches.insert(r.branch);
        auto at = o.db.at(r.branch, r.seq);
        if (r.id) {
          auto id = lorimet::core::id::CommitId::from_hex(*r.id);
          ASSERT_TRUE(id);
          if (o.db.commit(*id)) {
            ASSERT_TRUE(at) << at.error();
            EXPECT_EQ(at->id(), *id);
            continue;
          }
        }
        // Refused by the build before, or no longer held: refused, or a commit held at that
        // sequence.
        if (at) {
          EXPECT_EQ(at->seq(), r.seq);
        } else {
          EXPECT_TRUE(at.error().holds<Error::FoldedHistory>()) << at.error();
        }
      }
      for (const std::string& b : branches) one_floor(o.db, b);
    }
    fs::remove_all(dir);
  }
}

// The store of tests/persist/fixtures/folded-v3-crossed, written by the build before with a
// retention of 3: b2 forked from main and b1 from b2 at seq 0; main put k4 a; b1 put k0..k5
// (u-0..u-5) and was merged into main under `ours`; b2 put k2 v and was merged into b1 under
// `theirs`; then it folded (b1's first four commits went). Merging b1 into main changes k2
// alone. Below the base (b1's sixth commit), the history that fold dropped joins it to the
// root, which both sides reach too: a search that cannot see that would take the root for a
// second base. This build answers the merge on the right base or refuses it, never on another.
TEST(FoldedReadsTest, AMergeTheBuildBeforeAnsweredIsRightOrRefused) {
  for (const bool fold_first : {false, true}) {
    for (const MergePolicy policy : {MergePolicy::Theirs, MergePolicy::Fail}) {
      SCOPED_TRACE(fmt::format("{}{}", policy.text(), fold_first ? ", after a fold" : ""));
      const fs::path dir = copy_of_fixture("folded-v3-crossed");
      auto o = open_store(dir, 3);
      if (fold_first) {
        auto f = o.store->fold(o.db);
        ASSERT_TRUE(f) << f.error();
      }
      const auto main_head = *o.db.head("main");
      auto merged = o.db.merge("b1", "main", policy);
      if (merged) {
        EXPECT_EQ(merged->changed, std::vector<std::string>{"k2"});
        EXPECT_EQ(merged->conflicts, std::vector<std::string>{});
        EXPECT_EQ((*o.db.get("main", "k2"))->value.str(), "v");
      } else {
        EXPECT_TRUE(merged.error().holds<Error::FoldedHistory>()) << merged.error();
        EXPECT_EQ(*o.db.head("main"), main_head);
      }
      EXPECT_EQ((*o.db.get("main", "k4"))->value.str(), "a");
      fs::remove_all(dir);
    }
  }
}
