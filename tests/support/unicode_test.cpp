/*
 * Checks the Unicode text helpers against tables of inputs and expected outputs: character
 * classes, lowercasing, UTF-8 repair and validation, trimming, encoding, cutting and padding. Each
 * table is walked by one loop, so a new case is one more row. The UTF-8 table drives five
 * functions at once, so lossy_utf8, scalar_count, valid_utf8, decode and encode must agree on
 * where each ill-formed piece begins and ends.
 */
#include "support/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace u = lorimet::support::unicode;

TEST(Unicode, Properties) {
  struct Case {
    char32_t c;
    bool white, alpha, numeric;
  };
  // The three classes are independent: a character may be both alphabetic and numeric, and some,
  // underscore among them, are in none.
  const Case cases[] = {
      {U' ', true, false, false},      {U'\t', true, false, false},
      {U'\n', true, false, false},     {0x85, true, false, false},
      {0xA0, true, false, false},      {0x2028, true, false, false},
      {0x3000, true, false, false},    {0x200B, false, false, false},
      {0xFEFF, false, false, false},   {U'a', false, true, false},
      {U'é', false, true, false},      {U'ß', false, true, false},
      {0x4E00, false, true, false},    {0x0345, false, true, false},
      {U'_', false, false, false},     {U'1', false, false, true},
      {0x0661, false, false, true},    {0x2164, false, true, true},
      {0x00BD, false, false, true},    {0x1F600, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::is_white_space(c.c), c.white) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(u::is_alphabetic(c.c), c.alpha) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(u::is_numeric(c.c), c.numeric) << std::hex << static_cast<unsigned>(c.c);
  }
}

// Expected texts from Python's str.lower (full case mapping with the final-sigma rule).
TEST(Unicode, ToLower) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"ABC Déjà", "abc déjà"},
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑ", "σα"},
      {"Σ", "σ"},
      {"ΣΣ", "σς"},
      {"AΣ.", "aς."},
      {"ΑΣ ΒΣ", "ας βς"},
      {"ΑΣ\u0301 Β", "ας\u0301 β"},
      {"İ", "i\u0307"},
      {"ẞ", "ß"},
      {"Ǆ", "ǆ"},
      {"\xff" "A", "\xEF\xBF\xBD" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(u::to_lower(c.in), c.want) << c.in;
}

// lower_char returns a string because one capital can lower to two scalars, as 0x130 does;
// characters without a lowercase form come back unchanged.
TEST(Unicode, LowerChar) {
  EXPECT_EQ(u::lower_char(U'A'), "a");
  EXPECT_EQ(u::lower_char(U'z'), "z");
  EXPECT_EQ(u::lower_char(U'Σ'), "σ");
  EXPECT_EQ(u::lower_char(0x130), "i\u0307");
  EXPECT_EQ(u::lower_char(U'ß'), "ß");
  EXPECT_EQ(u::lower_char(0x1F600), "\U0001F600");
}

// Expected outputs from Python's bytes.decode('utf-8', 'replace'); count = its length.
TEST(Unicode, LossyUtf8MatchesMaximalSubparts) {
  struct Case {
    std::string in, want;
    std::size_t count;
  };
  // Every ill-formed piece counts as one scalar. So "\xc2\x41" counts 2, one replacement and the
  // byte after it, while the truncated "\xe2\x82" counts 1.
  const Case cases[] = {
      {"", "", 0},
      {"\x61\x62\x63", "\x61\x62\x63", 3},
      {"\xff", "\xef\xbf\xbd", 1},
      {"\x80", "\xef\xbf\xbd", 1},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", 2},
      {"\xc1\xbf", "\xef\xbf\xbd\xef\xbf\xbd", 2},
      {"\xc2", "\xef\xbf\xbd", 1},
      {"\xc2\x41", "\xef\xbf\xbd\x41", 2},
      {"\xe0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"\xe0\xa0", "\xef\xbf\xbd", 1},
      {"\xe0\xa0\x41", "\xef\xbf\xbd\x41", 2},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"\xed\x9f\xbf", "\xed\x9f\xbf", 1},
      {"\xef\xbf\xbf", "\xef\xbf\xbf", 1},
      {"\xf0\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4},
      {"\xf0\x90\x80", "\xef\xbf\xbd", 1},
      {"\xf0\x90\x80\x41", "\xef\xbf\xbd\x41", 2},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", 1},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4},
      {"\xf5\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4},
      {"\xf8\x88\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 5},
      {"\xfe\xff", "\xef\xbf\xbd\xef\xbf\xbd", 2},
      {"\x61\xe2\x82\xac\x62", "\x61\xe2\x82\xac\x62", 3},
      {"\xe2\x82", "\xef\xbf\xbd", 1},
      {"\xe2\x82\xe2\x82\xac", "\xef\xbf\xbd\xe2\x82\xac", 2},
      {"\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"\xf1\x80\x80", "\xef\xbf\xbd", 1},
      {"\xc3\xa9\xff\xc3", "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd", 3},
      {std::string("a\0b", 3), std::string("a\0b", 3), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::lossy_utf8(c.in), c.want) << c.want;
    EXPECT_EQ(u::scalar_count(c.in), c.count) << c.want;
    // A row is valid exactly when repair changes nothing, so the table needs no separate column
    // for valid_utf8 and decode.
    const bool valid = c.in == c.want;
    EXPECT_EQ(u::valid_utf8(c.in), valid) << c.want;
    EXPECT_EQ(u::decode(c.in).has_value(), valid) << c.want;
    if (valid) { EXPECT_EQ(u::encode(*u::decode(c.in)), c.in); }
    // The same inside runs of ASCII long enough to be read a word at a time.
    const std::string run = "0123456789";
    // The input appears twice, once between runs and once at the very end, so each bad sequence is
    // checked both with ASCII after it and at the end of the text.
    EXPECT_EQ(u::lossy_utf8(run + c.in + run + c.in), run + c.want + run + c.want) << c.want;
    EXPECT_EQ(u::valid_utf8(run + c.in + run), valid) << c.want;
  }
}

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    std::string in;
    std::string trimmed;  // trim_white_space
    std::string stripped;  // strip_white_space: invalid bytes kept
    std::string end;       // strip_white_space_end
  };
  // trim_white_space repairs invalid bytes in what it keeps, as lossy_utf8 would.
  // strip_white_space and strip_white_space_end keep them byte for byte, and the last trims only
  // the end.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", "", ""},
      {"  a b  ", "a b", "a b", "  a b"},
      {"\n{\"k\":\"v\"}\r", "{\"k\":\"v\"}", "{\"k\":\"v\"}", "\n{\"k\":\"v\"}"},
      {"\u00a0\u3000x\u2028", "x", "x", "\u00a0\u3000x"},
      {" \u00a0 x y \u0085 ", "x y", "x y", " \u00a0 x y"},
      {" h\u00e9 ", "h\u00e9", "h\u00e9", " h\u00e9"},
      {" a\xff" "b ", "a\xef\xbf\xbd" "b", "a\xff" "b", " a\xff" "b"},
      {"\xff a ", "\xef\xbf\xbd a", "\xff a", "\xff a"},
      {"\x1f a \x1c", "\x1f a \x1c", "\x1f a \x1c", "\x1f a \x1c"},  // separators, no white space
      // Invalid bytes at the ends are no white space: a stray continuation byte after a space,
      // a truncated space (U+3000 is e3 80 80) and a lone lead byte stay where they are.
      {"\u3000\x80 ", "\xef\xbf\xbd", "\x80", "\u3000\x80"},
      {" x\xe3\x80", "x\xef\xbf\xbd", "x\xe3\x80", " x\xe3\x80"},
      {"\xe3 x \u3000", "\xef\xbf\xbd x", "\xe3 x", "\xe3 x"},
      {"\x80\x80\u2028", "\xef\xbf\xbd\xef\xbf\xbd", "\x80\x80", "\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::trim_white_space(c.in), c.trimmed) << c.in;
    EXPECT_EQ(u::strip_white_space(c.in), c.stripped) << c.in;
    EXPECT_EQ(u::strip_white_space_end(c.in), c.end) << c.in;
  }
}

TEST(Unicode, EncodeAndCut) {
  struct Case {
    char32_t c;
    std::string want;
  };
  // A surrogate and a value past the last scalar both encode as the three bytes lossy_utf8 puts
  // for a bad byte, so append_utf8 never writes ill-formed output.
  const Case cases[] = {
      {0, std::string(1, '\0')}, {0x7F, "\x7f"},          {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},       {0x800, "\xe0\xa0\x80"}, {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},  {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out;
    u::append_utf8(out, c.c);
    EXPECT_EQ(out, c.want) << std::hex << static_cast<unsigned>(c.c);
  }
  EXPECT_EQ(u::decode("h\xc3\xa9\xf0\x9f\x98\x80"), (std::u32string{U'h', U'é', 0x1F600}));
  EXPECT_EQ(u::cut_scalars("héllo", 0), "");
  // Two scalars of "héllo" are three bytes; asking for more scalars than there are returns the
  // text whole.
  EXPECT_EQ(u::cut_scalars("héllo", 2), "hé");
  EXPECT_EQ(u::cut_scalars("héllo", 9), "héllo");
  // A truncated sequence counts as one scalar, as in scalar_count, and is kept whole and
  // unrepaired.
  EXPECT_EQ(u::cut_scalars("\xe2\x82" "ab", 1), "\xe2\x82");
  EXPECT_EQ(u::cut_scalars("😀😀", 1), "😀");
}

// Columns are counted in characters, not bytes; a marked text counts as its unmarked form.
TEST(Unicode, Padded) {
  EXPECT_EQ(u::padded("h\u00e9", 4), "h\u00e9  ");
  EXPECT_EQ(u::padded("\u3000", 1), "\u3000");
  // A text already wider than the width comes back whole; padding never cuts.
  EXPECT_EQ(u::padded("wider", 3), "wider");
  EXPECT_EQ(u::padded("", 2), "  ");
  // With three arguments, the second gives the columns the text takes (2 for "ab", the escapes
  // counting none) and the third the goal: 5 − 2 = 3 spaces. A goal below the width adds nothing.
  EXPECT_EQ(u::padded("\x1b[1mab\x1b[0m", 2, 5), "\x1b[1mab\x1b[0m   ");
  EXPECT_EQ(u::padded("\x1b[1mab\x1b[0m", 2, 1), "\x1b[1mab\x1b[0m");
}

TEST(Unicode, FoldWhiteSpace) {
  // Each run of white space, "\r\n" included, becomes one space, and runs at the ends are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"a", "a"},
      {"  a  b  ", "a b"},
      {"one\ntwo\tthree\r\nfour", "one two three four"},
      {"a\u00a0\u2003b\u3000c", "a b c"},  // no-break, em and ideographic spaces
      {"a\x1b[31mb", "a\x1b[31mb"},         // controls that are not white space stay
      {"a \xff b", "a \xff b"},             // invalid bytes kept as they are
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(u::fold_white_space(in), want) << in;
}

}  // namespace
