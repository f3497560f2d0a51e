// The state view: open forks of the namespace's live sessions, every autopilot branch of the
// store, the recorded orphans still in the store with their advice, and the journal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/autopilot_engine/fixture.hpp"

namespace lorimet_test {
namespace {

using lorimet::autopilot::OpenFork;
using lorimet::autopilot_engine::orphan_view;
using lorimet::autopilot_engine::shell_word;
using lorimet::support::json::compact;

// Adds no members; each TEST_F below works through the store, sessions and helpers inherited from
// EngineTest, while the last two tests use plain TEST.
class StateViewTest : public EngineTest {};

// With no sessions, forks or records every list is empty, and the namespace member echoes the name
// asked for, so an empty name gives "" back rather than a failure.
TEST_F(StateViewTest, ANamespaceNobodyUsed) {
  EXPECT_EQ(compact(state_view("fresh")),
            R"({"namespace":"fresh","open":[],"kept_forks":[],"orphans":[],"journal":[]})");
  EXPECT_EQ(compact(state_view("")), R"({"namespace":"","open":[],"kept_forks":[],"orphans":[],"journal":[]})");
}

TEST_F(StateViewTest, WhatIsInFlightAndLeftBehind) {
  auto s = session("claude-code", "shop");
  // A session in another namespace: its fork must reach kept_forks but neither this view's open
  // list nor its journal.
  auto elsewhere = session("claude-code", "other");
  // Without a client the open entry's client is null, where the claude-code session's entry shows
  // the display name "Claude Code".
  auto nameless = session(std::nullopt, "shop");
  ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf build"})");
  // The two forks take autopilot/main/1 for shop and autopilot/main/2 for other, as the expected
  // open and kept_forks lists show.
  ok(R"({"action":"fork","client":"claude-code","namespace":"other","rule":"rm","command":"rm x"})");
  fork("main", "autopilot/main/9");
  // Set straight on the session rather than through a fork action, so it appears in open yet
  // leaves no journal entry, which is why the journal below holds one entry.
  nameless->autopilot()->open =
      OpenFork{.fork = "autopilot/main/9", .parent = "main", .rule = "edits", .action = "edits to 6 files, past the limit of 5",
               .tool_use_id = std::nullopt, .kind = lorimet::autopilot::ForkKind::Edit};
  // Near misses: of these only autopilot/x and autopilot/ü/1 start with the exact, case-sensitive
  // "autopilot/" and reach kept_forks.
  for (std::string name : {"autopilot", "Autopilot/x/1", "autopilot-x", "autopilot/x", "autopilot/ü/1", "autopilo/t"})
    fork("main", name);
  fork("main", "topic");
  fork("main", "gone");
  // Still recorded below as an orphan but gone from the store, so the orphan list skips it.
  ASSERT_TRUE(db.discard("gone"));
  // Recorded order is kept with missing branches dropped: topic, gone, autopilot/x becomes topic,
  // autopilot/x. The other namespace's record of main never shows in shop's view.
  shared->sidecar.set_orphans("shop", {"topic", "gone", "autopilot/x"});
  shared->sidecar.set_orphans("other", {"main"});

  // In UTF-8, ü is two bytes and the first is above 'x', so autopilot/ü/1 sorts after autopilot/x
  // in kept_forks.
  const auto view = state_view("shop");
  EXPECT_EQ(view["namespace"], "shop");
  EXPECT_EQ(compact(view["open"]),
            R"([{"fork":"autopilot/main/1","parent":"main","rule":"rm","action":"rm -rf build","kind":"command","client":"Claude Code"},)"
            R"({"fork":"autopilot/main/9","parent":"main","rule":"edits","action":"edits to 6 files, past the limit of 5","kind":"edits","client":null}])");
  // Every autopilot branch of the store, whichever project made it; in byte order.
  EXPECT_EQ(compact(view["kept_forks"]),
            R"(["autopilot/main/1","autopilot/main/2","autopilot/main/9","autopilot/x","autopilot/ü/1"])");
  ASSERT_EQ(view["orphans"].size(), 2u);
  EXPECT_EQ(view["orphans"][0]["branch"], "topic");
  EXPECT_EQ(view["orphans"][1]["branch"], "autopilot/x");
  // The other namespace's fork autopilot/main/2 is in the store but must stay out of shop's
  // journal.
  EXPECT_EQ(compact(view["journal"]).find("autopilot/main/2"), std::string::npos) << "another namespace's journal";
  ASSERT_EQ(view["journal"].size(), 1u);
  const auto& entry = view["journal"][0];
  // Member names are collected in iteration order, so the comparison fixes the order the entry is
  // written in, not only which members it has.
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"order", "time", "kind", "branch", "detail"}));
  EXPECT_EQ(entry["kind"], "fork");
  EXPECT_EQ(entry["branch"], "autopilot/main/1");

  // The status action answers the same view.
  EXPECT_EQ(ok(R"({"action":"status","namespace":"shop"})"), compact(state_view("shop")));
}

// Twenty-six rounds of fork then passing settle give 52 shop entries. Only the last 50 stay, so
// the first one kept is round two's fork. Its expected name autopilot/main/2 shows the name taken
// again in later rounds, while autopilot/main/1 stays with the other namespace's fork.
TEST_F(StateViewTest, TheJournalKeepsTheLastFiftyInRisingOrder) {
  session("claude-code", "shop");
  session("claude-code", "other");
  ok(R"({"action":"fork","client":"claude-code","namespace":"other","rule":"rm","command":"rm other"})");
  for (int i = 1; i <= 26; ++i) {
    ok(fmt::format(R"({{"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm {}"}})", i));
    ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"passed"})");
  }
  const auto journal = state_view("shop")["journal"];
  ASSERT_EQ(journal.size(), 50u);
  EXPECT_EQ(journal[0]["detail"], "memory forked to `autopilot/main/2` before `rm 2` (rule: rm)")
      << "the first fork and its merge, of 52 entries, were pushed out";
  // The passing settle of round 26 is journaled with kind merged and is the newest entry.
  EXPECT_EQ(journal[49]["kind"], "merged");
  // Strictly rising order means oldest first, with no two entries sharing an order.
  for (std::size_t i = 1; i < journal.size(); ++i)
    EXPECT_LT(journal[i - 1]["order"].get<std::uint64_t>(), journal[i]["order"].get<std::uint64_t>());
  // Shop's trimming leaves the other namespace's single entry untouched.
  const auto other = state_view("other")["journal"];
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["detail"], "memory forked to `autopilot/main/1` before `rm other` (rule: rm)");
}

TEST_F(StateViewTest, OrphanAdviceMergesIntoMainWhateverTheDefault) {
  // A store whose default branch is trunk, not main.
  lorimet::core::db::Db trunk = lorimet::core::db::Db::build("trunk");
  ASSERT_TRUE(trunk.fork("trunk", "topic"));
  shared->sidecar.set_orphans("shop", {"topic"});
  // The free function is called with this store and the fixture's shared records, so the fixture's
  // own store plays no part. Even so, the advice merges into main and merged stays false.
  const auto view = lorimet::autopilot_engine::state_view(trunk, *shared, "shop");
  EXPECT_EQ(compact(view["orphans"]),
            R"([{"branch":"topic","why":"git branch deleted, or squash-merged: memory was not merged",)"
            R"("merge_then_discard":["lorimet merge topic --branch main","lorimet discard topic"],)"
            R"("discard":"lorimet discard topic --lesson \"<what it taught>\"","merged":false}])");
}

// A branch git deleted is merged when main's history holds its head: a fast-forward, a merge
// commit, a branch that never moved from main. Then the advice is a discard without a lesson,
// and no merge; anything else is advised as before.
TEST_F(StateViewTest, AnOrphanMainAlreadyHoldsIsMerged) {
  // One orphan per case: ff is merged with no write on main in between, joined is merged after
  // main moved, idle never moves, ahead is written after its merge and apart is never merged.
  fork("main", "ff");
  put("ff", "a", "1");
  ASSERT_TRUE(db.merge("ff", "main", lorimet::core::merge::MergePolicy::Fail));
  fork("main", "joined");
  put("joined", "b", "2");
  put("main", "c", "3");
  ASSERT_TRUE(db.merge("joined", "main", lorimet::core::merge::MergePolicy::Fail));
  put("main", "d", "4");  // main went on after the merges
  fork("main", "idle");
  fork("main", "ahead");
  ASSERT_TRUE(db.merge("ahead", "main", lorimet::core::merge::MergePolicy::Fail));
  put("ahead", "e", "5");  // written after its merge
  fork("main", "apart");
  put("apart", "f", "6");
  // Recorded in the same order as the cases table, and the orphan list keeps that order.
  shared->sidecar.set_orphans("shop", {"ff", "joined", "idle", "ahead", "apart"});

  const auto view = state_view("shop");
  ASSERT_EQ(view["orphans"].size(), 5u);
  const struct {
    const char* branch;
    bool merged;
  } cases[] = {{"ff", true}, {"joined", true}, {"idle", true}, {"ahead", false}, {"apart", false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& orphan = view["orphans"][i];
    SCOPED_TRACE(cases[i].branch);
    EXPECT_EQ(orphan["branch"], cases[i].branch);
    EXPECT_EQ(orphan["merged"], cases[i].merged);
    // The free function and the view's merged flag must agree on every case.
    EXPECT_EQ(lorimet::autopilot_engine::merged_into_main(db, cases[i].branch), cases[i].merged);
  }
  EXPECT_EQ(compact(view["orphans"][0]),
            R"({"branch":"ff","why":"git branch deleted; memory was merged: main already holds its head",)"
            R"("merge_then_discard":[],"discard":"lorimet discard ff","merged":true})");
  // Main itself, and a branch that is gone, are not merged branches.
  EXPECT_TRUE(lorimet::autopilot_engine::merged_into_main(db, "main"));
  EXPECT_FALSE(lorimet::autopilot_engine::merged_into_main(db, "gone"));
}

// Advice is pasted into a shell, and git allows shell syntax in branch names.
TEST(OrphanAdvice, NamesAreOneShellWord) {
  // In these cases names made of ASCII letters, digits and / . _ - stay bare. Any other name, the
  // empty one included, is wrapped in single quotes, and a quote inside it becomes '\'' so the
  // word closes, escapes the quote and reopens.
  const struct {
    std::string branch;
    std::string word;
  } cases[] = {
      {"feature/x", "feature/x"},
      {"v1.2_rc-3", "v1.2_rc-3"},
      {"x;rm", "'x;rm'"},
      {"it's", R"('it'\''s')"},
      {"$(reboot)", "'$(reboot)'"},
      {"a`b`|c&d", "'a`b`|c&d'"},
      {"naïve", "'naïve'"},
      {"a b", "'a b'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_word(c.branch), c.word) << c.branch;
    const auto view = orphan_view(c.branch);
    // The branch member keeps the raw name; only the commands carry the quoted word.
    EXPECT_EQ(view["branch"], c.branch);
    EXPECT_EQ(view["merge_then_discard"][0], "lorimet merge " + c.word + " --branch main");
    EXPECT_EQ(view["merge_then_discard"][1], "lorimet discard " + c.word);
    EXPECT_EQ(view["discard"], "lorimet discard " + c.word + " --lesson \"<what it taught>\"");
    // With merged true, discard drops the lesson but still takes the same quoted word.
    EXPECT_EQ(orphan_view(c.branch, true)["discard"], "lorimet discard " + c.word);
  }
}

// branch_names keeps the order of the rows it is given, with no sorting: main, b, a stays main, b,
// a.
TEST(BranchNames, KeepTheRowsOrder) {
  std::vector<lorimet::core::view::BranchInfo> rows(3);
  rows[0].name = "main";
  rows[1].name = "b";
  rows[2].name = "a";
  EXPECT_EQ(lorimet::autopilot_engine::branch_names(std::move(rows)), (std::vector<std::string>{"main", "b", "a"}));
}

}  // namespace
}  // namespace lorimet_test
