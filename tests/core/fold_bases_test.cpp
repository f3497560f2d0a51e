// What a fold pins for merges, now that it searches before it joins the writer queue and keeps
// its answers from one fold to the next: after every fold, every two live heads' lowest common
// ancestors are those of a twin that never folds, and the store holds each of them; also while
// writers move, merge and fork branches during the fold.
#include <gtest/gtest.h>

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
using lorimet::core::merge::MergePolicy;
using lorimet_test::val;

// Every two live heads of `db`: their bases as `twin` finds them (when given), and held, but for
// a pair with a branch made at a past sequence (or forked from one): its base with another may
// be older than what the last fold kept, which a merge of the two then refuses.
void expect_bases_held(const Db& db, const Db* twin, const std::string& where, const std::set<std::string>& below = {}) {
  const auto branches = db.branches();
  for (std::size_t i = 0; i < branches.size(); ++i) {
    for (std::size_t j = i + 1; j < branches.size(); ++j) {
      const auto& a = branches[i];
      const auto& b = branches[j];
      auto bases = db.merge_bases(b.name, a.head, b.head);
      ASSERT_TRUE(bases) << where << " " << a.name << "/" << b.name << ": " << bases.error();
      if (twin) {
        auto want = twin->merge_bases(b.name, a.head, b.head);
        ASSERT_TRUE(want) << where;
        EXPECT_EQ(*bases, *want) << where << " " << a.name << "/" << b.name;
      }
      if (below.contains(a.name) || below.contains(b.name)) continue;
      for (const auto& base : *bases)
        EXPECT_TRUE(db.commit(base)) << where << " " << a.name << "/" << b.name << ": base not held";
    }
  }
}

// Random rounds of puts, forks (at the head and just below it), merges and discards, the same
// on a store that folds after every round and on a twin that never folds. A merge the folded
// store refuses (a base an earlier fold let go, for a pair of heads that were not both live
// then) is left out of both.
TEST(FoldBases, EveryFoldPinsWhatATwinWithoutFoldsFinds) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    Db db = Db::build("main");
    Db twin = Db::build("main");
    std::mt19937 rng(seed);
    std::vector<std::string> live{"main"};
    std::set<std::string> below;  // made at a past sequence, or forked from such a branch
    int made = 0;
    auto pick = [&] { return live[std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng)]; };
    for (int round = 0; round < 25; ++round) {
      for (int step = 0; step < 30; ++step) {
        const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
        const std::string b = pick();
        if (roll < 60 || (live.size() < 2 && roll < 75)) {
          const std::string k = "k" + std::to_string(roll % 7);
          const std::string v = std::to_string(++made);
          ASSERT_TRUE(db.put(b, k, val(v)));
          ASSERT_TRUE(twin.put(b, k, val(v)));
        } else if (roll < 75) {
          const std::string target = pick();
          if (target == b) continue;
          auto got = db.merge(b, target, MergePolicy::Theirs);
          if (!got) {
            // Refused only where a base may be older than what folds kept.
            EXPECT_TRUE(below.contains(b) || below.contains(target)) << "seed " << seed << ": " << got.error();
            continue;
          }
          auto want = twin.merge(b, target, MergePolicy::Theirs);
          ASSERT_TRUE(want);
          EXPECT_EQ(got->head, want->head) << "seed " << seed << " round " << round;
        } else if (roll < 85 && live.size() < 12) {
          const std::string name = "b" + std::to_string(++made);
          if (roll % 2 == 0) {
            ASSERT_TRUE(db.fork(b, name));
            ASSERT_TRUE(twin.fork(b, name));
            if (below.contains(b)) below.insert(name);
          } else {
            below.insert(name);
            const std::uint64_t seq = db.read(b)->commit().seq;
            const std::uint64_t at = seq == 0 ? 0 : seq - 1;
            ASSERT_TRUE(db.fork_at(b, at, name));
            ASSERT_TRUE(twin.fork_at(b, at, name));
          }
          live.push_back(name);
        } else if (roll < 90 && b != "main") {
          ASSERT_TRUE(db.discard(b));
          ASSERT_TRUE(twin.discard(b));
          std::erase(live, b);
        }
      }
      auto folded = db.fold(3);
      ASSERT_TRUE(folded) << folded.error();
      // Nothing moved while it searched: the queue had nothing left to search.
      EXPECT_EQ(folded->searched, 0u);
      expect_bases_held(db, &twin, "seed " + std::to_string(seed) + " round " + std::to_string(round), below);
    }
  }
}

// Commits are known by what they hold: two branches at one head that make the same put make
// one commit, which is then their base. Answers kept for the heads before must not stand for
// those after: each case folds, makes the shared commit and goes on past the window on both
// sides (so only a pin keeps it), folds again and compares with the twin.
TEST(FoldBases, BranchesThatMakeTheSameCommits) {
  struct Step {
    const char* op;  // "put", "fork", "fold"
    const char* branch;
    const char* arg;  // key=value for a put, the new branch's name for a fork
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"the same put on two branches at one head",
       {{"put", "main", "a=1"}, {"fork", "main", "x"}, {"fold", "", ""},
        {"put", "main", "k=v"}, {"put", "x", "k=v"}, {"put", "main", "p=1"}, {"put", "main", "p=2"},
        {"put", "main", "p=3"}, {"put", "x", "q=1"}, {"put", "x", "q=2"}, {"put", "x", "q=3"},
        {"fold", "", ""}}},
      {"the same puts on two forks of one head, one going further",
       {{"fork", "main", "x"}, {"fork", "main", "y"}, {"put", "main", "m=1"}, {"fold", "", ""},
        {"put", "x", "k=v"}, {"put", "y", "k=v"}, {"put", "y", "j=w"}, {"put", "y", "j=x"},
        {"put", "y", "j=y"}, {"put", "x", "i=1"}, {"put", "x", "i=2"}, {"put", "x", "i=3"},
        {"fold", "", ""}}},
      {"a fork that moves along the line its source already made",
       {{"put", "main", "a=1"}, {"put", "main", "b=2"}, {"fork", "main", "x"}, {"fold", "", ""},
        {"put", "main", "c=3"}, {"put", "x", "c=3"}, {"put", "x", "d=4"}, {"put", "x", "d=5"},
        {"put", "x", "d=6"}, {"put", "main", "e=1"}, {"put", "main", "e=2"}, {"put", "main", "e=3"},
        {"fold", "", ""}}},
  };
  for (const auto& [name, steps] : cases) {
    Db db = Db::build("main");
    Db twin = Db::build("main");
    for (const Step& s : steps) {
      const std::string op = s.op;
      if (op == "fold") {
        auto f = db.fold(2);
        ASSERT_TRUE(f) << name << ": " << f.error();
        expect_bases_held(db, &twin, name);
      } else if (op == "fork") {
        ASSERT_TRUE(db.fork(s.branch, s.arg)) << name;
        ASSERT_TRUE(twin.fork(s.branch, s.arg)) << name;
      } else {
        const std::string kv = s.arg;
        const std::string k = kv.substr(0, kv.find('=')), v = kv.substr(kv.find('=') + 1);
        ASSERT_TRUE(db.put(s.branch, k, val(v))) << name;
        ASSERT_TRUE(twin.put(s.branch, k, val(v))) << name;
      }
    }
  }
}

// Writers put, merge and fork on their own branches while folds run one after another; after
// the last fold every two live heads' bases are held. Under TSan this is the search outside the
// queue beside the writers.
TEST(FoldBases, WritersMoveWhileItFolds) {
  Db db = Db::build("main");
  constexpr int kWriters = 3;
  constexpr int kBranchesEach = 3;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kBranchesEach; ++i)
      ASSERT_TRUE(db.fork("main", "w" + std::to_string(w) + "-" + std::to_string(i)));
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&db, &running, w] {
      std::mt19937 rng(static_cast<unsigned>(w) + 10);
      auto name = [&](int i) { return "w" + std::to_string(w) + "-" + std::to_string(i); };
      for (int n = 0; n < 600; ++n) {
        const int i = static_cast<int>(rng() % kBranchesEach);
        const int roll = static_cast<int>(rng() % 100);
        if (roll < 80) {
          (void)db.put(name(i), "k" + std::to_string(roll % 5), val(std::to_string(w * 100000 + n)));
        } else if (roll < 95) {
          (void)db.merge(name(i), name((i + 1) % kBranchesEach), MergePolicy::Theirs);
        } else {
          // Made anew at another branch's head: its handle is a new one.
          (void)db.discard(name(i));
          (void)db.fork(name((i + 1) % kBranchesEach), name(i));
        }
      }
      --running;
    });
  }
  int folds = 0;
  while (running.load() > 0 || folds < 3) {
    auto f = db.fold(3);
    ASSERT_TRUE(f) << f.error();
    ++folds;
  }
  for (auto& t : writers) t.join();
  auto last = db.fold(3);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->searched, 0u);
  expect_bases_held(db, nullptr, "after the writers");
}

}  // namespace
