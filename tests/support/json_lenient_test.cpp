// Lenient readers: each accepts exactly one JSON kind and gives its default for every other.
#include "support/json_lenient.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace lorimet::support::json::lenient {
namespace {

// Every input below is valid JSON, so each case tests a reader and never the parser.
Value parsed(const char* text) { return Value::parse(text); }

TEST(JsonLenient, Member) {
  const Value v = parsed(R"({"a":1,"b":null})");
  EXPECT_EQ(member(v, "a"), Value(1));
  EXPECT_TRUE(member(v, "b").is_null());
  EXPECT_TRUE(member(v, "c").is_null());
  // member yields null for anything that is not an object, including null itself, so chained
  // lookups never need a kind check first.
  for (const char* other : {"null", "[1,2]", "\"a\"", "3", "true"})
    EXPECT_TRUE(member(parsed(other), "a").is_null()) << other;
  // A value built in code may hold a key twice: the first one counts.
  Value twice = Value::object();
  // Appending through the object's member sequence adds a second "k" beside the first instead of
  // replacing it, which a keyed assignment would do.
  twice.get_ref<Value::object_t&>().emplace_back("k", 1);
  twice.get_ref<Value::object_t&>().emplace_back("k", 2);
  EXPECT_EQ(member(twice, "k"), Value(1));
  // Members reached through a missing one stay null.
  EXPECT_TRUE(member(member(member(v, "x"), "y"), "z").is_null());
}

// An empty optional marks a kind the reader refuses; the plain reader then returns its default
// ("fallback", false or 0).
TEST(JsonLenient, EachReaderTakesOnlyItsKind) {
  struct Case {
    const char* json;
    std::optional<std::string_view> text;
    std::optional<bool> flag;
    std::optional<std::uint64_t> count;
    bool list;
    bool object;
  };
  // Only non-negative integers give a count. "-1", the int64 minimum and every number written with
  // a point or exponent give none, even "2.0" and "1e3". The uint64 maximum still fits. A string
  // "true" stays text and is never read as a flag.
  const Case cases[] = {
      {"\"x\"", "x", {}, {}, false, false},
      {"\"\"", "", {}, {}, false, false},
      {"\"true\"", "true", {}, {}, false, false},
      {"true", {}, true, {}, false, false},
      {"false", {}, false, {}, false, false},
      {"0", {}, {}, 0, false, false},
      {"7", {}, {}, 7, false, false},
      {"18446744073709551615", {}, {}, std::numeric_limits<std::uint64_t>::max(), false, false},
      {"-1", {}, {}, {}, false, false},
      {"-9223372036854775808", {}, {}, {}, false, false},
      {"2.0", {}, {}, {}, false, false},
      {"1.5", {}, {}, {}, false, false},
      {"1e3", {}, {}, {}, false, false},
      {"null", {}, {}, {}, false, false},
      {"[1]", {}, {}, {}, true, false},
      {"{\"a\":1}", {}, {}, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Value v = parsed(c.json);
    EXPECT_EQ(text_if(v), c.text);
    // Each plain reader must equal its _if form with the default put in by value_or, so the two
    // families cannot drift apart.
    EXPECT_EQ(text(v, "fallback"), c.text.value_or("fallback"));
    EXPECT_EQ(flag_if(v), c.flag);
    EXPECT_EQ(flag(v), c.flag.value_or(false));
    EXPECT_EQ(count_if(v), c.count);
    EXPECT_EQ(count(v), c.count.value_or(0));
    // list and object return an empty container for any other kind, so size 1 picks out the two
    // one-element inputs.
    EXPECT_EQ(list(v).size(), c.list ? 1u : 0u);
    EXPECT_EQ(object(v).size(), c.object ? 1u : 0u);
  }
}

// A negative int64 built in code is refused the same way as a parsed "-1", and count falls back to
// 0.
TEST(JsonLenient, SignedIntegersBuiltInCode) {
  EXPECT_EQ(count_if(Value(std::int64_t{5})), 5u);
  EXPECT_EQ(count_if(Value(std::int64_t{-5})), std::nullopt);
  EXPECT_EQ(count(Value(std::int64_t{-5})), 0u);
}

}  // namespace
}  // namespace lorimet::support::json::lenient
