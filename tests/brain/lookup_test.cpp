// How the Brain's routes pick their branch and project, and shape text.
#include <gtest/gtest.h>

#include "tests/brain/value.hpp"
#include "app/brain/summary/lookup.hpp"

namespace {

using lorimet::brain::Context;
using lorimet::brain::Error;
using lorimet::brain::Query;
namespace summary = lorimet::brain::summary;

// The Db starts on branch "main". Keys are written there with value "v", and clients join in list
// order; the Project cases depend on that order.
Context context_with(std::vector<std::string> keys, std::vector<std::pair<std::string, std::string>> clients = {}) {
  Context c{lorimet::core::db::Db::build("main"), std::make_shared<lorimet::events::Events>(),
            lorimet::tools::Shared::in_memory(), 4321};
  for (const auto& k : keys)
    EXPECT_TRUE(c.db.put("main", k, brain_test::value("v")));
  for (const auto& [client, ns] : clients) c.events->joined(client, ns);
  return c;
}

TEST(BrainLookup, Branch) {
  auto c = context_with({});
  ASSERT_TRUE(c.db.fork("main", "side"));
  struct Case {
    std::string query;
    std::expected<std::string, Error> want;
  } cases[] = {
      {"", "main"},
      {"branch=", "main"},
      {"branch=side", "side"},
      {"branch=nope", std::unexpected(Error{404, "there is no branch `nope`"})},
      {"branch=Side", std::unexpected(Error{404, "there is no branch `Side`"})},
      {"branch=%20side", std::unexpected(Error{404, "there is no branch ` side`"})},
  };
  // The query value is used as decoded: "%20side" becomes " side". Branch names must match
  // exactly, case included. An empty value falls back to the default.
  for (const auto& k : cases) EXPECT_EQ(summary::branch_of(c, Query::parse(k.query)), k.want) << k.query;
  // The default branch passes the same check.
  Context gone = context_with({});
  gone.db = lorimet::core::db::Db::build("trunk");
  ASSERT_TRUE(gone.db.create_branch_unrecorded("main", *gone.db.head("trunk")));
  EXPECT_EQ(summary::branch_of(gone, Query::parse("")), "trunk");
}

TEST(BrainLookup, Project) {
  const std::string max64(64, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> clients;
    std::string query;
    std::expected<std::string, Error> want;
  } cases[] = {
      {"named", {"web:fact:a"}, {{"Codex", "web"}}, "ns=shop", "shop"},
      {"named, absent from the store", {}, {}, "ns=nothing.here", "nothing.here"},
      {"first connected wins over byte order", {"shop:fact:a"}, {{"Claude Code", "web"}, {"Codex", "shop"}}, "", "web"},
      {"empty ns is absent", {}, {{"Codex", "shop"}}, "ns=", "shop"},
      {"nobody connected: first project", {"web:fact:a", "shop:task:1", "plain"}, {}, "", "shop"},
      {"nothing at all", {"plain", "misc:other:1"}, {}, "", "default"},
      {"capital", {}, {}, "ns=Shop",
       std::unexpected(Error{400, "`ns`: only lowercase letters, digits, `.`, `_` and `-` are allowed"})},
      {"leading dash", {}, {}, "ns=-x", std::unexpected(Error{400, "`ns`: it may not start or end with `.` or `-`"})},
      {"65 letters", {}, {}, "ns=" + max64 + "a", std::unexpected(Error{400, "`ns`: it is longer than 64 characters"})},
      {"64 letters", {}, {}, "ns=" + max64, max64},
  };
  // A named ns is returned after validation even if no key uses it. Without one, the first joined
  // client's project wins. Failing that, the first project in byte order is used, and then
  // "default". Neither "plain" nor "misc:other:1" counts as a project here.
  for (const auto& k : cases) {
    auto c = context_with(k.keys, k.clients);
    EXPECT_EQ(summary::namespace_of(c, Query::parse(k.query), "main"), k.want) << k.name;
  }
  auto c = context_with({});
  // An unknown branch gives 404 even without an ns.
  EXPECT_EQ(summary::namespace_of(c, Query::parse(""), "nope").error().status, 404u);
}

TEST(BrainLookup, ClipAndShort) {
  struct Clip {
    std::string text;
    std::size_t max;
    std::string want;
  } clips[] = {
      {"h\xc3\xa9llo", 3, "h\xc3\xa9l…"},
      {"h\xc3\xa9l", 3, "h\xc3\xa9l"},
      {"", 3, ""},
      {"", 0, ""},
      {"x", 0, "…"},
      {"  a  b  ", 300, "  a  b  "},
      {"e\xcc\x81" "e", 1, "e…"},  // a cut may part a base character from its mark
  };
  // max counts characters, so "é" counts as one. "…" is added only when something is cut, so max 0
  // on non-empty text gives "…" alone. Whitespace is kept as is, and a combining mark counts as a
  // character of its own.
  for (const auto& c : clips) EXPECT_EQ(summary::clip(c.text, c.max), c.want) << c.text << " " << c.max;
  EXPECT_EQ(summary::clip(std::string(301, 'x'), 300), std::string(300, 'x') + "…");

  struct Short {
    std::string project, key, want;
  } shorts[] = {
      {"shop", "shop:task:7", "task:7"},
      {"shop", "shopping:x", "shopping:x"},
      {"shop", "shop:", ""},
      {"shop", "shop", "shop"},
      {"", ":x", "x"},
  };
  // The project and its colon are stripped only when the key starts with both. "shop:" leaves an
  // empty string, and a key equal to the project stays whole.
  for (const auto& s : shorts) EXPECT_EQ(summary::short_(s.project, s.key), s.want) << s.key;
}

}  // namespace
