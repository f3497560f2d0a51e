// Journal replay: the record table, an oracle over random histories, and a race stress test
// whose journal must replay to the state it produced.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/db.hpp"
#include "tests/core/db_state.hpp"
#include "tests/core/memory_journal.hpp"
#include "tests/core/values.hpp"

using lorimet::core::commit::LogEntry;
using lorimet::core::db::Db;
using lorimet::core::entry::Bytes;
using lorimet::core::entry::Op;
using lorimet::core::entry::Value;
using lorimet::core::error::Error;
using lorimet::core::id::CommitId;
using lorimet::core::journal::Record;
using lorimet::core::merge::MergePolicy;
using lorimet_test::MemoryJournal;
using lorimet_test::State;
using lorimet_test::state_of;

namespace replay_test {
namespace {

using lorimet_test::val;

// An id made from hex that no commit in these tests has, so records naming it as a parent or
// target fail with NoSuchCommit.
const CommitId kUnknown = *CommitId::from_hex(std::string(64, '7'));

// Rebuilds a database from journal records alone. It starts from a fresh "main" and applies every
// record between begin_replay and end_replay. A failing record is reported but does not stop the
// loop, so the caller still compares the whole resulting state.
Db replayed(const std::vector<Record>& records) {
  Db db = Db::build("main");
  // The pair matters: during replay a discarded branch's commits stay held until end_replay sweeps
  // them once, as DiscardsDuringReplaySweepOnceAtTheEnd checks.
  db.begin_replay();
  for (const auto& r : records) {
    auto ok = db.apply_record(r);
    EXPECT_TRUE(ok) << ok.error();
  }
  db.end_replay();
  return db;
}

}  // namespace

// How apply_record treats Commit records. A record with no parent, or with an unknown parent,
// fails and adds no commit. An unknown branch is created at the new commit. An existing branch's
// head moves to the commit even when it is not the record's parent.
TEST(ReplayTest, CommitRecords) {
  Db db = Db::build("main");
  const CommitId g = *db.head("main");
  // Record::Commit fields here, in order: branch, parents, seq, message, ops.
  auto no_parent = db.apply_record(Record::Commit{"main", {}, 1, std::nullopt, {}});
  EXPECT_EQ(no_parent.error(), Error(Error::Journal{"a commit record has no parent"}));
  EXPECT_EQ(no_parent.error().to_string(), "a commit record has no parent");
  auto unknown = db.apply_record(
      Record::Commit{"main", {kUnknown}, 1, std::nullopt, {Op(Op::Delete{"k"})}});
  EXPECT_EQ(unknown.error(), Error(Error::NoSuchCommit{kUnknown}));
  // Only the commit Db::build made: neither failed record added one.
  EXPECT_EQ(db.all_commits().size(), 1u);

  // A commit on a branch that does not exist creates it there.
  ASSERT_TRUE(db.apply_record(
      Record::Commit{"new", {g}, 1, std::string("put a"), {Op(Op::Put{"a", val("1")})}}));
  const CommitId made = *db.head("new");
  // The entry after main is "new"; its fork point is the commit the record made, not g.
  EXPECT_EQ(db.branches()[1].forked_at, made);
  // On an existing branch the head moves even when it is not the record's parent; the
  // sequence is taken as written.
  ASSERT_TRUE(db.apply_record(
      Record::Commit{"new", {g}, 9, std::string("put b"), {Op(Op::Put{"b", val("2")})}}));
  // The second record's parent is g, not the first commit on "new", so key a is absent and b
  // carries seq 9.
  auto c = *db.commit(*db.head("new"));
  EXPECT_EQ(c->seq, 9u);
  EXPECT_FALSE(*db.get("new", "a"));
  EXPECT_EQ((*db.get("new", "b"))->created_seq, 9u);
  // An invalid branch name fails, but the commit stays.
  auto bad = db.apply_record(Record::Commit{"a b", {g}, 1, std::nullopt, {}});
  EXPECT_TRUE(bad.error().holds<Error::InvalidBranchName>());
  // Four commits: genesis, the two on "new", and the one under the invalid name, which is kept
  // though no branch is made for it.
  EXPECT_EQ(db.all_commits().size(), 4u);
}

// The put record carries the whole value (embedding, ttl, metadata), so replay reaches an equal
// state. Overwriting k keeps created_seq from the first put (1), while last_access_seq comes from
// the second (2).
TEST(ReplayTest, PutReplaysToTheSameCommit) {
  Db db = Db::build("main");
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  Value v = val("bytes");
  v.embedding = std::vector<float>{1, 2};
  v.ttl_commits = 4;
  v = std::move(v).with_meta("lorimet.by", "me");
  ASSERT_TRUE(db.put("main", "k", val("old")));
  ASSERT_TRUE(db.put("main", "k", v));
  Db again = replayed(journal->records());
  EXPECT_EQ(state_of(again), state_of(db));
  EXPECT_EQ((*again.get("main", "k"))->created_seq, 1u);
  EXPECT_EQ((*again.get("main", "k"))->last_access_seq, 2u);
}

// A Fork to a name that exists leaves its head at g. A Fork or Move to an unknown commit fails
// with NoSuchCommit, checked before the branch: Move on "nope" to kUnknown does not give
// NoSuchBranch. Discarding a branch that never existed succeeds; discarding the default branch
// fails.
TEST(ReplayTest, ForkDiscardAndMoveRecords) {
  Db db = Db::build("main");
  const CommitId g = *db.head("main");
  ASSERT_TRUE(db.put("main", "k", val("v")));
  const CommitId h = *db.head("main");

  ASSERT_TRUE(db.apply_record(Record::Fork{"f", g}));
  ASSERT_TRUE(db.apply_record(Record::Fork{"f", h}));  // exists: ignored
  EXPECT_EQ(*db.head("f"), g);
  EXPECT_EQ(db.apply_record(Record::Fork{"g", kUnknown}).error(),
            Error(Error::NoSuchCommit{kUnknown}));
  EXPECT_FALSE(db.has_branch("g"));

  EXPECT_EQ(db.apply_record(Record::Move{"nope", kUnknown}).error(),
            Error(Error::NoSuchCommit{kUnknown}));
  EXPECT_EQ(db.apply_record(Record::Move{"nope", h}).error(), Error(Error::NoSuchBranch{"nope"}));
  ASSERT_TRUE(db.apply_record(Record::Move{"f", h}));
  EXPECT_EQ(*db.head("f"), h);

  ASSERT_TRUE(db.apply_record(Record::Discard{"never-existed"}));
  EXPECT_EQ(db.apply_record(Record::Discard{"main"}).error(),
            Error(Error::CannotDiscardDefault{"main"}));
  ASSERT_TRUE(db.apply_record(Record::Discard{"f"}));
  EXPECT_FALSE(db.has_branch("f"));
}

// Inside replay, a Discard removes the branch but keeps its commit and lists it in discarded().
// end_replay then sweeps it, leaving only genesis.
TEST(ReplayTest, DiscardsDuringReplaySweepOnceAtTheEnd) {
  Db db = Db::build("main");
  const CommitId g = *db.head("main");
  db.begin_replay();
  ASSERT_TRUE(db.apply_record(Record::Commit{"t", {g}, 1, std::nullopt, {Op(Op::Put{"k", val("v")})}}));
  const CommitId own = *db.head("t");
  ASSERT_TRUE(db.apply_record(Record::Discard{"t"}));
  EXPECT_TRUE(db.commit(own)) << "swept before the replay ended";
  EXPECT_EQ(db.discarded().size(), 1u);
  db.end_replay();
  EXPECT_FALSE(db.commit(own));
  EXPECT_EQ(db.all_commits().size(), 1u);
}

// Random histories written through the ordinary API, replayed from their journal into a fresh
// database, give the same branches, heads, entries, logs and commits.
TEST(ReplayTest, OracleOverRandomHistories) {
  // Fixed seeds make each history repeatable; a failure names its seed.
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed);
    Db db = Db::build("main");
    auto journal = std::make_shared<MemoryJournal>();
    db.set_journal(journal);
    // Seeds 3, 6, 9 and 12 run with a budget, so replay must reproduce what it does.
    if (seed % 3 == 0) db.set_budget(5000, 2);  // evictions in a third of the runs
    std::vector<std::string> names{"main"};
    int next = 0;
    for (int step = 0; step < 250; ++step) {
      // names holds exactly the branches that exist. Forks add a name only on success, and
      // discards remove it, so the puts below can assert success.
      const std::string branch = names[rng() % names.size()];
      const std::string key = "k" + std::to_string(rng() % 12);
      // Cases 0 to 4 each come up one step in ten; the default, a put, takes the other half.
      switch (rng() % 10) {
        case 0: {
          const std::string name = "f" + std::to_string(next++);
          if (db.fork(branch, name)) names.push_back(name);
          break;
        }
        case 1: {
          const std::string name = "f" + std::to_string(next++);
          // fork_at gets a seq from 0 through the head's seq: with a head at seq 7, from 0 to 7.
          auto head = (*db.log(branch, 1))[0].seq;
          if (db.fork_at(branch, rng() % (head + 1), name)) names.push_back(name);
          break;
        }
        case 2: {
          // other may equal branch. The merge result is not checked; only the journal it leaves
          // matters.
          const std::string other = names[rng() % names.size()];
          const MergePolicy policies[] = {MergePolicy::Fail, MergePolicy::Ours,
                                          MergePolicy::Theirs};
          (void)db.merge(other, branch, policies[rng() % 3]);
          break;
        }
        case 3:
          // main is never discarded; any other branch, half the time.
          if (branch != "main" && rng() % 2) {
            ASSERT_TRUE(db.discard(branch));
            std::erase(names, branch);
          }
          break;
        case 4:
          (void)db.del(branch, key);
          break;
        default: {
          // Values of 0 to 299 bytes, with importance in tenths from 0.0 to 1.0, inside the
          // allowed range.
          Value v = val(std::string(rng() % 300, 'x'));
          v.importance = static_cast<float>(rng() % 11) / 10.0f;
          if (rng() % 3 == 0) v.embedding = std::vector<float>{1.0f, static_cast<float>(step)};
          if (rng() % 4 == 0) v.ttl_commits = rng() % 9;
          if (rng() % 2) v = std::move(v).with_meta("lorimet.by", "w" + std::to_string(rng() % 2));
          // An occasional read before the put, so histories mix reads with writes.
          if (rng() % 4 == 0) (void)*db.get(branch, key);
          ASSERT_TRUE(db.put(branch, key, v));
        }
      }
    }
    Db again = replayed(journal->records());
    ASSERT_EQ(state_of(again), state_of(db)) << "seed " << seed;
  }
}

// Discards race puts, merges and forks on the same and other branches. Afterwards every head
// names a commit the store holds, every parent of a reachable commit is held, and the journal
// replays to the same state.
TEST(ReplayTest, DiscardsRacingWritesReplayToTheSameState) {
  Db db = Db::build("main");
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  constexpr int kNames = 6;
  // Any number maps to one of six names, b0 to b5, so threads keep colliding on the same branches.
  auto name = [](std::uint64_t i) { return "b" + std::to_string(i % kNames); };
  for (int i = 0; i < kNames; ++i) ASSERT_TRUE(db.fork("main", name(i)));

  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  // Indexed by kind: 0 puts, 1 merges, 2 forks, 3 discards.
  std::atomic<int> done[4] = {0, 0, 0, 0};  // successes per kind of work
  // Only these four errors can follow from a race: the branch is gone, it was already made, it
  // moved under the write, or there is no commit at the chosen seq. Any other error fails the
  // test.
  auto expected_error = [&](const Error& e) {
    if (!(e.holds<Error::NoSuchBranch>() || e.holds<Error::BranchExists>() ||
          e.holds<Error::BranchMoved>() || e.holds<Error::NoCommitAtSeq>())) {
      ++unexpected;
      ADD_FAILURE() << e;
    }
  };
  auto worker = [&](int kind, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; !stop; ++i) {
      // a is main one time in four. b never is, so discards never hit the default branch.
      const std::string a = rng() % 4 == 0 ? "main" : name(rng());
      const std::string b = name(rng());
      switch (kind) {
        case 0: {
          auto r = db.put(a, "k" + std::to_string(rng() % 20), val(std::to_string(i)));
          // void on the success arm gives both arms of the conditional the same type.
          r ? void(++done[0]) : expected_error(r.error());
          break;
        }
        case 1: {
          auto r = db.merge(a, b, MergePolicy::Theirs);
          r ? void(++done[1]) : expected_error(r.error());
          break;
        }
        case 2: {
          auto r = rng() % 2 ? db.fork(a, b) : db.fork_at(a, rng() % 8, b);
          r ? void(++done[2]) : expected_error(r.error());
          break;
        }
        default: {
          auto r = db.discard(b);
          r ? void(++done[3]) : expected_error(r.error());
          (void)db.branches();
        }
      }
    }
  };
  std::vector<std::thread> threads;
  // Three put threads, two merge, two fork and one discard, each with its own seed.
  const int kinds[] = {0, 0, 0, 1, 1, 2, 2, 3};
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker, kinds[t], 1000 + t);
  // At least 400 ms, and on a loaded machine (a sanitizer build among other tests) until each
  // kind of work has succeeded a few times, within a deadline.
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // True while any kind has five or fewer successes, the same bound the check after the join uses.
  auto few = [&] { return std::ranges::any_of(done, [](const auto& d) { return d.load() <= 5; }); };
  while (few() && std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  for (const auto& d : done) EXPECT_GT(d.load(), 5);
  // Counts go into the test report, to show how much each kind of work got done.
  RecordProperty("puts", done[0].load());
  RecordProperty("merges", done[1].load());
  RecordProperty("forks", done[2].load());
  RecordProperty("discards", done[3].load());

  // After the race, every head must resolve and every first-parent chain must be complete.
  for (const auto& b : db.branches()) {
    auto head = db.resolve(b.name);
    ASSERT_TRUE(head) << b.name;
    EXPECT_TRUE(db.log(b.name)) << b.name;  // the whole first-parent chain is held
  }
  // A discard must never have swept a commit that a held commit still names as a parent.
  for (const auto& c : db.all_commits())
    for (const auto& p : c->parents) EXPECT_TRUE(db.commit(p)) << "missing parent";
  // The journal, written in the order the racing changes were taken, must rebuild the same state.
  Db again = replayed(journal->records());
  EXPECT_EQ(state_of(again), state_of(db));
}

}  // namespace replay_test
