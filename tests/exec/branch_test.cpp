/*
 * These tests cover the exec layer's branch commands (fork, merge, discard and branches) on an
 * in-memory database, checking both their text lines and their JSON. They also cover Ancestry, the
 * commit lookup behind ahead/behind counts. Each test builds its own Db with default branch "main"
 * and sends commands through run, which calls execute_in with a local context; setup writes go
 * straight to Db. The last test has writer threads fork, write and discard branches while the main
 * thread checks that every branch head in a graph snapshot is among that snapshot's commits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/exec/ancestry.hpp"
#include "app/exec/exec.hpp"
#include "core/db.hpp"
#include "support/json.hpp"

namespace lorimet::exec {
namespace {

using C = cli::Command;
using lorimet::core::db::Db;

// Each call builds a new Context whose shared tool state is in memory.
Context local() { return Context{"web", std::nullopt, std::nullopt, tools::Shared::in_memory()}; }

// The current branch defaults to "main". Fork's source and merge's target fall back to it when
// their own field is nullopt.
Result<Outcome> run(Db& db, C command, std::string branch = "main") {
  return execute_in(db, branch, command, local());
}

// Builds an entry value holding the bytes of s. A given writer is stored under the reserved meta
// key lorimet.by, which is where the branches command reads written_by from.
lorimet::core::entry::Value text(std::string s, std::optional<std::string> by = std::nullopt) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(std::move(s));
  if (by) v.meta["lorimet.by"] = *by;
  return v;
}

// With no source, fork uses the current branch's head. With a seq, here 1, it forks from the
// commit at that seq, so y holds only "a". at_seq is null in the JSON when no seq was given. An
// existing name, an unknown source and a name containing a tab are all refused.
TEST(ExecFork, FromTheGivenBranchOrAtASequence) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "a", text("1")));
  ASSERT_TRUE(db.put("main", "b", text("2")));
  auto out = run(db, C::Fork{"x", std::nullopt, std::nullopt});
  ASSERT_TRUE(out) << out.error().text();
  // log(branch, 1) gives the newest commit first, and that id is the fork point the command
  // reports.
  const auto head = db.log("x", 1)->front().id;
  EXPECT_EQ(out->lines, std::vector<std::string>{"forked x from main @ " + short_id(head)});
  EXPECT_EQ(support::json::compact(out->json),
            R"({"op":"fork","name":"x","from":"main","at_seq":null,"commit":")" + head.to_hex() + R"("})");
  auto past = run(db, C::Fork{"y", std::string("main"), 1});
  ASSERT_TRUE(past) << past.error().text();
  EXPECT_EQ(past->json["at_seq"], 1);
  EXPECT_EQ(db.list("y", "", std::nullopt)->size(), 1u);
  EXPECT_EQ(run(db, C::Fork{"x", std::nullopt, std::nullopt}).error().text(), "branch already exists: x");
  EXPECT_EQ(run(db, C::Fork{"z", std::string("nope"), std::nullopt}).error().text(), "no such branch: nope");
  EXPECT_FALSE(run(db, C::Fork{"bad\tname", std::nullopt, std::nullopt}));
}

// Merging a branch with nothing new reports up-to-date with empty changed and conflicts lists.
// Once both sides write k1 and k2 differently, the fail policy refuses and lists the keys. The
// policy name is matched without regard to case ("OURS" is reported as "ours"), and an unknown
// name is refused.
TEST(ExecMerge, PoliciesKindsAndConflicts) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "k0", text("0")));
  ASSERT_TRUE(db.fork("main", "x"));
  auto up = run(db, C::Merge{"x", std::nullopt, "fail"});
  ASSERT_TRUE(up);
  const auto head = db.log("main", 1)->front().id;
  EXPECT_EQ(up->lines, std::vector<std::string>{"up-to-date: x into main @ " + short_id(head) +
                                                " (0 key(s) changed)"});
  EXPECT_EQ(support::json::compact(up->json["changed"]), "[]");
  EXPECT_EQ(support::json::compact(up->json["conflicts"]), "[]");
  for (const char* k : {"k1", "k2"}) {
    ASSERT_TRUE(db.put("main", k, text("main")));
    ASSERT_TRUE(db.put("x", k, text("x")));
  }
  EXPECT_EQ(run(db, C::Merge{"x", std::nullopt, "xyz"}).error().text(), "unknown merge policy `xyz`");
  auto failed = run(db, C::Merge{"x", std::nullopt, "fail"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "merge has 2 conflicting key(s): k1, k2");
  // The refused merge committed nothing: main's newest commit is still the put of k2.
  EXPECT_EQ(db.log("main", 1)->front().message.value_or(""), "put k2");
  auto ours = run(db, C::Merge{"x", std::string("main"), "OURS"});
  ASSERT_TRUE(ours) << ours.error().text();
  ASSERT_EQ(ours->lines.size(), 3u);
  EXPECT_EQ(ours->lines[1], "  resolved conflict: k1");
  EXPECT_EQ(ours->lines[2], "  resolved conflict: k2");
  EXPECT_EQ(ours->json["policy"], "ours");
  // Keeping the target's values of both keys changes nothing on it.
  EXPECT_EQ(ours->json["kind"], "up-to-date");
}

// The default branch cannot be discarded. Discarding another branch without a lesson gives one
// line, and JSON holding only the op and the name.
TEST(ExecDiscard, WithoutALesson) {
  Db db = Db::build("main");
  EXPECT_EQ(run(db, C::Discard{"main", std::nullopt, std::nullopt}).error().text(),
            "the default branch `main` cannot be discarded");
  ASSERT_TRUE(db.fork("main", "x"));
  auto out = run(db, C::Discard{"x", std::nullopt, std::nullopt});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->lines, std::vector<std::string>{"discarded x"});
  EXPECT_EQ(support::json::compact(out->json), R"({"op":"discard","name":"x"})");
}

// A fresh store lists one line: "*" marks the default branch, at seq 0 with no keys. Then x is
// forked at seq 1, after m. Two puts on x make it 2 ahead, and the put of c on main makes it 1
// behind. written_by comes from x's head, the put of b by lorimet-cli; main's head has no writer,
// so it is null.
TEST(ExecBranches, AheadBehindAndWriters) {
  Db db = Db::build("main");
  auto fresh = run(db, C::Branches{});
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->lines.size(), 1u);
  EXPECT_TRUE(fresh->lines[0].starts_with("* main\t"));
  EXPECT_TRUE(fresh->lines[0].ends_with("\tseq 0\t0 key(s)"));
  EXPECT_EQ(fresh->json["branches"][0]["ahead"], 0);
  EXPECT_EQ(fresh->json["branches"][0]["behind"], 0);

  ASSERT_TRUE(db.put("main", "m", text("1")));
  ASSERT_TRUE(db.fork("main", "x"));
  ASSERT_TRUE(db.put("x", "a", text("1")));
  ASSERT_TRUE(db.put("x", "b", text("1", "lorimet-cli")));
  ASSERT_TRUE(db.put("main", "c", text("1")));
  auto out = run(db, C::Branches{});
  ASSERT_TRUE(out);
  const auto& x = out->json["branches"][1];
  EXPECT_EQ(x["name"], "x");
  EXPECT_EQ(x["ahead"], 2);
  EXPECT_EQ(x["behind"], 1);
  EXPECT_EQ(x["forked_at_seq"], 1);
  EXPECT_EQ(x["written_by"], "lorimet-cli");
  EXPECT_TRUE(out->json["branches"][0]["written_by"].is_null());
  const std::vector<std::string> keys{"name", "head", "seq", "key_count", "is_default",
                                      "forked_at", "forked_at_seq", "ahead", "behind", "written_by"};
  std::vector<std::string> got;
  // Object iteration yields keys in insertion order, so this pins the field order of each branch
  // entry.
  for (auto it = x.begin(); it != x.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  // After x is merged into main, main contains all of x's commits, so x is no longer behind.
  ASSERT_TRUE(db.merge("main", "x", lorimet::core::merge::MergePolicy::Fail));
  auto merged = run(db, C::Branches{});
  EXPECT_EQ(merged->json["branches"][1]["behind"], 0);
  ASSERT_TRUE(db.del("x", "a"));
  auto deleted = run(db, C::Branches{});
  // Deleting a makes x's head a delete, which has no writer to report. written_by is therefore
  // null even though b was written with one.
  EXPECT_TRUE(deleted->json["branches"][1]["written_by"].is_null());  // a head holding only a delete
}

// The Ancestry is built from every commit except genesis. find(genesis) gives null, yet
// ancestors(head) counts 3: head, its parent, and genesis, which the walk names without holding
// it. Against genesis, head is 2 ahead and 0 behind.
TEST(Ancestry, LookupWithoutTheForkPointOrAHead) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "a", text("1")));
  ASSERT_TRUE(db.put("main", "b", text("2")));
  auto commits = db.all_commits();
  const auto head = db.log("main", 1)->front().id;
  const auto genesis = db.log("main")->back().id;
  std::erase_if(commits, [&](const auto& c) { return c->id == genesis; });
  const Ancestry a = Ancestry::of(commits);
  EXPECT_EQ(a.find(genesis), nullptr);           // the fork point is not held
  EXPECT_EQ(a.ancestors(head).size(), 3u);        // head, its parent, and the named genesis
  EXPECT_EQ(a.ahead_behind(head, genesis), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
  // The changed first byte gives an id that matches no commit in this small store. Its only
  // ancestor is itself, so against head it is 1 ahead and 3 behind, since none of head's three
  // ancestors are shared.
  auto raw = genesis.bytes();
  raw[0] ^= 0xff;
  const lorimet::core::id::CommitId stranger(raw);
  EXPECT_EQ(a.ancestors(stranger).size(), 1u);
  EXPECT_EQ(a.ahead_behind(stranger, head), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
}

// Four writers churn branches while the main thread takes graph snapshots. In each snapshot, every
// listed branch head must be among the snapshot's commits, and the branches command must keep
// succeeding mid-churn.
TEST(ExecBranches, EveryListedHeadIsInTheLookupWhileBranchesComeAndGo) {
  Db db = Db::build("main");
  std::atomic<int> running = 4;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Names carry the thread number and cycle through five per thread, so no two threads use
        // the same name. Results are dropped because only the reader's checks are asserted.
        const std::string name = "b" + std::to_string(t) + "-" + std::to_string(i % 5);
        (void)db.fork("main", name);
        (void)db.put(name, "k", text(std::to_string(i)));
        (void)db.put("main", "m" + std::to_string(t), text(std::to_string(i)));
        (void)db.discard(name);
      }
      // running counts live writers. The reader loops until all of them are done and at least 10
      // rounds have run, so the checks happen even if the writers finish early.
      --running;
    });
  int rounds = 0;
  while (running > 0 || rounds < 10) {
    ++rounds;
    const auto g = db.graph();
    std::unordered_set<lorimet::core::id::CommitId, lorimet::core::id::CommitIdHash> held;
    for (const auto& c : g.commits) held.insert(c->id);
    for (const auto& b : g.branches) ASSERT_TRUE(held.contains(b.head)) << b.name;
    auto out = run(db, C::Branches{});
    ASSERT_TRUE(out);
  }
  for (auto& w : writers) w.join();
}

}  // namespace
}  // namespace lorimet::exec
