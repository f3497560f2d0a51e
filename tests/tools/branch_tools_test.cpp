// The branch tools through a session's call pipeline: where the session's branch goes, what
// each tool answers, and what a refused discard leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tools/session.hpp"
#include "tests/common/tool_session.hpp"
#include "tests/core/values.hpp"

namespace lorimet::tools::dispatch {
namespace {

using lorimet::core::db::Db;
using lorimet::core::error::Error;
using support::json::Value;

using lorimet_test::json;

// Renders a store error as the text the tools report, so the expected messages follow
// Error::to_string instead of being copied out by hand.
std::string store_text(Error e) { return e.to_string(); }

// Builds on the shared tool-session fixture, which supplies the store `db`, the session `s` and
// the `ok`, `fails`, `handled` and `head` calls used below.
class BranchToolsTest : public lorimet_test::ToolSessionTest {
 protected:
  // Keeps only the message text of a refused call, so the cases below compare plain strings.
  std::string fails_text(std::string_view tool, std::string_view args) {
    return fails(tool, args).text();
  }
  // Writes straight to the store rather than through the session, so setup neither moves the
  // session nor passes through the tool checks. A failed ASSERT here ends only this helper, not
  // the calling test.
  void put(std::string_view key, std::string_view value, std::string_view branch = "main") {
    ASSERT_TRUE(db.put(branch, key, lorimet_test::val(std::string(value))));
  }
  // Counts lessons stored on main under `proj:lesson:`, the prefix a discard with a lesson writes
  // to.
  std::size_t lessons() { return db.list("main", "proj:lesson:")->size(); }
};

// After one put, main is at seq 1 with one key. Forking answers with main's head as the starting
// commit.
TEST_F(BranchToolsTest, ForkMovesTheSessionAndPutsLandThere) {
  put("a", "1");
  EXPECT_EQ(handled("lorimet_fork", R"({"name":"try"})"),
            R"({"name":"try","from":"main","commit":")" + head("main") + "\"}");
  EXPECT_EQ(s->branch(), "try");
  // A put with no branch argument goes to the session's branch, so `b` lands on try and main never
  // sees it.
  const Value written = ok("lorimet_put", R"({"key":"b","value":"2"})");
  EXPECT_EQ(written["branch"], "try");
  EXPECT_EQ(written["current_branch"], "try");
  EXPECT_EQ(*db.get("main", "b"), nullptr);

  const Value rows = ok("lorimet_branches", "{}")["branches"];
  ASSERT_EQ(rows.size(), 2u);
  // try shows seq 2 and count 2: it started from main's seq 1 with key `a`, and the put added `b`
  // as a new commit. Only try is current, and only main is the default.
  EXPECT_EQ(support::json::compact(rows[0]),
            R"({"name":"main","commit":")" + head("main") +
                R"(","seq":1,"count":1,"is_default":true,"is_current":false})");
  EXPECT_EQ(support::json::compact(rows[1]),
            R"({"name":"try","commit":")" + head("try") +
                R"(","seq":2,"count":2,"is_default":false,"is_current":true})");

  // From another branch at its starting state.
  const Value start = ok("lorimet_fork", R"({"name":"fresh","from":"main","at_seq":0})");
  // `at_seq` 0 is main's state before any put, so the new branch starts empty. Forking also moves
  // the session again, here to fresh.
  EXPECT_EQ(start["from"], "main");
  EXPECT_EQ(start["current_branch"], "fresh");
  EXPECT_TRUE(db.list("fresh", "")->empty());

  // Failed forks leave the session where it was.
  struct Case {
    const char* args;
    std::string message;
  };
  // Store errors pass through unchanged. For example, `at_seq` 9 on main, whose newest commit is
  // seq 1, gives NoCommitAtSeq carrying 9 and 1. The last two messages come from the tool's own
  // argument checks, which reject a negative number and a missing name.
  const Case cases[] = {
      {R"({"name":"try"})", store_text(Error::BranchExists{"try"})},
      {R"({"name":"x","from":"nope"})", store_text(Error::NoSuchBranch{"nope"})},
      {R"({"name":"x","from":"main","at_seq":9})", store_text(Error::NoCommitAtSeq{"main", 9, 1})},
      {R"({"name":"two words"})", store_text(Error::InvalidBranchName{"two words"})},
      {R"({"name":"x","at_seq":-1})", "`at_seq` must be a whole number of zero or more, got -1"},
      {R"({})", "`name` is required and must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(fails_text("lorimet_fork", c.args), c.message);
    // Each failure, whether from the store or from argument parsing, leaves the session on fresh.
    EXPECT_EQ(s->branch(), "fresh");
  }
}

TEST_F(BranchToolsTest, Checkout) {
  put("a", "1");
  // `other` is forked in the store directly, so it exists while the session stays on main until
  // the fork tool moves it to mine.
  ASSERT_TRUE(db.fork("main", "other"));
  ok("lorimet_fork", R"({"name":"mine"})");
  EXPECT_EQ(fails_text("lorimet_checkout", R"({"name":"nope"})"),
            store_text(Error::NoSuchBranch{"nope"}));
  EXPECT_EQ(s->branch(), "mine");
  const Value moved = ok("lorimet_checkout", R"({"name":"other"})");
  // A checkout answers with the target's seq and key count: one commit and one key, both copied
  // from main.
  EXPECT_EQ(support::json::compact(moved), R"({"seq":1,"count":1,"current_branch":"other"})");
  EXPECT_EQ(s->branch(), "other");
}

TEST_F(BranchToolsTest, Merge) {
  put("a", "1");
  ASSERT_TRUE(db.fork("main", "f"));
  // Unchanged since the fork, so merging f into the session's branch, which is the default target,
  // is up to date. The policy defaults to `fail`, and no new commit is made.
  const Value same = ok("lorimet_merge", R"({"source":"f"})");
  EXPECT_EQ(support::json::compact(same),
            R"({"source":"f","target":"main","policy":"fail","result":"up_to_date","commit":")" +
                head("main") + R"(","changed":[],"conflicts":[],"current_branch":"main"})");

  put("b", "2", "f");
  // Only f moved since the fork, so main's head just advances to f's commit. An explicit null
  // policy is treated as if it were left out.
  EXPECT_EQ(ok("lorimet_merge", R"({"source":"f","policy":null})")["result"], "fast_forward");
  EXPECT_EQ(head("main"), head("f"));

  // Both sides now write `a`, so under `fail` the merge stops, reports the key and leaves main's
  // head where it was.
  put("a", "main's", "main");
  put("a", "f's", "f");
  put("c", "3", "f");
  const std::string before = head("main");
  EXPECT_EQ(handled("lorimet_merge", R"({"source":"f","target":"main"})"),
            R"({"source":"f","target":"main","policy":"fail","result":"conflict",)"
            R"("conflicts":["a"],"nothing_changed":true,"hint":"Inspect the conflicting keys, )"
            R"(then merge again with policy `ours` to keep the target's values or `theirs` to )"
            R"(take the source's."})");
  EXPECT_EQ(head("main"), before);
  // Policy names are matched without regard to case and echoed in lower case. `c` still comes in,
  // while `a` is listed as a conflict and keeps main's value.
  const Value ours = ok("lorimet_merge", R"({"source":"f","policy":"OURS"})");
  EXPECT_EQ(ours["policy"], "ours");
  EXPECT_EQ(ours["result"], "merged");
  EXPECT_EQ(support::json::compact(ours["changed"]), R"(["c"])");
  EXPECT_EQ(support::json::compact(ours["conflicts"]), R"(["a"])");
  EXPECT_EQ(ours["commit"], head("main"));
  EXPECT_EQ((**db.get("main", "a")).value.view(), "main's");
  EXPECT_EQ(s->branch(), "main");

  EXPECT_EQ(fails_text("lorimet_merge", R"({"source":"f","policy":"bad"})"),
            "`policy` must be one of fail, ours or theirs; got `bad`");
  EXPECT_EQ(fails_text("lorimet_merge", R"({"source":"nope"})"), store_text(Error::NoSuchBranch{"nope"}));
}

// main took in A, then B, each forked at a different point: the second merge brings B's one
// change and no conflict, and keeps the value main wrote last.
TEST_F(BranchToolsTest, MergeAfterAnotherBuildsOnWhereTheSourceForked) {
  put("k", "1");
  ASSERT_TRUE(db.fork("main", "A"));
  put("x", "x", "A");
  put("k", "2");
  ASSERT_TRUE(db.fork("main", "B"));
  put("y", "y", "B");
  put("k", "3");
  EXPECT_EQ(ok("lorimet_merge", R"({"source":"A"})")["result"], "merged");
  // B forked while `k` was 2 and never wrote it, so `k` is not B's change. Main's later write of 3
  // therefore survives without a conflict, and only `y` counts as changed.
  const Value second = ok("lorimet_merge", R"({"source":"B"})");
  EXPECT_EQ(second["result"], "merged");
  EXPECT_EQ(support::json::compact(second["changed"]), R"(["y"])");
  EXPECT_EQ(support::json::compact(second["conflicts"]), "[]");
  EXPECT_EQ((**db.get("main", "k")).value.view(), "3");
}

TEST_F(BranchToolsTest, Discard) {
  // Sets a writer so the lesson counter checked at the end is kept under `w`.
  s->set_writer("w");
  ok("lorimet_fork", R"({"name":"try"})");
  ASSERT_TRUE(db.fork("main", "other"));

  // Another branch: the session stays.
  EXPECT_EQ(handled("lorimet_discard", R"({"name":"other"})"),
            R"({"name":"other","discarded":true,"switched_branch":false,"lesson":null})");
  // Discarding a branch the session is not on leaves the session in place, and reports a null
  // lesson when none was given.
  EXPECT_EQ(s->branch(), "try");

  // A blank lesson, a credential or a refused discard: no lesson, branch kept.
  struct Case {
    const char* args;
    std::string message;
  };
  // A lesson made only of spaces is refused, not stored as empty. Main is the default branch and
  // is refused with or without a lesson. A lesson that is not a string reports its JSON value.
  const Case cases[] = {
      {R"({"name":"try","lesson":"   "})",
       "a lesson cannot be empty; leave it out to discard without one"},
      {R"({"name":"main","lesson":"never again"})",
       store_text(Error::CannotDiscardDefault{"main"})},
      {R"({"name":"gone","lesson":"never again"})", store_text(Error::NoSuchBranch{"gone"})},
      {R"({"name":"main"})", store_text(Error::CannotDiscardDefault{"main"})},
      {R"({"name":"try","lesson":5})", "`lesson` must be a string, got 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(fails_text("lorimet_discard", c.args), c.message);
  }
  // The lesson is scanned before anything is stored. The refusal carries a finding that names the
  // `lesson` field, and both the branch and the lesson list stay as they were.
  auto secret = s->call("lorimet_discard", json(R"({"name":"try","lesson":"AKIAQ7W2E9R4T1Y6U3I8"})"));
  // `secret` is refused, and the ASSERT stops the test before `error()` would be read on a
  // success.
  ASSERT_FALSE(secret);
  ASSERT_NE(secret.error().found(), nullptr);
  EXPECT_EQ(secret.error().found()->field, "lesson");
  EXPECT_TRUE(db.has_branch("try"));
  EXPECT_EQ(lessons(), 0u);

  // The session's own branch, with a lesson written where the fork came from.
  const Value gone = ok("lorimet_discard", R"({"name":"try","lesson":"  the  cache lies "})");
  // Discarding the session's own branch switches the session to main, where try was forked from.
  // The lesson's outer spaces are trimmed and its inner runs collapsed, so "  the  cache lies " is
  // stored as "the cache lies" under the first lesson number.
  EXPECT_EQ(gone["switched_branch"], true);
  EXPECT_EQ(gone["current_branch"], "main");
  EXPECT_EQ(support::json::compact(gone["lesson"]),
            R"({"key":"proj:lesson:00000001","branch":"main","lesson":"the cache lies",)"
            R"("commit":")" + head("main") + "\"}");
  EXPECT_FALSE(db.has_branch("try"));
  EXPECT_EQ(lessons(), 1u);
  // The sidecar counts recorded lessons per project and writer.
  EXPECT_EQ(s->shared->sidecar.stats("proj")["projects"]["proj"]["w"]["lessons_recorded"], 1);
  EXPECT_EQ(ok("lorimet_put", R"({"key":"k","value":"v"})")["branch"], "main");
}

TEST_F(BranchToolsTest, LogAndDiff) {
  put("a", "1");
  ASSERT_TRUE(db.fork("main", "f"));
  put("b", "2", "f");
  put("a", "3", "main");
  // This merges with the `fail` policy and still succeeds, because only main changed `a` and only
  // f added `b`.
  ASSERT_TRUE(db.merge("f", "main", lorimet::core::merge::MergePolicy::Fail));

  const Value all = ok("lorimet_log", "{}");
  EXPECT_EQ(all["branch"], "main");
  // Main's log has four entries, newest first: the merge commit, the second write of `a`, the
  // first put, and the starting commit at seq 0. f's own commit is not among them.
  EXPECT_EQ(all["entries"].size(), 4u);
  const Value newest = ok("lorimet_log", R"({"limit":1})")["entries"];
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["commit"], head("main"));
  EXPECT_EQ(newest[0]["is_merge"], true);
  // The merge commit holds two keys, `a` and `b`.
  EXPECT_EQ(newest[0]["count"], 2);
  const Value first = all["entries"][2];
  EXPECT_EQ(support::json::compact(first),
            R"({"commit":")" + first["commit"].get<std::string>() +
                R"(","seq":1,"message":"put a","changes":1,"count":1,"is_merge":false})");
  EXPECT_EQ(all["entries"][3]["seq"], 0);
  EXPECT_EQ(all["entries"][3]["is_merge"], false);
  EXPECT_EQ(fails_text("lorimet_log", R"({"branch":"nope"})"), store_text(Error::NoSuchBranch{"nope"}));

  EXPECT_EQ(handled("lorimet_diff", R"({"a":"main","b":"main"})"),
            R"({"a":"main","b":"main","count":0,"changes":[]})");
  // f still has `a` at 1 from its fork. Deleting it, changing `b` and adding `c` gives one
  // removed, one modified and one added key against main, listed here in the order a, b, c.
  put("c", "4", "f");
  ASSERT_TRUE(db.del("f", "a"));
  put("b", "5", "f");
  EXPECT_EQ(handled("lorimet_diff", R"({"a":"main","b":"f"})"),
            R"({"a":"main","b":"f","count":3,"changes":[{"key":"a","change":"removed"},)"
            R"({"key":"b","change":"modified"},{"key":"c","change":"added"}]})");
  // A commit id works as a side too.
  EXPECT_EQ(ok("lorimet_diff", R"({"a":")" + head("main") + R"(","b":"main"})")["count"], 0);
  // The missing side is caught by argument parsing before any lookup.
  EXPECT_EQ(fails_text("lorimet_diff", R"({"a":"main"})"), "`b` is required and must be a string");
}

}  // namespace
}  // namespace lorimet::tools::dispatch
