// Flags: near-identical keys, the write-time checks and the namespace scan.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/upkeep/facts.hpp"
#include "app/upkeep/flags.hpp"
#include "core/db.hpp"
#include "core/txn.hpp"
#include "support/json.hpp"

namespace {

using lorimet::upkeep::flags::near;
using lorimet::upkeep::flags::normal;
using lorimet::upkeep::flags::shown;
using lorimet::support::json::Value;
using lorimet::core::db::Db;
namespace entry = lorimet::core::entry;

// Builds an entry value from raw bytes, optionally recording a writer under "lorimet.by" and a
// source list under "lorimet.sources" through facts::sources_meta; with neither given the metadata
// stays empty, which the conflict checks below read as an entry with no writer.
entry::Value val(std::string bytes, std::optional<std::string> by = std::nullopt,
                 std::optional<std::vector<std::string>> sources = std::nullopt) {
  entry::Value v;
  v.value = entry::Bytes(std::move(bytes));
  if (by) v.meta.emplace("lorimet.by", *by);
  if (sources) v.meta.emplace("lorimet.sources", lorimet::upkeep::facts::sources_meta(*sources));
  return v;
}

// ASSERT_TRUE inside a void helper returns only from the helper, so a failed write is reported
// with its key but the calling test carries on.
void put(Db& db, std::string_view branch, std::string_view key, const entry::Value& v) {
  ASSERT_TRUE(db.put(branch, key, v).has_value()) << key;
}

// Collects each flag's "kind" in order, so a whole sequence of flags can be compared in one
// expectation.
std::vector<std::string> kinds(const std::vector<Value>& flags) {
  std::vector<std::string> out;
  for (const auto& f : flags) out.push_back(f["kind"].get<std::string>());
  return out;
}

TEST(FlagsNear, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool near;
  };
  const Case cases[] = {
      {"ns:d:auth-flow", "ns:d:Auth_Flows", true},           // authflow == authflow(s)
      {"ns:d:12", "ns:d:13", false},                         // digits only
      {"ns:d:12", "ns:d:12s", true},                         // not digits only; equal after s
      {"ns:d:release-2024", "ns:d:release-2025", true},      // distance 1
      {"ns:d:step1", "ns:d:step2", false},                   // shorter than 8 characters
      {"ns:d:configuration", "ns:d:configuraiton", true},    // distance 2
      {"ns:d:configuration", "ns:d:confgiuraiton", false},   // distance 4
      {"ns:d:deployment-notes", "ns:d:deploy-notes", false},  // length difference 4
      {"ns:d:same", "ns:d:same", false},                     // a key is never near itself
      {"ns:d:Note", "ns:d:note", true},
      {"ns:d:\xC3\x89t\xC3\xA9", "ns:d:\xC3\xA9t\xC3\xA9s", true},  // Été / étés
      {"ns:d:abcdefgh", "ns:d:abcdefxy", true},
      {"ns:d:abcdefg", "ns:d:abcdexy", false},               // 7 characters
  };
  // Each pair is checked in both argument orders, so a case passes only if near gives the same
  // answer either way round.
  for (const auto& c : cases) {
    EXPECT_EQ(near(c.a, c.b), c.near) << c.a << " / " << c.b;
    EXPECT_EQ(near(c.b, c.a), c.near) << c.b << " / " << c.a;
  }
}

TEST(FlagsNear, NormalAndShown) {
  // Per this case, normal lowercases and drops '_', '-', '.' and spaces but keeps ':'.
  EXPECT_EQ(normal("Auth_Flow-v1.2 X:Y"), "authflowv12x:y");
  EXPECT_EQ(normal("\xC4\xB0"), "i\xCC\x87");  // İ: full mapping, two characters
  EXPECT_EQ(shown(std::string(120, 'x')), std::string(120, 'x'));
  EXPECT_EQ(shown(std::string(121, 'x')), std::string(120, 'x') + "\u2026");
  // 121 two-byte characters make 242 bytes; shown cuts at 120 characters, not bytes, so 240 bytes
  // survive before the ellipsis.
  std::string wide;
  for (int i = 0; i < 121; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(shown(wide), wide.substr(0, 240) + "\u2026");
  // An invalid byte is shown as U+FFFD instead of being dropped or passed through.
  EXPECT_EQ(shown("a\xFF" "b"), "a\uFFFD" "b");
}

TEST(FlagsWrite, SimilarTo) {
  Db db = Db::build("main");
  put(db, "main", "ns:d:auth-flow", val("v"));
  put(db, "main", "ns:d:Auth_Flows", val("v"));
  put(db, "main", "ns:d:auth_flow", val("other"));   // near, different value
  put(db, "main", "ns:d:session", val("v"));         // same value, not near
  put(db, "main", "ns:d:x:authflow", val("v"));      // deeper directory
  put(db, "main", "ns:authflow", val("v"));          // shallower directory
  // Only Auth_Flows qualifies: auth_flow is near but holds another value, session holds "v" but is
  // not near, and the two authflow keys sit in other directories.
  EXPECT_EQ(lorimet::upkeep::flags::similar_to(db, "main", "ns:d:auth-flow", "v"),
            std::vector<std::string>{"ns:d:Auth_Flows"});
  // A missing branch yields an empty list, not an error.
  EXPECT_TRUE(lorimet::upkeep::flags::similar_to(db, "gone", "ns:d:auth-flow", "v").empty());
}

TEST(FlagsWrite, ConflictsFor) {
  Db db = Db::build("main");
  for (const char* b : {"b1", "b2", "b3", "b4"}) ASSERT_TRUE(db.fork("main", b));
  put(db, "main", "ns:decision:db", val("x", "alice"));
  put(db, "b1", "ns:decision:db", val("y", "bob"));     // reported
  put(db, "b2", "ns:decision:db", val("y"));            // no writer
  put(db, "b3", "ns:decision:db", val("z", "alice"));   // the same client
  put(db, "b4", "ns:decision:db", val("x", "carol"));   // the same bytes
  // With alice writing on main, b1 is reported; b2 has no writer, b3 is alice again and b4 holds
  // main's bytes, so all three are dropped.
  const auto got = lorimet::upkeep::flags::conflicts_for(db, "ns:decision:db", "main", "alice");
  ASSERT_EQ(got.size(), 1u);
  // Each conflict is a JSON object with the other branch, its writer and its value.
  EXPECT_EQ(lorimet::support::json::compact(got[0]), R"({"branch":"b1","by":"bob","value":"y"})");
  // Without a writer, the other client's entries on b3 count too.
  EXPECT_EQ(lorimet::upkeep::flags::conflicts_for(db, "ns:decision:db", "main", std::nullopt).size(), 2u);
  // A key missing here differs from every other branch's value.
  EXPECT_EQ(lorimet::upkeep::flags::conflicts_for(db, "ns:decision:db", "gone", std::nullopt).size(), 4u);
}

TEST(FlagsScan, ConflictingDecisions) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.fork("main", "b"));
  ASSERT_TRUE(db.fork("main", "c"));
  // One client, values x, x, y: no flag.
  put(db, "main", "ns:decision:a", val("x", "alice"));
  put(db, "b", "ns:decision:a", val("x", "alice"));
  put(db, "c", "ns:decision:a", val("y", "alice"));
  // The same with one entry lacking a writer: a flag.
  put(db, "main", "ns:decision:b", val("x", "alice"));
  put(db, "b", "ns:decision:b", val("x", "alice"));
  put(db, "c", "ns:decision:b", val("y"));
  // Values that differ only after character 120 count as equal.
  put(db, "main", "ns:decision:c", val(std::string(120, 'v') + "1", "alice"));
  put(db, "b", "ns:decision:c", val(std::string(120, 'v') + "2", "bob"));
  // scan takes a branch and a namespace and returns a list of JSON flags, or no value when the
  // branch is missing.
  auto flags = lorimet::upkeep::flags::scan(db, "main", "ns");
  ASSERT_TRUE(flags.has_value());
  ASSERT_EQ(flags->size(), 1u);
  // The branches in a flag are listed by name (b, c, main), each with its writer or null.
  EXPECT_EQ(lorimet::support::json::compact((*flags)[0]),
            R"({"kind":"conflicting_decisions","key":"ns:decision:b","branches":[)"
            R"({"branch":"b","by":"alice","value":"x"},{"branch":"c","by":null,"value":"y"},)"
            R"({"branch":"main","by":"alice","value":"x"}],"look":"Two clients decided )"
            R"(differently on different branches; merge one way, or record why both stand."})");
  EXPECT_FALSE(lorimet::upkeep::flags::scan(db, "gone", "ns").has_value());
}

TEST(FlagsScan, Duplicates) {
  Db db = Db::build("main");
  // Two value groups whose pairs interleave in listing order.
  put(db, "main", "ns:d:alpha", val("1"));
  put(db, "main", "ns:d:Alphas", val("2"));
  put(db, "main", "ns:d:alphas", val("1"));
  put(db, "main", "ns:d:beta", val("2"));       // not near Alphas
  put(db, "main", "ns:d:Alpha", val("2"));
  // Different directories are never compared.
  put(db, "main", "ns:x:config", val("3"));
  put(db, "main", "ns:y:configs", val("3"));
  put(db, "main", "ns:x", val("3"));
  auto flags = lorimet::upkeep::flags::scan(db, "main", "ns");
  ASSERT_TRUE(flags.has_value());
  std::vector<std::string> pairs;
  for (const auto& f : *flags) {
    EXPECT_EQ(f["kind"], "duplicate");
    pairs.push_back(f["keys"][0].get<std::string>() + "|" + f["keys"][1].get<std::string>() + "=" +
                    f["value"].get<std::string>());
  }
  // Listing order: Alpha, Alphas, alpha, alphas, beta; pairs walk first by the earlier key.
  EXPECT_EQ(pairs, (std::vector<std::string>{"ns:d:Alpha|ns:d:Alphas=2", "ns:d:alpha|ns:d:alphas=1"}));
  // Every duplicate flag carries the same advice text.
  EXPECT_EQ((*flags)[0]["look"], "The same value under two near-identical keys; keep one and delete the other.");
}

TEST(FlagsScan, ManyCopiesGiveOneFlagPerPair) {
  Db db = Db::build("main");
  // Note, note and notes are pairwise near and share a value, so three keys give three flags,
  // ordered by the earlier key and then the later one in listing order.
  for (const char* k : {"ns:d:note", "ns:d:notes", "ns:d:Note"}) put(db, "main", k, val("same"));
  auto flags = lorimet::upkeep::flags::scan(db, "main", "ns");
  ASSERT_TRUE(flags.has_value());
  ASSERT_EQ(flags->size(), 3u);
  EXPECT_EQ((*flags)[0]["keys"], Value::array({"ns:d:Note", "ns:d:note"}));
  EXPECT_EQ((*flags)[1]["keys"], Value::array({"ns:d:Note", "ns:d:notes"}));
  EXPECT_EQ((*flags)[2]["keys"], Value::array({"ns:d:note", "ns:d:notes"}));
}

TEST(FlagsScan, DuplicatesMatchThePairwiseWalk) {
  // Random directories of near-ish keys and few values, against a plain all-pairs walk in
  // listing order (the cut at 50 included).
  const std::vector<std::string> stems = {"auth-flow", "Auth_Flows", "authflow", "configuration",
                                          "configuraiton", "configurations", "release-2024",
                                          "release-2025", "step1", "step2", "12", "13"};
  // A fixed seed keeps every round the same from run to run.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    Db db = Db::build("main");
    auto txn = lorimet::core::txn::Txn::open(db, "main");
    ASSERT_TRUE(txn);
    // Rounds grow from 5 to 83 keys, so later rounds push the expected list past the cap of 50.
    const int n = 5 + round * 2;
    for (int i = 0; i < n; ++i) {
      // About one key in four goes into ns:e: instead of ns:d:, so both directory grouping and
      // in-directory pairs are exercised.
      const std::string dir = rng() % 4 == 0 ? "ns:e:" : "ns:d:";
      const std::string key = dir + std::to_string(rng() % 3) + ":" + stems[rng() % stems.size()] +
                              (rng() % 2 ? "" : std::string(1, static_cast<char>('a' + rng() % 3)));
      // round % 3 + 1 distinct values (one to three) keeps equal-value pairs common.
      ASSERT_TRUE(txn->put(key, val(std::to_string(rng() % (round % 3 + 1)))));
    }
    // commit consumes the transaction, hence the move; all keys land in one commit.
    ASSERT_TRUE(std::move(*txn).commit("fill"));
    const auto listed = db.list("main", "ns:");
    // Members are pushed in listing order, so the x < y walk reproduces the pair order scan is
    // expected to emit.
    std::map<std::string, std::vector<std::size_t>> dirs;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      dirs[std::string(lorimet::upkeep::flags::directory_of((*listed)[i].first))].push_back(i);
    }
    std::vector<Value> want;
    for (const auto& [dir, members] : dirs) {
      for (std::size_t x = 0; x < members.size(); ++x) {
        for (std::size_t y = x + 1; y < members.size(); ++y) {
          const auto& a = (*listed)[members[x]];
          const auto& b = (*listed)[members[y]];
          if (a.second->value == b.second->value && near(a.first, b.first)) {
            want.push_back(Value::array({a.first, b.first}));
          }
        }
      }
    }
    // The flag cap of 50 applies to duplicate pairs as well.
    if (want.size() > 50) want.resize(50);
    const auto flags = lorimet::upkeep::flags::scan(db, "main", "ns");
    ASSERT_TRUE(flags.has_value());
    std::vector<Value> got;
    for (const auto& f : *flags) got.push_back(f["keys"]);
    EXPECT_EQ(got, want) << "round " << round;
  }
}

TEST(FlagsScan, LargeDirectoryIsSkipped) {
  Db db = Db::build("main");
  auto txn = lorimet::core::txn::Txn::open(db, "main");
  ASSERT_TRUE(txn);
  // 1998 entries with distinct values plus the two below make exactly 2000 in ns:big:, the largest
  // directory still compared.
  for (int i = 0; i < 1998; ++i) {
    ASSERT_TRUE(txn->put("ns:big:e" + std::to_string(i), val("v" + std::to_string(i))));
  }
  ASSERT_TRUE(txn->put("ns:big:alpha", val("dup")));
  ASSERT_TRUE(txn->put("ns:big:alphas", val("dup")));
  ASSERT_TRUE(std::move(*txn).commit("fill"));
  auto flags = lorimet::upkeep::flags::scan(db, "main", "ns");
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(flags->size(), 1u) << "2,000 entries are compared";
  // One more entry makes 2001, and the whole directory is skipped, taking the alpha/alphas flag
  // with it.
  put(db, "main", "ns:big:one-more", val("x"));
  flags = lorimet::upkeep::flags::scan(db, "main", "ns");
  ASSERT_TRUE(flags.has_value());
  EXPECT_TRUE(flags->empty()) << "2,001 entries are skipped";
}

TEST(FlagsScan, FactsThatDisagree) {
  Db db = Db::build("main");
  // Source lists b,a and a,b land in one group, so order within a list does not matter; the flag
  // reports them sorted.
  put(db, "main", "ns:fact:one", val("x", std::nullopt, std::vector<std::string>{"b", "a"}));
  put(db, "main", "ns:fact:two", val("y", std::nullopt, std::vector<std::string>{"a", "b"}));
  // a,b,c is a different source set, so three is compared with neither one nor two.
  put(db, "main", "ns:fact:three", val("z", std::nullopt, std::vector<std::string>{"a", "b", "c"}));
  // All equal: no flag, however many.
  for (const char* k : {"ns:fact:e1", "ns:fact:e2", "ns:fact:e3"}) {
    put(db, "main", k, val("same", std::nullopt, std::vector<std::string>{"e"}));
  }
  // An empty source list is a group of its own.
  put(db, "main", "ns:fact:n1", val("p", std::nullopt, std::vector<std::string>{}));
  put(db, "main", "ns:fact:n2", val("q", std::nullopt, std::vector<std::string>{}));
  auto flags = lorimet::upkeep::flags::scan(db, "main", "ns");
  ASSERT_TRUE(flags.has_value());
  // Two flags: the empty-source group and the a,b group; the e group agrees and three stands
  // alone.
  ASSERT_EQ(flags->size(), 2u);
  // The empty-source group comes first here, before the a,b group.
  EXPECT_EQ(lorimet::support::json::compact((*flags)[0]),
            R"({"kind":"facts_disagree","keys":["ns:fact:n1","ns:fact:n2"],"sources":[],)"
            R"("look":"Facts from exactly the same files say different things; check the files )"
            R"(and keep the one that is true."})");
  EXPECT_EQ((*flags)[1]["keys"], Value::array({"ns:fact:one", "ns:fact:two"}));
  EXPECT_EQ((*flags)[1]["sources"], Value::array({"a", "b"}));
}

TEST(FlagsScan, OrderAndCap) {
  // 5 decision flags, 30 duplicates and 35 fact groups: 70 flags, the first 50 kept.
  Db db = Db::build("main");
  // The fork is made before the fill, so "other" holds only the five decisions written to it
  // below.
  ASSERT_TRUE(db.fork("main", "other"));
  auto txn = lorimet::core::txn::Txn::open(db, "main");
  ASSERT_TRUE(txn);
  for (int i = 0; i < 35; ++i) {
    const std::string n = std::to_string(i);
    if (i < 5) { ASSERT_TRUE(txn->put("ns:decision:d" + n, val("mine", "alice"))); }
    if (i < 30) {
      // alpha and alphas are shorter than 8 characters but equal once a trailing s is dropped, so
      // each of the 30 directories gives one duplicate flag.
      ASSERT_TRUE(txn->put("ns:dup" + n + ":alpha", val("v")));
      ASSERT_TRUE(txn->put("ns:dup" + n + ":alphas", val("v")));
    }
    // Each of the 35 source files backs two facts with different values, giving 35 fact flags.
    ASSERT_TRUE(txn->put("ns:fact:a" + n, val("1", std::nullopt, std::vector<std::string>{"f" + n})));
    ASSERT_TRUE(txn->put("ns:fact:b" + n, val("2", std::nullopt, std::vector<std::string>{"f" + n})));
  }
  ASSERT_TRUE(std::move(*txn).commit("fill"));
  // bob's "theirs" against alice's "mine" on main gives each of the five decisions two clients and
  // two values.
  for (int i = 0; i < 5; ++i) put(db, "other", "ns:decision:d" + std::to_string(i), val("theirs", "bob"));
  auto flags = lorimet::upkeep::flags::scan(db, "main", "ns");
  ASSERT_TRUE(flags.has_value());
  // Flags come in kind order, decisions then duplicates then facts, and the list is cut at 50: 5 +
  // 30 + 15 of the 35 fact flags.
  std::vector<std::string> expected(5, "conflicting_decisions");
  expected.resize(35, "duplicate");
  expected.resize(50, "facts_disagree");
  EXPECT_EQ(kinds(*flags), expected);
}

}  // namespace
