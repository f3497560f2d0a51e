/*
 * Checks the text forms produced by the display helpers: shortest round-trip decimals for f32 and
 * f64 without exponents, fixed-decimal rounding, and quoted, escaped debug forms of strings and
 * characters.
 */
#include "support/display.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

namespace d = lorimet::support::display;

TEST(Display, Floats) {
  struct F32 {
    float x;
    const char* want;
  };
  // Each float prints the fewest digits that read back to the same float, padded with zeros
  // instead of an exponent. For example, 16777217.0f is not representable, is stored as 16777216
  // and prints so. Negative zero keeps its sign.
  const F32 f32s[] = {
      {1e30f, "1000000000000000000000000000000"},
      {1e-7f, "0.0000001"},
      {0.1f, "0.1"},
      {0.7f, "0.7"},
      {0.5f, "0.5"},
      {1.0f, "1"},
      {16777217.0f, "16777216"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {std::nanf(""), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : f32s) EXPECT_EQ(d::f32(c.x), c.want) << c.want;

  struct F64 {
    double x;
    std::string want;
  };
  // A float widened to double prints its exact binary value in double's shortest digits, and the
  // smallest subnormal needs 323 zeros after the point.
  const F64 f64s[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1.0, "1"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : f64s) EXPECT_EQ(d::f64(c.x), c.want) << c.want;
}

TEST(Display, FixedRoundsHalfToEvenOnTheExactValue) {
  struct Case {
    double x;
    int decimals;
    const char* want;
  };
  // Rounding uses the exact binary value: 1.005 is stored just below the half and gives 1.00,
  // while true halves such as 0.125 go to the even digit. A negative value that rounds to zero
  // keeps its minus sign.
  const Case cases[] = {
      {0.125, 2, "0.12"},  // exactly half: to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.5, 0, "0"},
      {1.005, 2, "1.00"},  // 1.00499999999999989...
      {1.23456789, 4, "1.2346"},
      {0.5, 4, "0.5000"},
      {-0.0, 1, "-0.0"},
      {-0.01, 1, "-0.0"},
      {1e21, 2, "1000000000000000000000.00"},
      {std::nan(""), 2, "NaN"},
      {std::numeric_limits<double>::infinity(), 4, "inf"},
      {-std::numeric_limits<double>::infinity(), 4, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(d::fixed(c.x, c.decimals), c.want) << c.want;
  // Very large precision is accepted, and all 2000 decimals are written out.
  EXPECT_EQ(d::fixed(1.5, 2000), "1.5" + std::string(1999, '0'));
}

TEST(Display, DebugStr) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\n", R"("a\"b\n")"},
      {std::string("\t\r\0\\", 4), R"("\t\r\0\\")"},
      {"it's", R"("it's")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\x01", R"("\u{1}")"},
      {"é 😀 ∑", "\"é 😀 ∑\""},
      {"e\u0301", R"("e\u{301}")"},          // combining mark
      {"a\u200bb", R"("a\u{200b}b")"},       // format character
      {"a\u00a0b", R"("a\u{a0}b")"},         // no-break space
      {"\u2028", R"("\u{2028}")"},           // line separator
      {"\ue000", R"("\u{e000}")"},           // private use
      {"\xcd\xb8", R"("\u{378}")"},          // unassigned
      {"\xff", "\"\xEF\xBF\xBD\""},          // invalid UTF-8 shows as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(d::debug_str(c.in), c.want) << c.want;
  // Unlike in strings, a single quote is escaped inside a char form and a double quote is not.
  EXPECT_EQ(d::debug_char(U'\''), R"('\'')");
  EXPECT_EQ(d::debug_char(U'"'), R"('"')");
  EXPECT_EQ(d::debug_char(U'\n'), R"('\n')");
  EXPECT_EQ(d::debug_char(0x7F), R"('\u{7f}')");
}

}  // namespace
