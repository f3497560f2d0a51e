// Word search: scoring, ordering and snippets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/upkeep/find.hpp"
#include "support/unicode.hpp"

namespace {

using lorimet::upkeep::find::Doc;
using lorimet::upkeep::find::Hit;
using lorimet::upkeep::find::rank;
using lorimet::upkeep::find::snippet;
using lorimet::upkeep::find::words;

std::vector<Hit> run(const std::vector<std::pair<std::string, std::string>>& docs,
                     std::string_view query, std::size_t limit = 100) {
  std::vector<Doc> d;
  for (const auto& [k, t] : docs) d.push_back({k, t});
  return rank(d, query, limit);
}

TEST(FindWords, SplitAndLowerCase) {
  EXPECT_EQ(words("a_b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(words("Login uses tokens; login expires."),
            (std::vector<std::string>{"login", "uses", "tokens", "login", "expires"}));
  EXPECT_EQ(words("\xC3\x89" "COLE x2 \xE2\x85\xA0"),  // ÉCOLE x2 Ⅰ (a letter number)
            (std::vector<std::string>{"\xC3\xA9" "cole", "x2", "\xE2\x85\xB0"}));
  EXPECT_EQ(words("\xC4\xB0x"), (std::vector<std::string>{"i\xCC\x87x"}));  // İ lowers to two characters
  EXPECT_EQ(words("  ...  "), std::vector<std::string>{});
}

TEST(FindWords, Prepare) {
  const auto p = lorimet::upkeep::find::prepare({"Auth:Login_Flow", "Login uses TOKENS; login."});
  EXPECT_EQ(p.key, "auth:login_flow");
  EXPECT_EQ(p.text, "login uses tokens; login.");
  EXPECT_EQ(p.key_words, (std::set<std::string, std::less<>>{"auth", "flow", "login"}));
  EXPECT_EQ(p.counts, (std::map<std::string, std::uint64_t, std::less<>>{{"login", 2}, {"tokens", 1}, {"uses", 1}}));
}

TEST(FindRank, WorkedExample) {
  const auto hits = run({{"auth:login", "Login uses tokens; login expires."},
                         {"db:pool", "The pool caps logins at 10."}},
                        "login");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (Hit{"auth:login", 12, 0}));
  EXPECT_EQ(hits[1], (Hit{"db:pool", 1, 14}));
}

TEST(FindRank, EmptyQueriesFindNothing) {
  const std::vector<std::pair<std::string, std::string>> docs = {{"k", "some text, here"}};
  EXPECT_TRUE(run(docs, "").empty());
  EXPECT_TRUE(run(docs, " \t\n").empty());
  EXPECT_TRUE(run(docs, ",").empty());  // the phrase occurs, but no word scores
}

TEST(FindRank, WeightsFollowDocumentFrequency) {
  // Ten documents: "alpha" in one (weight 4), "beta" in three (weight 2), "gamma" in all (1).
  std::vector<std::pair<std::string, std::string>> docs;
  for (int i = 0; i < 10; ++i) {
    std::string body = "gamma";
    if (i == 0) body += " alpha";
    if (i < 3) body += " beta";
    docs.emplace_back("k" + std::to_string(i), body);
  }
  EXPECT_EQ(run(docs, "alpha")[0].score, 8u);
  EXPECT_EQ(run(docs, "beta")[0].score, 4u);
  EXPECT_EQ(run(docs, "gamma")[0].score, 2u);
  // Two words, no phrase: 2*4 + 2*2 for the first document.
  EXPECT_EQ(run(docs, "alpha zzz beta")[0], (Hit{"k0", 12, 6}));
}

TEST(FindRank, GradesAndCaps) {
  struct Case {
    const char* query;
    std::vector<std::pair<std::string, std::string>> docs;
    std::uint64_t score;  // of the first document; 0 = no hit
  };
  const std::vector<Case> cases = {
      {"log", {{"x", "logging"}}, 1},                   // prefix of a 3-character word
      {"lo", {{"x", "log"}}, 0},                        // no prefix matching below 3 characters
      {"lo", {{"x", "lo"}}, 2},
      {"x", {{"k", "x x x x x x x x x"}}, 6},           // body capped at 6
      {"pipe", {{"deploy:pipeline", "nothing"}}, 4},    // prefix key word
      {"pipeline", {{"deploy:pipeline", "nothing"}}, 8},  // exact key word
      {"login login LOGIN", {{"a", "login"}}, 2},       // repeats count once
      {"merge conflict", {{"a", "a merge conflict here"}, {"b", "conflict of merge"}}, 20},
      {"merge conflict", {{"b", "conflict of merge"}, {"a", "a merge conflict here"}}, 4},
      {"merge  conflict", {{"a", "a merge conflict here"}, {"b", "conflict of merge"}}, 4},
      {"MERGE conflict", {{"a:merge conflict", "x"}, {"b", "conflict of merge"}}, 32},
  };
  for (const auto& c : cases) {
    std::vector<Doc> d;
    for (const auto& [k, t] : c.docs) d.push_back({k, t});
    const auto hits = rank(d, c.query, 10);
    std::uint64_t got = 0;
    for (const auto& h : hits) {
      if (h.key == c.docs[0].first) got = h.score;
    }
    EXPECT_EQ(got, c.score) << c.query << " / " << c.docs[0].second;
  }
}

TEST(FindRank, PositionIsFirstMatchInCharacters) {
  // The phrase, or any query word as a substring, whichever comes first; counted in characters.
  auto hits = run({{"k", "\xC3\xA9\xC3\xA9 pool caps"}}, "caps pool");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].position, 3u);
  hits = run({{"key:match", "nothing here"}}, "match");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].position, std::nullopt);
}

TEST(FindRank, OrderAndLimit) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"c", "word"}, {"a", "word"}, {"b", "word word"}, {"a", "word"}, {"z", "other"}};
  auto hits = run(docs, "word");
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].key, "b");  // 4
  EXPECT_EQ(hits[1].key, "a");
  EXPECT_EQ(hits[2].key, "a");
  EXPECT_EQ(hits[3].key, "c");
  EXPECT_TRUE(run(docs, "word", 0).empty());
  EXPECT_EQ(run(docs, "word", 2).size(), 2u);
}

// Character i of a long test text: mixes one- and two-byte characters.
char32_t nth(std::size_t i) { return i % 3 == 0 ? U'\u00E9' : static_cast<char32_t>(U'a' + i % 26); }

std::string text_of(std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) lorimet::support::unicode::append_utf8(s, nth(i));
  return s;
}

TEST(FindSnippet, Windows) {
  const std::string ell = "\u2026";
  EXPECT_EQ(snippet("  a \n\t b  ", std::nullopt), "a b");
  EXPECT_EQ(snippet(text_of(0, 200), std::nullopt), text_of(0, 200));
  EXPECT_EQ(snippet(text_of(0, 201), std::nullopt), text_of(0, 200) + ell);
  const std::string long_text = text_of(0, 1000);
  EXPECT_EQ(snippet(long_text, 120), ell + text_of(70, 270) + ell);
  EXPECT_EQ(snippet(long_text, 990), ell + text_of(800, 1000));
  EXPECT_EQ(snippet(long_text, 5000), ell + text_of(800, 1000));
  EXPECT_EQ(snippet(long_text, 30), text_of(0, 200) + ell);
  // The position is used on the collapsed text as it is: white space before it moves the
  // window towards the end of the match.
  EXPECT_EQ(snippet("      " + long_text, 126), ell + text_of(76, 276) + ell);
}

}  // namespace
