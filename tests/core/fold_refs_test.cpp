// A fold works out what goes before it joins the writer queue, and in the queue changes
// references only around what goes. Writers that fork, move, merge, discard and make commits
// between the two must leave every count as a recount from scratch finds it, the list of what
// was kept the store's own, and every branch reading as on a twin that never folds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/merge.hpp"
#include "tests/core/values.hpp"

namespace {

using lorimet::core::db::Db;
using lorimet::core::id::CommitId;
using lorimet::core::merge::MergePolicy;
using lorimet_test::val;

// The same changes on a store that folds and on a twin that never does.
struct Pair {
  Db db = Db::build("main");
  Db twin = Db::build("main");
  std::mt19937 rng;
  std::vector<std::string> live{"main"};
  std::vector<CommitId> recent;  // the last commits made, held or folded since
  int made = 0;

  std::size_t most;  // live branches at most

  Pair(unsigned seed, std::size_t most) : rng(seed), most(most) {}

  std::string pick() { return live[std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng)]; }

  void step() {
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    const std::string b = pick();
    // With one branch only, puts, moves and forks.
    if (roll < 50 || (live.size() < 2 && roll >= 50 && roll < 72)) {
      const std::string k = "k" + std::to_string(roll % 5);
      const std::string v = std::to_string(++made);
      auto put = db.put(b, k, val(v));
      ASSERT_TRUE(put);
      ASSERT_TRUE(twin.put(b, k, val(v)));
      recent.push_back(*put);
      if (recent.size() > 40) recent.erase(recent.begin());
    } else if (roll < 60) {
      // The same put on two branches at one head makes one commit.
      const std::string other = pick();
      if (other == b || *db.head(b) != *db.head(other)) return;
      const std::string v = "same" + std::to_string(++made);
      for (const std::string& name : {b, other}) {
        ASSERT_TRUE(db.put(name, "s", val(v)));
        ASSERT_TRUE(twin.put(name, "s", val(v)));
      }
    } else if (roll < 72) {
      const std::string target = pick();
      if (target == b) return;
      auto got = db.merge(b, target, MergePolicy::Theirs);
      if (!got) return;
      auto want = twin.merge(b, target, MergePolicy::Theirs);
      ASSERT_TRUE(want);
      EXPECT_EQ(got->head, want->head);
    } else if (roll < 80) {
      // A branch moved to another's head, or back to a commit made a while ago (one a fold
      // would drop, while it is still held).
      const CommitId from = *db.head(b);
      CommitId to = *db.head(pick());
      if ((roll % 2 == 0 || live.size() < 2) && !recent.empty())
        to = recent[std::uniform_int_distribution<std::size_t>(0, recent.size() - 1)(rng)];
      // Either may have dropped it: a commit nothing refers to goes at once, and one a fold
      // dropped is gone from the store that folds.
      if (!db.commit(to) || !twin.fast_forward(b, from, to)) return;
      ASSERT_TRUE(db.fast_forward(b, from, to));
    } else if (roll < 90 && live.size() < most) {
      const std::string name = "b" + std::to_string(++made);
      if (roll % 2 == 0) {
        ASSERT_TRUE(db.fork(b, name));
        ASSERT_TRUE(twin.fork(b, name));
      } else {
        // Often below the window, at a commit a fold would drop.
        const std::uint64_t seq = db.read(b)->commit().seq;
        const std::uint64_t back = std::uniform_int_distribution<std::uint64_t>(1, 8)(rng);
        const std::uint64_t at = seq < back ? 0 : seq - back;
        auto forked = db.fork_at(b, at, name);
        if (!forked) return;  // below what the branch keeps
        ASSERT_TRUE(twin.fork_at(b, at, name));
      }
      live.push_back(name);
    } else if (b != "main") {
      ASSERT_TRUE(db.discard(b));
      ASSERT_TRUE(twin.discard(b));
      std::erase(live, b);
    }
  }

  // Counts, the list a fold kept, and every branch's entries.
  void check(const Db::Folded& folded, const std::string& where) {
    auto recount = db.recount_references();
    ASSERT_FALSE(recount) << where << ": " << *recount;
    const auto held = db.all_commits();
    std::set<CommitId> ids;
    for (const auto& c : held) ids.insert(c->id);
    // No slot a fold emptied is left behind.
    EXPECT_EQ(db.commit_count(), ids.size()) << where;
    std::set<CommitId> kept;
    for (const auto& k : folded.kept) {
      kept.insert(k.commit->id);
      const bool first_held = !k.commit->parents.empty() && ids.contains(k.commit->parents.front());
      EXPECT_EQ(k.whole, !first_held) << where;
      EXPECT_NE(k.number, lorimet::core::graph::kNone) << where;
    }
    EXPECT_EQ(kept, ids) << where;
    EXPECT_EQ(kept.size(), folded.kept.size()) << where;
    for (const std::string& b : live) {
      auto got = db.list(b, "");
      auto want = twin.list(b, "");
      ASSERT_TRUE(got && want) << where;
      ASSERT_EQ(got->size(), want->size()) << where << " " << b;
      for (std::size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].first, (*want)[i].first) << where << " " << b;
        EXPECT_EQ((*got)[i].second->value.str(), (*want)[i].second->value.str()) << where << " " << b;
      }
    }
  }
};

TEST(FoldRefs, CountsStayExactWhileBranchesChangeBeforeTheQueue) {
  // One branch alone has no pins: only its window keeps a head moved back to a commit the plan
  // would drop.
  for (const auto& [seed, most] : {std::pair{1u, 1u}, {2u, 1u}, {3u, 6u}, {4u, 6u}, {5u, 6u}, {6u, 6u}}) {
    Pair w(seed, most);
    for (int round = 0; round < 30; ++round) {
      for (int i = 0; i < 60; ++i) {
        w.step();
        if (testing::Test::HasFatalFailure()) return;
      }
      const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
      // Between the plan and the queue: what writers would do meanwhile, once before the fold
      // catches up outside the queue, once after.
      auto folded = w.db.fold(3, {}, [&] {
        for (int i = 0; i < 20; ++i) w.step();
        auto recount = w.db.recount_references();
        EXPECT_FALSE(recount) << where << " before the queue: " << *recount;
      });
      if (testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(folded) << folded.error();
      w.check(*folded, where);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

// The fold erases the slots of what it dropped after the queue, a stretch at a time; meanwhile
// the count of commits is already what the fold kept, never a figure in between.
TEST(FoldRefs, TheCountIsWhatWasKeptWhileDroppedSlotsAreErased) {
  Db db = Db::build("main");
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(db.put("main", "k" + std::to_string(i % 7), val(std::to_string(i))));
  const std::size_t before = db.commit_count();
  std::atomic<bool> done{false};
  std::set<std::size_t> seen;
  std::thread reader([&] {
    while (!done.load()) seen.insert(db.commit_count());
  });
  auto folded = db.fold(10);
  done.store(true);
  reader.join();
  ASSERT_TRUE(folded) << folded.error();
  const std::size_t after = db.commit_count();
  EXPECT_LT(after, before);
  EXPECT_EQ(after, folded->kept.size());
  for (std::size_t n : seen) EXPECT_TRUE(n == before || n == after) << n << " between " << before << " and " << after;
}

}  // namespace
