// A Brain route's query string read into names and values, its numbers, and the projects a
// branch holds.
#include <gtest/gtest.h>

#include "tests/brain/value.hpp"
#include "app/brain/namespaces.hpp"
#include "app/brain/query.hpp"

namespace {

using lorimet::brain::Error;
using lorimet::brain::Query;
using Map = Query::Map;

TEST(BrainQuery, PiecesNamesAndDecoding) {
  struct Case {
    std::string text;
    Map values;
  } cases[] = {
      {"", {}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"flag", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"a=1&a=2", {{"a", "2"}}},
      // Encoded separators stay text; "+" is a space.
      {"v=%3D%26&q=two+words", {{"v", "=&"}, {"q", "two words"}}},
      {"k%20ey=%C3%A9", {{"k ey", "\xc3\xa9"}}},
      {"bad=%zz&tail=%4&end=%", {{"bad", "%zz"}, {"tail", "%4"}, {"end", "%"}}},
      {"x=%41+b", {{"x", "A b"}}},
      {"b=%ff", {{"b", "\xef\xbf\xbd"}}},
      {"%2=%g1", {{"%2", "%g1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Query::parse(c.text).all(), c.values) << c.text;
}

TEST(BrainQuery, DecodeAlone) {
  EXPECT_EQ(lorimet::brain::decode("a%2Bb%2bc"), "a+b+c");
  EXPECT_EQ(lorimet::brain::decode("100%"), "100%");
  EXPECT_EQ(lorimet::brain::decode("%C3"), "\xef\xbf\xbd");
}

TEST(BrainQuery, EmptyValuesCountAsAbsent) {
  const auto q = Query::parse("bare&empty=&full=x");
  EXPECT_EQ(q.get("bare"), std::nullopt);
  EXPECT_EQ(q.get("empty"), std::nullopt);
  EXPECT_EQ(q.get("missing"), std::nullopt);
  EXPECT_EQ(q.get("full"), "x");
  for (auto name : {"bare", "empty", "missing"}) {
    auto n = q.number(name);
    ASSERT_TRUE(n.has_value()) << name;
    EXPECT_EQ(*n, std::nullopt) << name;
  }
}

TEST(BrainQuery, Numbers) {
  struct Case {
    std::string query;
    std::optional<std::uint64_t> value;  // none: refused
    std::string sent;                    // the value the refusal names
  } cases[] = {
      {"at=7", 7, ""},
      {"at=%2B7", 7, ""},  // "+7" sent encoded
      {"at=007", 7, ""},
      {"at=18446744073709551615", 18446744073709551615ULL, ""},
      {"at=1&at=2", 2, ""},
      {"at=18446744073709551616", std::nullopt, "18446744073709551616"},
      {"at=99999999999999999999", std::nullopt, "99999999999999999999"},
      {"at=-1", std::nullopt, "-1"},
      {"at=%2B", std::nullopt, "+"},
      {"at=-", std::nullopt, "-"},
      {"at=%2B%2B1", std::nullopt, "++1"},
      {"at=7x", std::nullopt, "7x"},
      {"at=+7", std::nullopt, " 7"},  // a raw "+" is a space
      {"at=1.0", std::nullopt, "1.0"},
  };
  for (const auto& c : cases) {
    const auto n = Query::parse(c.query).number("at");
    if (c.value) {
      ASSERT_TRUE(n.has_value()) << c.query << ": " << n.error().message;
      EXPECT_EQ(*n, c.value) << c.query;
    } else {
      ASSERT_FALSE(n.has_value()) << c.query;
      EXPECT_EQ(n.error(), (Error{400, "`at` must be a whole number, got `" + c.sent + "`"})) << c.query;
    }
  }
}

TEST(BrainNamespaces, ProjectsWithAKnownFamily) {
  auto db = lorimet::core::db::Db::build("main");
  for (auto key : {"shop:fact:a", "shop:task:b", "web:decision:x", ":fact:y", "misc:other:z", "plain",
                   "a-b:note:1", "a:lesson:2", "shop:handoff:0001", "shop", "zz:fact"})
    ASSERT_TRUE(db.put("main", key, brain_test::value("v")));
  ASSERT_TRUE(db.fork("main", "empty"));
  auto found = lorimet::brain::namespaces(db, "main");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::vector<std::string>{"a", "a-b", "shop", "web", "zz"}));
  auto none = lorimet::brain::namespaces(lorimet::core::db::Db::build("main"), "main");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto missing = lorimet::brain::namespaces(db, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404u);
  EXPECT_EQ(missing.error().message, lorimet::core::error::Error(lorimet::core::error::Error::NoSuchBranch{"nope"}).to_string());
}

}  // namespace
