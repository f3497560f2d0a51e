// The entry, search and diff routes: the shop project against golden files, then their edge
// cases as tables.
#include <gtest/gtest.h>

#include "tests/brain/shop_fixture.hpp"

namespace {

using namespace brain_test;

TEST(BrainEntrySearchDiff, TheShopProject) {
  const auto p = shop();
  // The first entry answer reads the shop fixture's `shop:fact:db` at the head, and the second
  // reads it at sequence 10. Each answer must match its golden file byte for byte, so any change
  // to the JSON shape means updating that file.
  golden(answer(p.context, "entry", "key=shop:fact:db"), "entry.json");
  golden(answer(p.context, "entry", "key=shop:fact:db&at=10"), "entry_at.json");
  golden(answer(p.context, "search", "q=login"), "search.json");
  // The diff compares main with feature and keeps only keys in the shop namespace.
  golden(answer(p.context, "diff", "a=main&b=feature&ns=shop"), "diff.json");
}

// Each of the seven puts makes one commit on main. The head is therefore sequence 7, and
// `shop:note:late` exists from 7 on.
TEST(BrainEntry, Refusals) {
  Project p;
  for (int i = 1; i <= 6; ++i) p.put(fmt::format("shop:note:{}", i), "x");
  p.put("shop:note:late", "x");  // seq 7
  // The wording for a sequence past the head comes from the core error itself (branch main, asked
  // 8, head 7). The case follows that text rather than spelling it out.
  const auto beyond = lorimet::core::error::Error(lorimet::core::error::Error::NoCommitAtSeq{"main", 8, 7}).to_string();
  struct Case {
    std::string query;
    Error want;
  } cases[] = {
      {"", {400, "`key` is needed"}},
      {"key=", {400, "`key` is needed"}},
      {"key=shop:note:late&branch=nope", {404, "there is no branch `nope`"}},
      {"key=shop:note:late&at=x", {400, "`at` must be a whole number, got `x`"}},
      {"key=shop:note:late&at=5", {404, "there is no `shop:note:late` on main"}},
      {"key=shop:note:none", {404, "there is no `shop:note:none` on main"}},
      {"key=shop:note:late&at=8", {404, beyond}},
  };
  // Each query must fail with exactly this status and message, and the query is streamed so a
  // failure names its case. A blank `key` counts as missing. `at=5` comes before the note was
  // written, so it reads like a key that was never written.
  for (const auto& c : cases) EXPECT_EQ(run(p.context, "entry", c.query), std::unexpected(c.want)) << c.query;
  // As a control, the same key without `at` does answer, and its `created_seq` is 7, the commit of
  // its put.
  EXPECT_EQ(answer(p.context, "entry", "key=shop:note:late")["created_seq"], 7);
}

TEST(BrainEntry, ValuesAndMetadata) {
  Project p;
  // The answer shows the first 20000 characters followed by an ellipsis, while `bytes` still
  // reports the 25000 stored.
  p.put("shop:note:long", std::string(25000, 'x'));
  // The two bytes 0xff and 0xfe are not valid UTF-8. Each becomes one U+FFFD, and `bytes` still
  // counts the raw five.
  p.put("shop:note:bad", std::string("ab\xff\xfe" "c", 5));
  lorimet::core::entry::Value v = Project::value_of("v");
  v.importance = 0.7f;
  v.ttl_commits = 40;
  v.meta = {{"lorimet.by", "codex-mcp-client"}, {"lorimet.sources", R"(["a.rs","b.rs"])"}, {"note", "why"}};
  // Written straight to the store, so the importance and `ttl_commits` set above reach the entry.
  ASSERT_TRUE(p.context.db.put("main", "shop:fact:x", v));
  p.put("shop:fact:fresh", "y", kA, R"(["c.rs"])");
  p.put("shop:fact:broken", "y", kA, "not a list");
  // Reports give each key a state, and every source path of that key is shown with that state.
  p.report({"shop:fact:x"}, "stale");
  p.report({"shop:fact:fresh"}, "fresh");

  const json::Value long_ = answer(p.context, "entry", "key=shop:note:long");
  EXPECT_EQ(long_["value"], std::string(20000, 'x') + "…");
  EXPECT_EQ(long_["bytes"], 25000);
  const json::Value bad = answer(p.context, "entry", "key=shop:note:bad");
  EXPECT_EQ(bad["value"], "ab\uFFFD\uFFFDc");
  EXPECT_EQ(bad["bytes"], 5);
  // A value written with no writer, sources or ttl answers each of them as JSON null.
  EXPECT_TRUE(bad["by"].is_null() && bad["sources"].is_null() && bad["ttl_commits"].is_null());

  const auto x = run(p.context, "entry", "key=shop:fact:x");
  ASSERT_TRUE(x.has_value());
  // This is checked on the raw text. The float 0.7f widened to double prints as 0.699999988079071,
  // and the match also pins `by` directly before `importance`.
  EXPECT_NE(x->find(R"("by":"Codex CLI","importance":0.699999988079071,)"), std::string::npos) << *x;
  const json::Value fact = json::Value::parse(*x);
  EXPECT_EQ(fact["ttl_commits"], 40);
  EXPECT_EQ(fact["meta"], json::Value::parse(R"({"lorimet.by":"codex-mcp-client","note":"why"})"));
  EXPECT_EQ(fact["sources"], json::Value::parse(R"([{"path":"a.rs","state":"stale"},{"path":"b.rs","state":"stale"}])"));
  EXPECT_EQ(answer(p.context, "entry", "key=shop:fact:fresh")["sources"], json::Value::parse(R"([{"path":"c.rs","state":"fresh"}])"));
  EXPECT_TRUE(answer(p.context, "entry", "key=shop:fact:broken")["sources"].is_null());
}

// "what" and "by" of each history row, newest first, and whether the list was cut.
std::pair<std::vector<std::string>, bool> history(const Context& c, std::string_view query) {
  // `by` is dumped as JSON, so a missing writer reads `null` and a named one appears quoted. The
  // bool is `history_truncated`.
  const json::Value e = answer(c, "entry", query);
  std::vector<std::string> rows;
  for (const auto& h : e["history"]) rows.push_back(fmt::format("{}@{} {}", h["what"].get<std::string>(),
                                                                h["seq"].get<std::uint64_t>(), h["by"].dump()));
  return {rows, e["history_truncated"].get<bool>()};
}

TEST(BrainEntry, History) {
  Project p;
  // Sixty puts of one key by kA make commits 1 to 60.
  for (int i = 0; i < 60; ++i) p.put("shop:note:busy", fmt::format("{}", i), kA);
  auto [busy, cut] = history(p.context, "key=shop:note:busy");
  // History keeps the 50 newest rows, 60 down to 11, and is marked cut.
  EXPECT_EQ(busy.size(), 50u);
  EXPECT_EQ(busy.front(), R"(written@60 "Claude Code")");
  EXPECT_EQ(busy.back(), R"(written@11 "Claude Code")");
  EXPECT_TRUE(cut);

  // The trailing numbers are the sequences these commits take after the 60 above. The put of
  // `shop:note:other` at 64 must not appear in this key's history.
  p.put("shop:note:again", "1", kA);  // 61
  ASSERT_TRUE(p.context.db.del("main", "shop:note:again"));  // 62
  p.put("shop:note:again", "2");  // 63
  p.put("shop:note:other", "x");  // 64
  // The rows come newest first: the writerless rewrite, the delete, then kA's first put. All three
  // fit, so nothing is cut.
  EXPECT_EQ(history(p.context, "key=shop:note:again"),
            std::make_pair(std::vector<std::string>{"written@63 null", "deleted@62 null", R"(written@61 "Claude Code")"}, false));
  // Asked at a past sequence: the value then, the history still from the head.
  const json::Value then = answer(p.context, "entry", "key=shop:note:again&at=61");
  // `at` changes only the value. History still starts at the head, and its newest row carries that
  // commit's message.
  EXPECT_EQ(then["value"], "1");
  EXPECT_EQ(then["history"].size(), 3u);
  EXPECT_EQ(then["history"][0]["message"], "put shop:note:again");

  // A fold leaves the branch's window: the history stops at its oldest commit and says so.
  Project folded;
  for (int i = 0; i < 8; ++i) folded.put("shop:note:f", fmt::format("{}", i), kA);
  // After the fold only three of the eight commits remain in the window. History is marked cut
  // even though it is far under 50 rows.
  ASSERT_TRUE(folded.context.db.fold(3));
  const auto [kept, kept_cut] = history(folded.context, "key=shop:note:f");
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept_cut);

  Project budget;
  // A tight budget forces an eviction commit between note 0's first put and its rewrite.
  budget.context.db.set_budget(1500, 1.0);
  for (int i = 0; i < 11; ++i) budget.put(fmt::format("shop:note:{}", i), "x", kA);
  budget.put("shop:note:0", "again", kA);
  const auto rows = history(budget.context, "key=shop:note:0").first;
  ASSERT_EQ(rows.size(), 3u);
  // The rewrite is newest, note 0's first write at sequence 1 is oldest, and between them is the
  // eviction row, which has no writer.
  EXPECT_TRUE(rows[0].starts_with("written@") && rows[2] == R"(written@1 "Claude Code")") << rows[0] << rows[2];
  EXPECT_TRUE(rows[1].starts_with("evicted to stay in budget@") && rows[1].ends_with(" null")) << rows[1];
}

TEST(BrainSearch, Hits) {
  Project p;
  // All 60 shop notes contain "cache", and so does one note in web, which `ns=shop` must leave
  // out.
  for (int i = 0; i < 60; ++i) p.put(fmt::format("shop:note:{:02}", i), fmt::format("the cache holds item {}", i));
  p.put("web:note:cache", "the cache holds everything");
  p.put("shop:note:long", std::string(300, 'a') + " giraffe " + std::string(300, 'b'));
  p.put("shop:note:bad", std::string("\xff the zebra", 11));

  // The four queries are: no `q` at all, an empty `q`, encoded spaces only, and punctuation only.
  // None gives hits. Each still reports a limit of 50 and echoes `q` as the query parser decodes
  // it, or an empty string.
  for (auto q : {"", "q=", "q=%20%20", "q=...%3F"}) {
    const json::Value s = answer(p.context, "search", std::string("ns=shop&") + q);
    EXPECT_EQ(s["hits"], json::Value::array()) << q;
    EXPECT_EQ(s["limit"], 50);
    EXPECT_EQ(s["query"], lorimet::brain::Query::parse(q).get("q").value_or("")) << q;
  }
  const json::Value s = answer(p.context, "search", "ns=shop&q=cache");
  // All 60 shop notes match, so the hits stop at the limit of 50.
  ASSERT_EQ(s["hits"].size(), 50u);
  for (const auto& h : s["hits"]) EXPECT_TRUE(h["key"].get<std::string>().starts_with("shop:")) << h;
  const json::Value one = answer(p.context, "search", "ns=shop&q=%20nothing%20here%20");
  // The query is echoed decoded, with its spaces kept rather than trimmed.
  EXPECT_EQ(one["query"], " nothing here ");
  ASSERT_EQ(one["hits"].size(), 0u);
  // "giraffe" and "zebra" sit in different notes. The test expects both notes among the hits.
  const json::Value long_ = answer(p.context, "search", "ns=shop&q=giraffe+zebra");
  bool snipped = false, replaced = false;
  for (const auto& h : long_["hits"]) {
    const auto snippet = h["snippet"].get<std::string>();
    if (h["key"] == "shop:note:long") {
      snipped = true;
      // "giraffe" sits 300 characters into the value, so its snippet is cut on both sides and
      // carries an ellipsis at each end.
      EXPECT_TRUE(snippet.starts_with("…") && snippet.ends_with("…")) << snippet;
    }
    // The invalid leading byte shows as U+FFFD in the snippet, as it does in entry values.
    if (h["key"] == "shop:note:bad") replaced = snippet == "\uFFFD the zebra";
  }
  EXPECT_TRUE(snipped);
  EXPECT_TRUE(replaced);
  // Search refuses an unknown branch with the same 404 that entry gives.
  EXPECT_EQ(run(p.context, "search", "branch=nope&q=x"), std::unexpected(Error{404, "there is no branch `nope`"}));
}

TEST(BrainDiff, Refusals) {
  Project p;
  p.put("shop:note:a", "x");
  struct Case {
    std::string query;
    Error want;
  } cases[] = {
      {"", {400, "`a` is needed"}},
      {"b=main", {400, "`a` is needed"}},
      {"a=main", {400, "`b` is needed"}},
      {"a=main&b=", {400, "`b` is needed"}},
      {"a=nope&b=gone", {404, "there is no branch `nope`"}},
      {"a=main&b=gone", {404, "there is no branch `gone`"}},
  };
  // `a` is checked before `b`, and an unknown `a` is reported even when `b` is also unknown.
  for (const auto& c : cases) EXPECT_EQ(run(p.context, "diff", c.query), std::unexpected(c.want)) << c.query;
}

TEST(BrainDiff, Changes) {
  Project p;
  ASSERT_TRUE(p.context.db.fork("main", "big"));
  // A single write puts 620 shop notes and 30 web notes on `big`.
  ASSERT_TRUE(p.context.db.write("big", "many", 1, [](lorimet::core::txn::Txn& t) -> lorimet::core::error::Result<void> {
    for (int i = 0; i < 620; ++i)
      if (auto r = t.put(fmt::format("shop:note:{:03}", i), Project::value_of("x")); !r) return r;
    for (int i = 0; i < 30; ++i)
      if (auto r = t.put(fmt::format("web:note:{:03}", i), Project::value_of("x")); !r) return r;
    return {};
  }));
  struct Case {
    std::string query;
    std::uint64_t count, shown, omitted;
    json::Value ns;
  } cases[] = {
      {"a=main&b=main", 0, 0, 0, nullptr},
      {"a=main&b=big", 650, 500, 150, nullptr},
      {"a=main&b=big&ns=shop", 620, 500, 120, "shop"},
      {"a=main&b=big&ns=web", 30, 30, 0, "web"},
      {"a=main&b=big&ns=nobody", 0, 0, 0, "nobody"},
  };
  // `count` is every change. `changes` holds at most 500, and `omitted` is the rest, so 650 splits
  // as 500 + 150 and 620 as 500 + 120. `namespace` echoes `ns` or null. The first change is the
  // lowest key, `…:note:000`, added with `a` null.
  for (const auto& c : cases) {
    const json::Value d = answer(p.context, "diff", c.query);
    EXPECT_EQ(d["count"], c.count) << c.query;
    EXPECT_EQ(d["changes"].size(), c.shown) << c.query;
    EXPECT_EQ(d["omitted"], c.omitted) << c.query;
    EXPECT_EQ(d["namespace"], c.ns) << c.query;
    if (c.shown) { EXPECT_EQ(d["changes"][0], json::Value::parse(fmt::format(R"({{"key":"{}:note:000","kind":"added","a":null,"b":"x"}})", c.query.ends_with("web") ? "web" : "shop"))); }
  }

  Project q;
  q.put("shop:note:mine", "same", kA);
  q.put("shop:note:gone", "here");
  q.put("shop:note:long", std::string(1000, 'y'));
  ASSERT_TRUE(q.context.db.fork("main", "other"));
  // A put that changes only the writer is not counted as a change.
  q.put("shop:note:mine", "same", kB, {}, "other");  // only the writer differs
  ASSERT_TRUE(q.context.db.del("other", "shop:note:gone"));
  q.put("shop:note:long", std::string(1000, 'z'), {}, {}, "other");
  const json::Value d = answer(q.context, "diff", "a=main&b=other");
  // Only the delete and the rewrite count. `gone` sorts before `long`, so the removal comes first.
  EXPECT_EQ(d["count"], 2);
  EXPECT_EQ(d["changes"][0], json::Value::parse(R"({"key":"shop:note:gone","kind":"removed","a":"here","b":null})"));
  EXPECT_EQ(d["changes"][1]["kind"], "modified");
  // Both sides of a modified value are cut to 300 characters plus an ellipsis.
  EXPECT_EQ(d["changes"][1]["a"], std::string(300, 'y') + "…");
  EXPECT_EQ(d["changes"][1]["b"], std::string(300, 'z') + "…");
}

}  // namespace
