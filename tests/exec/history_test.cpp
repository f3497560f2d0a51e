/*
 * Exercises the `log` command and the `history` graph through `execute_in` against stores built in
 * memory. Each test builds its own `Db` and a fresh local `Context`, so no test sees another's
 * commits. The commits are made directly on the store, and the outcome's text lines and compact
 * JSON are then compared with exact strings. These cover a fresh store, folded history, equal
 * sequence numbers across a fork, merges and lessons kept from discarded branches.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/exec/exec.hpp"
#include "core/db.hpp"
#include "support/json.hpp"

namespace lorimet::exec::history_test {
namespace {

using C = cli::Command;
using lorimet::core::db::Db;

// Each call makes new in-memory shared tools, so nothing a command records carries over from one
// context to the next.
Context local() { return Context{"web", std::nullopt, std::nullopt, tools::Shared::in_memory()}; }

// Wraps a string as the entry's bytes and leaves its meta empty.
lorimet::core::entry::Value text(std::string s) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(std::move(s));
  return v;
}

TEST(ExecLog, Lines) {
  Db db = Db::build("main");
  // With no limit, a store that was just built holds only its genesis commit, so `log` gives one
  // line of short id, sequence, change count and message, separated by tabs.
  auto fresh = execute_in(db, "main", C(C::Log{std::nullopt, false}), local());
  ASSERT_TRUE(fresh);
  const auto genesis = db.log("main")->front().id;
  EXPECT_EQ(fresh->lines, std::vector<std::string>{short_id(genesis) + "\tseq 0\t0 op(s)\tgenesis"});
  // A limit of zero gives no lines, but the JSON still names the op and branch and carries an
  // empty `commits` array.
  auto none = execute_in(db, "main", C(C::Log{0, false}), local());
  EXPECT_TRUE(none->lines.empty());
  EXPECT_EQ(support::json::compact(none->json), R"({"op":"log","branch":"main","commits":[]})");
  auto missing = execute_in(db, "x", C(C::Log{std::nullopt, false}), local());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such branch: x");
  // In graph mode the branch name plays no part: the same unknown "x" that failed above now yields
  // the graph of the whole store, and the graph goes only to JSON, with no text lines.
  auto graph = execute_in(db, "x", C(C::Log{std::nullopt, true}), local());
  ASSERT_TRUE(graph);
  EXPECT_TRUE(graph->lines.empty());
  EXPECT_EQ(support::json::compact(graph->json),
            R"({"op":"log","graph":{"commits":[{"commit":")" + genesis.to_hex() +
                R"(","parents":[],"seq":0,"message":"genesis","changes":0,"by":null,"fork_point":false}],"omitted":0,"branches":[{"name":"main","head":")" +
                genesis.to_hex() + R"(","is_default":true}],"discarded":[]}})");
}

// After a fold, `log` lists the commits kept and says where they begin; `at` before the
// window is refused with that text, and a diff against a folded commit says it was folded.
TEST(ExecLog, FoldedHistoryIsNamed) {
  Db db = Db::build("main");
  // Ten puts after genesis give main the sequences 1 to 10.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(db.put("main", "k", text(std::to_string(i))));
  const auto old = db.log("main")->at(5).id;  // seq 5, folded below
  // With retention 3 the newest three commits, 8, 9 and 10, are kept; 10 - 3 + 1 = 8 is the "from
  // seq 8" in the text below.
  auto folded = db.fold(3, {});
  ASSERT_TRUE(folded);
  EXPECT_GT(folded->dropped, 0u);
  const std::string named = "branch `main` keeps history from seq 8; older commits were folded into the snapshot (retention 3)";
  auto log = execute_in(db, "main", C(C::Log{std::nullopt, false}), local());
  ASSERT_TRUE(log);
  // The window, then the root below the folded stretch (held as main's fork point).
  ASSERT_EQ(log->lines.size(), 5u);
  EXPECT_TRUE(log->lines[2].find("seq 8") != std::string::npos) << log->lines[2];
  EXPECT_TRUE(log->lines[3].find("seq 0") != std::string::npos) << log->lines[3];
  EXPECT_EQ(log->lines[4], named);
  EXPECT_EQ(log->json["kept_from"], 8);
  // The JSON lists the three kept commits and the root, four in all; the note about the fold is in
  // `kept_from` and is not a commit.
  EXPECT_EQ(log->json["commits"].size(), 4u);
  C::At at;
  // Seq 7 lies just below the window that starts at 8, so `at` refuses it with the same text that
  // `log` prints.
  at.seq = 7;
  at.key = "k";
  auto before = execute_in(db, "main", C(at), local());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), named);
  at.seq = 8;
  auto inside = execute_in(db, "main", C(at), local());
  ASSERT_TRUE(inside) << inside.error().text();
  auto diff = execute_in(db, "main", C(C::Diff{old.to_hex(), "main"}), local());
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().text(), "commit " + old.to_hex() +
                                     " was folded into the snapshot: its place in the history is kept, "
                                     "what it held is not (retention 3)");
  // Sixty-four hex characters are a well-formed id, yet none is stored, so the error says the
  // commit does not exist rather than that it was folded.
  auto typo = execute_in(db, "main", C(C::Diff{std::string(64, 'a'), "main"}), local());
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().text(), "no such commit: " + std::string(64, 'a'));
}

TEST(ExecHistory, OrderLimitsForkPointsAndLessons) {
  Db db = Db::build("main");
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(db.put("main", "k" + std::to_string(i), text("v")));
  auto h = history(db, std::nullopt);
  // With no limit, `history` lists 40 commits and counts the rest in `omitted`.
  EXPECT_EQ(h["commits"].size(), 40u);
  EXPECT_EQ(h["omitted"], 2);  // 42 stored: genesis and 41 puts

  Db d = Db::build("main");
  ASSERT_TRUE(d.put("main", "a", text("1")));
  // Main and f share genesis and commit "a"; each then gets one put of its own, so both heads end
  // at seq 2.
  ASSERT_TRUE(d.fork("main", "f"));
  ASSERT_TRUE(d.put("f", "b", text("2")));
  ASSERT_TRUE(d.put("main", "c", text("3")));  // same seq as f's head
  // Index 1 of main's log is commit "a", the one right after genesis.
  const auto a = d.log("main")->at(1).id;
  auto g = history(d, std::nullopt);
  const auto& commits = g["commits"];
  // The two heads at seq 2, then "a", then genesis.
  ASSERT_EQ(commits.size(), 4u);
  // Equal sequences: the smaller id first; children before parents.
  const std::string first = commits[0]["commit"], second = commits[1]["commit"];
  EXPECT_LT(first, second);
  EXPECT_EQ(commits[2]["commit"], a.to_hex());
  // Branch f began at "a", so "a" is marked as a fork point, while genesis is not.
  EXPECT_EQ(commits[2]["fork_point"], true);
  EXPECT_EQ(commits[3]["fork_point"], false);
  // The branches wrote different keys, so a merge that fails on conflict still goes through.
  ASSERT_TRUE(d.merge("f", "main", lorimet::core::merge::MergePolicy::Fail));
  auto merged = history(d, std::nullopt);
  EXPECT_EQ(merged["commits"][0]["parents"].size(), 2u);  // the merge before both parents

  // Two discards of one name share the last lesson met; a plain-text lesson gives none.
  for (int round = 0; round < 2; ++round) {
    // Each round forks and discards the same name, which leaves two discard records for "tmp".
    ASSERT_TRUE(d.fork("main", "tmp"));
    ASSERT_TRUE(d.discard("tmp"));
  }
  lorimet::core::entry::Value lesson =
      text(R"({"lesson":"do not cache","branch":"tmp","by":"x"})");
  // The JSON lesson names branch "tmp"; the plain-text lesson after it names no branch, so it is
  // matched to no discard.
  ASSERT_TRUE(d.put("main", "web:lesson:00000001", lesson));
  ASSERT_TRUE(d.put("main", "web:lesson:00000002", text("plain words")));
  // A limit of zero leaves out every commit, but the discard records are still gathered, each with
  // the one JSON lesson.
  auto with_lessons = history(d, 0);
  ASSERT_EQ(with_lessons["discarded"].size(), 2u);
  for (const auto& r : with_lessons["discarded"]) EXPECT_EQ(r["lesson"], "do not cache");
  EXPECT_EQ(with_lessons["commits"].size(), 0u);
}

}  // namespace
}  // namespace lorimet::exec::history_test
