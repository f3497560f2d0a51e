/*
 * These tests pin the JSON writer's output byte for byte. append_number and append_string write
 * single scalars onto a string. compact and append_compact write a whole Value with no whitespace,
 * in the order members were inserted. pretty indents by two spaces per level. Numbers use the
 * shortest digits that read back, with a fixed-point or exponent layout chosen by size, and
 * non-finite values are written as null. Strings are escaped, and invalid UTF-8 is replaced.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

namespace json = lorimet::support::json;
using json::Value;

TEST(JsonWrite, FloatLayout) {
  struct Case {
    double x;
    const char* want;
  };
  // From the cases: magnitudes from 1e-5 up to about 1e15 print as plain decimals, with ".0" added
  // to whole values. At 1e16 and above, or below 1e-5, the exponent form is used, with no '+' and
  // no leading zeros. 9007199254740993.0 prints as ...992.0 because that is the nearest double. A
  // widened float prints the double's shortest digits, not the float's.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {123456789012345.67, "123456789012345.67"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.2345678901234567e16, "1.2345678901234568e16"},
      {1e20, "1e20"},
      {-1e20, "-1e20"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {-1e-5, "-0.00001"},
      {9.99e-6, "9.99e-6"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {static_cast<double>(1e30f), "1.0000000150474662e30"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_number(out, c.x);
    EXPECT_EQ(out, c.want) << c.want;
    // Non-finite inputs are checked only through append_number; the compact check runs only on
    // finite ones.
    if (std::isfinite(c.x)) { EXPECT_EQ(json::compact(Value(c.x)), c.want); }
  }
}

TEST(JsonWrite, Strings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"é ∑ 😀", "\"é ∑ 😀\""},
      // Invalid UTF-8: each maximal invalid subpart becomes one U+FFFD.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xe2\x82", "\"\xEF\xBF\xBD\""},
      {"\xe2\x82" "a", "\"\xEF\xBF\xBD" "a\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
    EXPECT_EQ(json::compact(Value(c.in)), c.want);
    // pretty is only required not to throw here, invalid UTF-8 included.
    EXPECT_NO_THROW(json::pretty(Value(c.in)));
  }
}

TEST(JsonWrite, Scalars) {
  EXPECT_EQ(json::compact(Value(nullptr)), "null");
  EXPECT_EQ(json::compact(Value(true)), "true");
  EXPECT_EQ(json::compact(Value(false)), "false");
  EXPECT_EQ(json::compact(Value(0)), "0");
  // Integers print exactly across the full signed and unsigned 64-bit ranges.
  EXPECT_EQ(json::compact(Value(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(json::compact(Value(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
}

// Keys are inserted out of sorted order ("b" before "a"), with empty containers and a key holding
// a line feed, so ordering, escaping and empty layouts all show in one value.
Value sample() {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({1, 2.5, "x", nullptr});
  v["empty_obj"] = Value::object();
  v["empty_arr"] = Value::array();
  v["nested"] = Value::object();
  v["nested"]["k\n"] = Value::array({Value::object({{"z", true}}), Value::array()});
  return v;
}

TEST(JsonWrite, CompactKeepsInsertionOrder) {
  EXPECT_EQ(json::compact(sample()),
            R"({"b":1,"a":[1,2.5,"x",null],"empty_obj":{},"empty_arr":[],)"
            R"("nested":{"k\n":[{"z":true},[]]}})");
}

TEST(JsonWrite, Pretty) {
  // Two-space indent per level and ": " after each key. Empty containers stay "{}" or "[]" on one
  // line, and there is no trailing newline.
  EXPECT_EQ(json::pretty(sample()), R"({
  "b": 1,
  "a": [
    1,
    2.5,
    "x",
    null
  ],
  "empty_obj": {},
  "empty_arr": [],
  "nested": {
    "k\n": [
      {
        "z": true
      },
      []
    ]
  }
})");
  EXPECT_EQ(json::pretty(Value::object()), "{}");
  EXPECT_EQ(json::pretty(Value::array()), "[]");
  EXPECT_EQ(json::pretty(Value(3)), "3");
}

TEST(JsonWrite, AppendDoesNotClear) {
  // append_compact adds after the existing content.
  std::string out = "x=";
  json::append_compact(out, Value::object({{"a", 1}}));
  EXPECT_EQ(out, R"(x={"a":1})");
}

}  // namespace

// The writer keeps its own stack: a value nested 200,000 deep is written, not a crash.
TEST(JsonWrite, DeepNestingIsWrittenWithoutRecursion) {
  // Each pass nests one more object and array inside the innermost array. cur always points at
  // that innermost array, which is empty when push_back runs.
  constexpr std::size_t kDepth = 200000;
  Value v = Value::array();
  Value* cur = &v;
  for (std::size_t i = 1; i < kDepth; ++i) {
    cur->push_back(Value::object());
    cur = &cur->back();
    (*cur)["k"] = Value::array();
    cur = &(*cur)["k"];
  }
  const std::string c = json::compact(v);
  // Each of the 199,999 inner levels adds {"k":[ and ]}, 8 characters, and the outer brackets add
  // 2: 1,599,994 in all.
  EXPECT_EQ(c.size(), 2 + (kDepth - 1) * 8);  // [ {"k":[ ... ]} ]
  EXPECT_EQ(c.substr(0, 13), "[{\"k\":[{\"k\":[");
  EXPECT_EQ(c.substr(c.size() - 5), "]}]}]");
  // Pretty output grows with the square of the depth, so a shallower value shows its layout.
  Value shallow = Value::array({Value::object({{"k", Value::array({Value::object()})}})});
  // Layout check: two spaces per level, and the inner empty object stays "{}".
  EXPECT_EQ(json::pretty(shallow), "[\n  {\n    \"k\": [\n      {}\n    ]\n  }\n]");
}
