// The metadata pair, vector and script-line readers, and the strict number readers under
// them, as tables of cases.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/numbers.hpp"
#include "app/cli/readers.hpp"

namespace lorimet::cli {
namespace {

TEST(ParseMeta, SplitsAtTheFirstEqualsSign) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> pair;
  };
  const std::vector<Case> cases = {
      {"a=b=c", std::pair<std::string, std::string>{"a", "b=c"}},
      {"a=", std::pair<std::string, std::string>{"a", ""}},
      {" a = b ", std::pair<std::string, std::string>{" a ", " b "}},
      {"é=ü", std::pair<std::string, std::string>{"é", "ü"}},
      {"=b", std::nullopt},
      {"ab", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_meta(c.text);
    if (c.pair) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.pair);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "`" + c.text + "` is not a KEY=VALUE pair");
    }
  }
  // A credential given where a pair was wanted is not printed back.
  EXPECT_EQ(parse_meta("ghp_aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uVwXyZ").error(),
            "`[withheld: looked like a credential]` is not a KEY=VALUE pair");
}

TEST(ParseVector, PiecesBlanksAndMessages) {
  struct Case {
    std::string text;
    std::vector<float> values;
    std::string error;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"", {}, ""},
      {",", {}, ""},
      {" , ", {}, ""},
      {"1, 2,,3,", {1, 2, 3}, ""},
      {" 0.5 ", {0.5f}, ""},
      {"\u00a00.25\u3000,\t1e3\n", {0.25f, 1000}, ""},
      {"-inf,Infinity,.5,5.,+.5,-0", {-inf, inf, 0.5f, 5, 0.5f, -0.0f}, ""},
      {"1e39,-1e39,1e-50", {inf, -inf, 0}, ""},
      {"1;2", {}, "`1;2` is not a number"},
      {"1, x ,y", {}, "`x` is not a number"},
      {"1, 2 3", {}, "`2 3` is not a number"},
      // A credential in a piece is not printed back.
      {"0.5,AKIAQ7W2E9R4T1Y6U3I8", {}, "`[withheld: looked like a credential]` is not a number"},
  };
  for (const auto& c : cases) {
    const auto got = parse_vector(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      ASSERT_EQ(got->size(), c.values.size()) << c.text;
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        EXPECT_EQ((*got)[i], c.values[i]) << c.text;
        EXPECT_EQ(std::signbit((*got)[i]), std::signbit(c.values[i])) << c.text;
      }
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  for (const char* bad : {"0x10", "1_000", ".", "1e", "nan(1)", "1 2"}) {
    EXPECT_EQ(parse_vector(bad).error(), fmt::format("`{}` is not a number", bad));
  }
  const auto nan = parse_vector("NaN, nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan((*nan)[0]) && std::isnan((*nan)[1]));
}

TEST(Numbers, FloatsReadStrictly) {
  // 1e-40 is below the smallest normal float: it reads as its subnormal, not zero.
  const auto sub = numbers::read_f32("1e-40");
  ASSERT_TRUE(sub);
  EXPECT_GT(*sub, 0.0f);
  EXPECT_LT(*sub, std::numeric_limits<float>::min());
  EXPECT_EQ(*sub, 1e-40f);
  EXPECT_EQ(numbers::read_f32("-1e-50"), -0.0f);
  EXPECT_TRUE(std::signbit(*numbers::read_f32("-1e-50")));
  EXPECT_EQ(numbers::read_f64("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(numbers::read_f64("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(numbers::read_f64("0.000000000000001e-400"), 0.0);
  EXPECT_EQ(numbers::read_f64("1000000e-400"), 0.0);
  EXPECT_EQ(numbers::read_f64("0.00001e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(numbers::read_f64("1e99999999999999999999"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(numbers::read_f64("0e99999999999999999999"), 0.0);
  EXPECT_EQ(numbers::read_f64("+1.5E+2"), 150.0);
  EXPECT_EQ(numbers::read_f32("0.1"), 0.1f);
  for (const char* bad : {"0x10", "1_000", ".", "1e", "1e+", "nan(1)", "1 2", "", "+", "-",
                          "--1", "+-1", "1..2", "1.2.3", "e5", "inf1", "infinit", " 1", "1 ",
                          "1,5", "１"}) {
    EXPECT_FALSE(numbers::read_f64(bad)) << bad;
    EXPECT_FALSE(numbers::read_f32(bad)) << bad;
  }
}

TEST(Numbers, UnsignedIntegers) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers::read_unsigned(c.text), c.value) << c.text;
  EXPECT_EQ(numbers::read_unsigned("65535", 65535), 65535u);
  EXPECT_FALSE(numbers::read_unsigned("65536", 65535));
}

TEST(SplitLine, WordsQuotesAndBackslashes) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string line;
    Words words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {" \t  ", {}, ""},
      {"put k \"a b\"", {"put", "k", "a b"}, ""},
      {"put k ''", {"put", "k", ""}, ""},
      {"a\\ b", {"a b"}, ""},
      {"ab\"c d\"e", {"abc de"}, ""},
      {"\"a\\\"b\"", {"a\"b"}, ""},
      {"\"a\\\\b\\n\"", {"a\\bn"}, ""},
      {"'a\\b'", {"a\\b"}, ""},
      {"'say \"hi\"'", {"say \"hi\""}, ""},
      {"\"it's\"", {"it's"}, ""},
      {"  lead  trail  ", {"lead", "trail"}, ""},
      {"a\u00a0b", {"a", "b"}, ""},
      {"'a\u00a0b'", {"a\u00a0b"}, ""},
      {"\"a\u3000b\"", {"a\u3000b"}, ""},
      {"\\'x", {"'x"}, ""},
      {"é\\ü", {"éü"}, ""},
      {"a\\", {}, "line ends with a trailing backslash"},
      {"\"a\\", {}, "line ends with a trailing backslash"},
      {"'abc\\", {}, "line ends inside an unclosed quote"},
      {"it's", {}, "line ends inside an unclosed quote"},
      {"\"open", {}, "line ends inside an unclosed quote"},
  };
  for (const auto& c : cases) {
    const auto got = split_line(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.line << ": " << got.error();
      EXPECT_EQ(*got, c.words) << c.line;
    } else {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error(), c.error) << c.line;
    }
  }
}

TEST(SplitLine, InvalidUtf8IsReadLossily) {
  const auto got = split_line("a\xff b \"\xe2\x82\"");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"a\uFFFD", "b", "\uFFFD"}));
  // A backslash before an invalid byte takes the replacement character.
  EXPECT_EQ(split_line("\\\xff").value(), std::vector<std::string>{"\uFFFD"});
}

}  // namespace
}  // namespace lorimet::cli
