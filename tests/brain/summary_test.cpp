// The summary and attention routes: the shop project against golden files, then the edge cases
// each on a store of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/brain_page/page.hpp"
#include "app/brain/summary/summary.hpp"
#include "app/guard/policy.hpp"
#include "tests/brain/shop_fixture.hpp"

namespace {

using namespace brain_test;

TEST(BrainSummary, TheShopProject) {
  ::unsetenv("LORIMET_POLICY_FILE");
  lorimet::guard::policy::for_tests::set_machine_file(std::nullopt);
  const auto p = shop();
  json::Value s = answer(p.context, "summary", "");
  EXPECT_EQ(s["page_build"], lorimet::brain_page::page_build());
  s["page_build"] = "<page build>";  // follows the page's bytes, which change on their own
  golden(s, "summary.json");
  // The branch and project asked for, whatever is connected; `at` changes nothing.
  EXPECT_EQ(answer(p.context, "summary", "ns=shop&branch=main&at=5"), answer(p.context, "summary", ""));
  golden(answer(p.context, "attention", ""), "attention.json");
}

TEST(BrainSummary, AnEmptyProject) {
  Project p;
  p.put("web:note:x", "elsewhere");
  const json::Value s = answer(p.context, "summary", "ns=shop");
  EXPECT_EQ(s["entries"], 0);
  for (const char* list : {"handoffs", "tasks", "facts", "lessons", "briefings"}) EXPECT_EQ(s[list], json::Value::array()) << list;
  EXPECT_EQ(s["headline"], json::Value::parse(R"({"twice":0,"counts":{"briefings":0,"handoffs_picked_up":0,
      "dead_ends_not_repeated":0,"stale_facts_caught":0,"claim_conflicts_avoided":0,"briefing_bytes":0,"memory_bytes":0}})"));
  EXPECT_EQ(s["footer"], json::Value::parse(R"({"store_bytes":19,"commits_retained":2,"history_from_seq":0,"branch_entries":1})"));
  EXPECT_EQ(answer(p.context, "attention", "ns=shop"),
            json::Value::parse(R"({"namespace":"shop","branch":"main","attention":[]})"));
}

// An orphan whose head main already holds is told as merged, with its discard alone.
TEST(BrainSummary, AnOrphanMainHoldsIsToldAsMerged) {
  Project p;
  p.put("shop:note:x", "x");
  EXPECT_TRUE(p.context.db.fork("main", "done-feature"));
  p.context.shared->sidecar.set_orphans("shop", {"done-feature"});
  const json::Value a = answer(p.context, "attention", "ns=shop");
  ASSERT_EQ(a["attention"].size(), 1u);
  EXPECT_EQ(a["attention"][0]["detail"],
            "done-feature · git branch deleted; memory was merged: main already holds its head · "
            "lorimet discard done-feature");
}

// Who picked a note up, and which tasks the reader went on to: after B was briefed at seq 10,
// a task B finished at 12 and one B holds count, one B finished at 8 does not.
TEST(BrainSummary, PickupsAndTheTasksTheyLedTo) {
  struct Case {
    std::string name;
    std::optional<std::string> writer;                   // of the note
    std::vector<std::pair<std::string, std::uint64_t>> briefed;  // to whom, at which seq
    std::string want;                                     // picked_up, compact
  } cases[] = {
      {"to B after A", std::string(kA), {{std::string(kA), 9}, {std::string(kB), 10}},
       R"({"to":"Codex CLI","bytes":402,"approx_tokens":101,"seq":10,"next":["done at 12","held"]})"},
      {"only to its writer", std::string(kA), {{std::string(kA), 9}}, "null"},
      {"no writer: the first briefing", std::nullopt, {{std::string(kA), 9}, {std::string(kB), 10}},
       R"({"to":"Claude Code","bytes":402,"approx_tokens":101,"seq":9,"next":[]})"},
  };
  for (const auto& c : cases) {
    Project p;
    for (int i = 1; i <= 7; ++i) p.put(fmt::format("shop:note:{}", i), "x");  // seqs 1 to 7
    p.put("shop:task:a", R"({"title":"done at 8","status":"done","done_by":"codex-mcp-client"})", kB);  // 8
    p.put("shop:handoff:0001", R"({"summary":"over to you"})", c.writer.value_or(""));                  // 9
    p.put("shop:task:b", R"({"status":"open"})", kA);                                                   // 10
    p.put("shop:task:held", R"({"title":"held","status":"open"})", kA);                                 // 11
    p.put("shop:task:c", R"({"title":"done at 12","status":"done","done_by":"codex-mcp-client"})", kB); // 12
    p.lease("shop:task:held", std::string(kB), 60);
    for (const auto& [to, seq] : c.briefed) p.brief(to, seq, {"shop:handoff:0001"}, "shop:handoff:0001");
    const json::Value s = answer(p.context, "summary", "ns=shop");
    EXPECT_EQ(json::compact(s["handoffs"][0]["picked_up"]), c.want) << c.name;
  }
}

TEST(BrainSummary, HandoffNumbersAndOrder) {
  Project p;
  for (auto key : {"shop:handoff:0001", "shop:handoff:0002", "shop:handoff:0000", "shop:handoff:0100"})
    p.put(key, "not JSON, so the whole text");
  std::vector<std::string> numbers;
  const json::Value s = answer(p.context, "summary", "ns=shop");
  for (const auto& h : s["handoffs"]) {
    numbers.push_back(h["number"].get<std::string>());
    EXPECT_EQ(h["summary"], "not JSON, so the whole text");
    for (const char* m : {"next", "blockers", "questions", "picked_up", "by"}) EXPECT_TRUE(h[m].is_null()) << m;
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"100", "2", "1", ""}));
}

// The first row of the whole log, found by jumping down the line rather than listing it.
TEST(BrainSummary, HistoryFromSeqIsTheLogsLastRow) {
  Project p;
  for (int i = 0; i < 300; ++i) p.put(fmt::format("shop:note:{}", i % 7), fmt::format("{}", i));
  ASSERT_TRUE(p.context.db.fork_at("main", 120, "late"));
  for (int i = 0; i < 5; ++i) p.put("shop:note:late", fmt::format("{}", i), {}, {}, "late");
  for (auto branch : {"main", "late"}) {
    const auto log = p.context.db.log(branch);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(lorimet::brain::summary::history_from_seq(p.context.db, *p.context.db.commit(p.context.db.head(branch).value())),
              log->back().seq)
        << branch;
  }
}

// The policy is read once per process: the unreadable file is given to a fresh one.
TEST(BrainSummaryDeathTest, AnUnreadablePolicyIsNamedAsSuch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto dir = lorimet_test::fresh_test_dir("brain-policy");
  lorimet_test::spit(dir / "policy.toml", "brain = [");
  EXPECT_EXIT(
      {
        ::unsetenv("LORIMET_POLICY_FILE");
        lorimet::guard::policy::for_tests::set_machine_file((dir / "policy.toml").string());
        Project p;
        const auto line = answer(p.context, "summary", "")["policy"].get<std::string>();
        std::fprintf(stderr, "[%s]\n", line.c_str());
        std::exit(line.starts_with("unreadable: ") && line.size() > 12 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "\\[unreadable: ");
}

}  // namespace
