// A Brain route's query string read into names and values.
#include <gtest/gtest.h>

#include "app/brain/query.hpp"

namespace {

using Map = std::map<std::string, std::string, std::less<>>;

TEST(BrainQuery, Table) {
  struct Case {
    std::string text;
    Map values;
  } cases[] = {
      {"", {}},
      {"x=1", {{"x", "1"}}},
      {"a=1&b=two", {{"a", "1"}, {"b", "two"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"flag", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"q=two+words&p=%2B%26%3d", {{"q", "two words"}, {"p", "+&="}}},
      {"k%20ey=%C3%A9", {{"k ey", "\xc3\xa9"}}},
      {"bad=%zz%4&end=%", {{"bad", "%zz%4"}, {"end", "%"}}},
      {"b=%ff", {{"b", "\xef\xbf\xbd"}}},
  };
  for (const auto& c : cases) {
    const auto q = lorimet::brain::Query::parse(c.text);
    EXPECT_EQ(q.all(), c.values) << c.text;
  }
  EXPECT_EQ(lorimet::brain::Query::parse("x=1").get("x"), "1");
  EXPECT_EQ(lorimet::brain::Query::parse("x=1").get("y"), std::nullopt);
}

}  // namespace
