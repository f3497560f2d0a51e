// What a fold pins for merges, now that it searches before it joins the writer queue and keeps
// its answers from one fold to the next: after every fold, every two live heads' lowest common
// ancestors are those of a twin that never folds, and the store holds each of them; also while
// writers move, merge and fork branches during the fold.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <sstream>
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

// A history of `branches` branches forked from `main` at points spread over its line, each with
// a few commits of its own, and main moved on past the last (no head is a base): the same
// commits on every database it is made on.
void grow(Db& db, int branches) {
  for (int i = 0; i < branches; ++i) {
    ASSERT_TRUE(db.put("main", "m", val("main " + std::to_string(i))));
    ASSERT_TRUE(db.put("main", "n", val("next " + std::to_string(i))));
    ASSERT_TRUE(db.fork("main", "b" + std::to_string(i)));
    for (int j = 0; j < 3; ++j)
      ASSERT_TRUE(db.put("b" + std::to_string(i), "k", val(std::to_string(i) + "/" + std::to_string(j))));
  }
  ASSERT_TRUE(db.put("main", "m", val("main at last")));
}

// The answers a fold keeps, given back to a database of the same history (as a store's open
// gives back those of its snapshot): the next fold searches only the pairs whose heads moved
// since in a way the answers cannot settle, and keeps the answers, and the commits, of a
// database that kept none and searched every pair. Answers that do not fit the branches are not
// taken: that fold then searches every pair.
TEST(FoldBases, AnswersGivenBackSettleTheNextFold) {
  constexpr int kBranches = 12;
  constexpr std::uint64_t kPairs = (kBranches + 1) * kBranches / 2;  // main too
  Db first = Db::build("main");
  grow(first, kBranches);
  auto folded = first.fold(4);
  ASSERT_TRUE(folded) << folded.error();
  ASSERT_EQ(folded->branches.size(), kBranches + 1u);
  ASSERT_EQ(folded->answers.size(), kPairs);
  EXPECT_EQ(first.fold_searches(), kPairs);

  // What moves after the answers were kept, and how many pairs the next fold may search at most:
  // a branch moved down a line of commits needs none; one moved otherwise (a merge), at most
  // one for every other branch.
  struct Moves {
    const char* name;
    std::vector<std::string> steps;  // "put B", "merge SOURCE TARGET", "fork SOURCE NAME"
    std::uint64_t most;
  };
  const std::vector<Moves> cases = {
      {"nothing", {}, 0},
      {"lines of puts", {"put b1", "put b1", "put b4", "put main", "put b11"}, 0},
      {"a merge", {"merge b2 b7", "put b3"}, kBranches},
      {"a fork at a head", {"fork b5 c"}, 1},
      {"a fork at a head, then a put on it", {"fork b5 c", "put c"}, kBranches + 1},
      {"a branch made again at another head", {"discard b6", "fork b8 b6", "put b6"}, kBranches},
  };
  for (const Moves& m : cases) {
    SCOPED_TRACE(m.name);
    // `given` gets the answers back; `fresh`, the same history, searches every pair itself.
    Db given = Db::build("main");
    Db fresh = Db::build("main");
    for (Db* db : {&given, &fresh}) grow(*db, kBranches);
    ASSERT_TRUE(given.restore_answers(folded->branches, folded->answers));
    ASSERT_TRUE(fresh.fold(4));
    const std::uint64_t before = fresh.fold_searches();
    int made = 0;
    for (const std::string& step : m.steps) {
      std::istringstream in(step);
      std::string op, a, b;
      in >> op >> a >> b;
      for (Db* db : {&given, &fresh}) {
        if (op == "put") {
          ASSERT_TRUE(db->put(a, "k", val("moved " + std::to_string(made))));
        } else if (op == "merge") {
          ASSERT_TRUE(db->merge(a, b, MergePolicy::Theirs));
        } else if (op == "fork") {
          ASSERT_TRUE(db->fork(a, b));
        } else {
          ASSERT_TRUE(db->discard(a));
        }
      }
      ++made;
    }
    auto settled = given.fold(4);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_LE(given.fold_searches(), m.most);
    auto searched = fresh.fold(4);
    ASSERT_TRUE(searched) << searched.error();
    if (m.most > 0) {
      EXPECT_GT(fresh.fold_searches(), before);
    }
    EXPECT_EQ(settled->answers, searched->answers);
    auto ids = [](const Db::Folded& f) {
      std::vector<std::pair<std::string, bool>> out;
      for (const auto& k : f.kept) out.emplace_back(k.commit->id.to_hex(), k.pinned);
      return out;
    };
    EXPECT_EQ(ids(*settled), ids(*searched));
    expect_bases_held(given, &fresh, m.name);
  }

  // Answers that do not fit the branches they are given for.
  struct Unfit {
    const char* name;
    std::function<void(std::vector<Db::Folded::Branch>&, std::vector<std::optional<Db::Folded::Answer>>&)> change;
  };
  const std::vector<Unfit> unfit = {
      {"one answer short", [](auto&, auto& answers) { answers.pop_back(); }},
      {"one answer more", [](auto&, auto& answers) { answers.emplace_back(); }},
      {"a branch the database lacks", [](auto& branches, auto&) { branches[3].name = "gone"; }},
      {"a branch named twice", [](auto& branches, auto&) { branches[3].name = branches[4].name; }},
      {"a branch at another head", [](auto& branches, auto&) { branches[5].head = branches[6].head; }},
  };
  for (const Unfit& u : unfit) {
    SCOPED_TRACE(u.name);
    Db db = Db::build("main");
    grow(db, kBranches);
    auto branches = folded->branches;
    auto answers = folded->answers;
    u.change(branches, answers);
    EXPECT_FALSE(db.restore_answers(branches, answers));
    ASSERT_TRUE(db.fold(4));
    EXPECT_EQ(db.fold_searches(), kPairs);
  }
}

}  // namespace
