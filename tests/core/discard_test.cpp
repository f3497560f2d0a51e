// Discarding branches: the default branch, the ring of discards and the sweep of commits.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/txn.hpp"
#include "tests/core/gate_journal.hpp"
#include "tests/core/memory_journal.hpp"
#include "tests/core/values.hpp"

using lorimet::core::db::Db;
using lorimet::core::db::Discarded;
using lorimet::core::error::Result;
using lorimet::core::entry::Bytes;
using lorimet::core::entry::Value;
using lorimet::core::error::Error;
using lorimet::core::id::CommitId;
using lorimet::core::journal::Record;
using lorimet::core::txn::Txn;
using lorimet_test::GateJournal;
using lorimet_test::MemoryJournal;

namespace {

using lorimet_test::val;

bool held(Db& db, const CommitId& id) { return db.commit(id).has_value(); }

}  // namespace

TEST(DiscardTest, DefaultAndMissingBranchesAreRefused) {
  Db db = Db::build("main");
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  ASSERT_TRUE(db.fork("main", "Main"));
  const std::size_t records = journal->size();
  auto r = db.discard("main");
  EXPECT_EQ(r.error(), Error(Error::CannotDiscardDefault{"main"}));
  EXPECT_EQ(r.error().to_string(), "the default branch `main` cannot be discarded");
  EXPECT_EQ(db.discard("ghost").error().to_string(), "no such branch: ghost");
  EXPECT_EQ(journal->size(), records);
  EXPECT_TRUE(db.discarded().empty());
  // Names compare exactly: "Main" is another branch.
  ASSERT_TRUE(db.discard("Main"));
  EXPECT_TRUE(db.has_branch("main"));
  EXPECT_EQ(journal->records().back(), Record(Record::Discard{"Main"}));
}

TEST(DiscardTest, OwnCommitsLeaveForkPointStays) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "a", val("1")));
  const CommitId fork_point = *db.fork("main", "try");
  std::vector<CommitId> own;
  for (int i = 0; i < 3; ++i) own.push_back(*db.put("try", "k" + std::to_string(i), val("x")));
  ASSERT_TRUE(db.put("main", "b", val("2")));
  const std::size_t before = db.all_commits().size();
  auto view = *db.read("try");  // a view keeps its commit alive after the sweep

  ASSERT_TRUE(db.discard("try"));
  EXPECT_FALSE(db.has_branch("try"));
  EXPECT_EQ(db.all_commits().size(), before - 3);
  for (const auto& id : own) EXPECT_FALSE(held(db, id));
  EXPECT_TRUE(held(db, fork_point));
  EXPECT_EQ(view.get("k2")->value.view(), "x");
  EXPECT_EQ(db.discarded(), (std::vector<Discarded>{{"try", fork_point, 3}}));
  // The name can be used again for an unrelated branch.
  ASSERT_TRUE(db.fork("main", "try"));
  EXPECT_FALSE(*db.get("try", "k0"));
}

TEST(DiscardTest, SharedCommitsStay) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.fork("main", "merged"));
  const CommitId m1 = *db.put("merged", "m", val("1"));
  ASSERT_TRUE(db.put("main", "x", val("1")));
  ASSERT_TRUE(db.merge("merged", "main", lorimet::core::merge::MergePolicy::Fail));
  const CommitId m2 = *db.put("merged", "m", val("2"));  // not merged: goes

  ASSERT_TRUE(db.fork("main", "parent"));
  const CommitId p1 = *db.put("parent", "p", val("1"));
  ASSERT_TRUE(db.fork("parent", "child"));
  const CommitId p2 = *db.put("parent", "p", val("2"));

  ASSERT_TRUE(db.discard("merged"));
  EXPECT_TRUE(held(db, m1));
  EXPECT_FALSE(held(db, m2));
  ASSERT_TRUE(db.discard("parent"));
  EXPECT_TRUE(held(db, p1));
  EXPECT_FALSE(held(db, p2));
  EXPECT_EQ((*db.get("child", "p"))->value.view(), "1");
  EXPECT_EQ(db.discarded()[1].commits, 2u);
}

TEST(DiscardTest, RingKeepsTheLastHundred) {
  Db db = Db::build("main");
  for (int i = 0; i < 101; ++i) {
    const std::string name = "b" + std::to_string(i);
    ASSERT_TRUE(db.fork("main", name));
    ASSERT_TRUE(db.discard(name));
  }
  auto ring = db.discarded();
  ASSERT_EQ(ring.size(), 100u);
  EXPECT_EQ(ring.front().name, "b1");
  EXPECT_EQ(ring.back().name, "b100");
  EXPECT_EQ(ring.back().commits, 0u);
}

TEST(DiscardTest, RefusedRecordLeavesTheBranch) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.fork("main", "keep"));
  ASSERT_TRUE(db.put("keep", "k", val("v")));
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  journal->refuse("read-only");
  EXPECT_EQ(db.discard("keep").error().to_string(), "read-only");
  EXPECT_EQ((*db.get("keep", "k"))->value.view(), "v");
  EXPECT_TRUE(db.discarded().empty());
}

TEST(DiscardTest, AccessLogIsForgotten) {
  // z is written before b; a remembered read of z would make b the one evicted.
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "z", val("v")));
  ASSERT_TRUE(db.put("main", "b", val("v")));
  db.set_budget(1 << 20, 1);
  ASSERT_TRUE(db.fork("main", "f"));
  ASSERT_TRUE(*db.get("f", "z"));
  ASSERT_TRUE(db.discard("f"));
  ASSERT_TRUE(db.fork_at("main", 2, "f"));
  db.set_budget(2 * (*db.get("main", "z"))->accounted_size, 1);
  ASSERT_TRUE(db.put("f", "c", val("v")));
  auto c = *db.commit(*db.head("f"));
  ASSERT_EQ(c->ops.size(), 1u);
  EXPECT_EQ(c->ops[0].key(), "z");
}

TEST(DiscardTest, WorkUnderWayOnADiscardedBranchLandsNowhere) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.fork("main", "gone"));
  auto t = Txn::open(db, "gone");
  ASSERT_TRUE(t->put("k", val("v")));
  ASSERT_TRUE(db.discard("gone"));
  ASSERT_TRUE(db.fork("main", "gone"));  // same name, same head: still not the same branch
  const std::size_t commits = db.all_commits().size();
  EXPECT_EQ(std::move(*t).commit("late").error(), Error(Error::NoSuchBranch{"gone"}));
  EXPECT_EQ(db.all_commits().size(), commits);
  EXPECT_FALSE(*db.get("gone", "k"));
}

// A discard racing reads of its branch: every read either sees the branch or reports it
// missing, never a commit id the caller did not name.
TEST(DiscardTest, ReadsRacingADiscardSeeOnlyNoSuchBranch) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "k", val("main")));
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::string> odd;
  std::mutex odd_mu;
  auto note = [&](const Error& e) {
    if (e.holds<Error::NoSuchBranch>() || e.holds<Error::NoCommitAtSeq>()) return;
    std::lock_guard lock(odd_mu);
    odd.push_back(e.to_string());
  };
  std::thread writer([&] {
    // At least 300 rounds, and on until the readers have seen the branch a few times.
    for (int round = 0; round < 300 || (seen.load() < 20 && round < 1000000); ++round) {
      if (!db.fork("main", "x")) continue;
      for (int i = 0; i < 6; ++i) (void)db.put("x", "k" + std::to_string(i), val("x"));
      (void)db.discard("x");
    }
    stop = true;
  });
  auto reader = [&](int kind) {
    while (!stop) {
      switch (kind) {
        case 0:
          if (auto r = db.get("x", "k3"); r) ++seen; else note(r.error());
          if (auto r = db.list("x", ""); !r) note(r.error());
          break;
        case 1:
          if (auto r = db.log("x"); r) ++seen; else note(r.error());
          break;
        case 2:
          if (auto r = db.at("x", 2); r) ++seen; else note(r.error());
          if (auto r = db.fork_at("x", 1, "y"); r) (void)db.discard("y"); else note(r.error());
          break;
        default:
          if (auto r = db.diff("x", "main"); r) ++seen; else note(r.error());
          if (auto r = db.merge("x", "main", lorimet::core::merge::MergePolicy::Ours); !r &&
              !r.error().holds<Error::BranchMoved>()) {
            note(r.error());
          }
      }
    }
  };
  std::vector<std::thread> readers;
  for (int k = 0; k < 4; ++k) readers.emplace_back(reader, k);
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd, std::vector<std::string>{});
  EXPECT_GT(seen.load(), 0);
}

namespace {

// Waits until `n` changes are in the writer queue.
void wait_queued(const Db& db, std::size_t n) {
  while (db.queued() < n) std::this_thread::yield();
}

}  // namespace

// While one operation's record is being written (a slow disk), reads of every branch go on
// without it; writes queue behind it and land once it is through.
TEST(DiscardTest, ReadsNeverWaitForARecordBeingWritten) {
  const std::uint8_t kCommit = Record(Record::Commit{}).tag();
  const std::uint8_t kFork = Record(Record::Fork{{}, {}, "main"}).tag();  // a fork names its source
  const std::uint8_t kDiscard = Record(Record::Discard{}).tag();
  for (std::uint8_t tag : {kCommit, kFork, kDiscard}) {
    Db db = Db::build("main");
    ASSERT_TRUE(db.put("main", "k", val("1")));
    ASSERT_TRUE(db.fork("main", "slow"));
    ASSERT_TRUE(db.fork("main", "other"));
    auto journal = std::make_shared<GateJournal>([tag](const Record& r) { return r.tag() == tag; });
    db.set_journal(journal);
    std::thread slow([&] {
      if (tag == kCommit) (void)db.put("slow", "k", val("2"));
      if (tag == kFork) (void)db.fork("main", "new");
      if (tag == kDiscard) (void)db.discard("slow");
    });
    journal->wait_for_writer();
    // The gate is still shut: everything below would hang if it waited for that record.
    for (const char* b : {"main", "slow"}) {
      auto e = db.get(b, "k");
      ASSERT_TRUE(e) << b;
      EXPECT_EQ((*e)->value.view(), "1");
      EXPECT_TRUE(db.log(b));
    }
    EXPECT_EQ(db.branches().size(), 3u);
    EXPECT_FALSE(db.has_branch("new"));
    std::thread writer([&] {
      EXPECT_TRUE(db.del("other", "k"));
      EXPECT_TRUE(db.merge("main", "other", lorimet::core::merge::MergePolicy::Theirs));
    });
    wait_queued(db, 2);
    EXPECT_TRUE(*db.get("other", "k"));  // queued, not yet written
    journal->open();
    slow.join();
    writer.join();
    EXPECT_EQ(db.has_branch("new"), tag == kFork);
    EXPECT_FALSE(*db.get("other", "k"));
  }
}

// Two branches make the very same commit (same parent, same change) in one batch, and one of
// them is discarded in the same batch: the commit stays for the other; when the journal
// refuses the batch, none of it happened.
TEST(DiscardTest, SameCommitOnTwoBranchesSurvivesADiscardOfOne) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    Db db = Db::build("main");
    ASSERT_TRUE(db.fork("main", "a"));
    ASSERT_TRUE(db.fork("main", "b"));
    const std::size_t before = db.all_commits().size();
    auto gate = std::make_shared<GateJournal>([](const Record& r) {
      const auto* c = r.get_if<Record::Commit>();
      return c && c->branch == "main";
    });
    db.set_journal(gate);
    std::thread first([&] { EXPECT_TRUE(db.put("main", "x", val("x"))); });
    gate->wait_for_writer();
    Result<CommitId> on_b, on_a;
    Result<void> gone;
    std::thread tb([&] { on_b = db.put("b", "k", val("same")); });
    wait_queued(db, 2);
    std::thread ta([&] { on_a = db.put("a", "k", val("same")); });
    wait_queued(db, 3);
    std::thread td([&] { gone = db.discard("a"); });
    wait_queued(db, 4);
    gate->decide(false, refuse);
    for (auto* t : {&first, &tb, &ta, &td}) t->join();
    ASSERT_EQ(gate->batches().size(), 2u);
    EXPECT_EQ(gate->batches()[1].size(), 3u);  // the three changes went as one batch
    if (refuse) {
      EXPECT_EQ(on_b.error().to_string(), "refused");
      EXPECT_EQ(on_a.error().to_string(), "refused");
      EXPECT_EQ(gone.error().to_string(), "refused");
      EXPECT_TRUE(db.has_branch("a"));
      EXPECT_FALSE(*db.get("b", "k"));
      EXPECT_EQ(db.all_commits().size(), before + 1);  // main's put alone
    } else {
      ASSERT_TRUE(on_a && on_b && gone);
      EXPECT_EQ(*on_a, *on_b);
      EXPECT_EQ(*db.head("b"), *on_b);
      EXPECT_EQ((*db.get("b", "k"))->value.view(), "same");
      EXPECT_TRUE(db.log("b"));
      EXPECT_FALSE(db.has_branch("a"));
      ASSERT_TRUE(db.discard("b"));
      EXPECT_EQ(db.all_commits().size(), before + 1);
    }
  }
}
