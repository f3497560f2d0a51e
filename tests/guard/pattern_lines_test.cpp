#include "app/guard/pattern_lines.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/guard/ascii.hpp"
#include "app/guard/record_shapes.hpp"
#include "app/guard/recognizer.hpp"
#include "app/guard/secrets.hpp"

namespace pattern_lines_test {
namespace {

using lorimet::guard::pattern_lines::reach;
using lorimet::guard::recognizer::Prefilter;
using lorimet::guard::recognizer::Span;
using lorimet::guard::secrets::Road;

// What the reader tells of a pattern: how much of it stands on one line, and what its matches
// hold.
TEST(PatternLines, ReadsTheLeadingPartThatStandsOnOneLine) {
  struct Case {
    std::string pattern;
    std::size_t head;  // SIZE_MAX: the whole pattern
    std::vector<std::string> needles;
  };
  const std::vector<Case> cases = {
      {"password=[a-z]+", SIZE_MAX, {"password="}},
      // The character before a name may be the line feed that ends the line before.
      {"(?:^|[^A-Za-z])[Kk][Ee][Yy]:", SIZE_MAX, {"key:"}},
      // A quoted value may run on over lines: only what comes before it stands on one.
      {"key=\"[^\"]*\"", 5, {"key=\""}},
      // A negated class takes the line feed too.
      {"token[\\t ]+[^\\t ]+", 11, {"token\t", "token "}},
      {"token\\s+\\S+", 5, {"token"}},
      {"a\\nb", 1, {}},
      {"(?s:.*)token", 0, {}},
      {"[Pp]ass(?:word|wd)[\\t ]*=", SIZE_MAX, {"password", "passwd"}},
      // Case-blind letters are looked for as ASCII ones (a text with the Kelvin sign or the long s
      // is searched whole).
      {"(?i:token)", SIZE_MAX, {"token"}},
      {"(?i:sk)", SIZE_MAX, {"sk"}},
      // An alternation at the top of the pattern has no leading part.
      {"a\\nb|c", 0, {}},
      {"x(?:y|\\n)z", 1, {}},
      {"(?:ab\\n?)+", 0, {}},
      {"[^a]+", 0, {}},
      {"[^a]", SIZE_MAX, {}},
      {"jdbc:[a-z]+/([^@\\n]+)@", SIZE_MAX, {"jdbc:"}},
      // What the reader does not take tells nothing.
      {"\\pL+token", 0, {}},
      {"[[:alpha:]]+", 0, {}},
      {"(unclosed", 0, {}},
  };
  for (const Case& c : cases) {
    const auto r = reach(c.pattern);
    EXPECT_EQ(r.head, c.head == SIZE_MAX ? c.pattern.size() : c.head) << c.pattern;
    if (!c.needles.empty()) {
      EXPECT_EQ(r.needles, c.needles) << c.pattern;
    } else {
      // Nothing, or only single characters, which tell nothing of where a match stands.
      for (const std::string& n : r.needles) EXPECT_LT(n.size(), 2u) << c.pattern << ": " << n;
    }
  }
}

// The bytes every match holds one of: punctuation and digits only (a letter's case, and what a
// case-blind letter takes beyond ASCII, never matter), the rarer where there is a choice, none
// where a match may hold none of a few, or only blanks and line feeds.
TEST(PatternLines, ReadsTheBytesEveryMatchHoldsOneOf) {
  struct Case {
    std::string pattern;
    std::string bytes, head_bytes;  // empty: nothing known
  };
  const std::vector<Case> cases = {
      {"password=[a-z]+", "=", "="},
      {"[Kk][Ee][Yy][\\t ]*(?:=|:|=>)", ":=", ":="},
      // Blanks may take a line feed: the head stops before them.
      {"(?i:token)\\s*=", "=", ""},
      // A quoted value may run on over lines: the head stops before it, the whole holds both.
      {"key:\"[^\"]*\"", ":", ":"},
      {"[0-9]{3}-[0-9]{4}", "-", "-"},
      {"\\w+@[a-z]+\\.com", "@", "@"},
      {"[^=]+=", "=", ""},
      {"x(?:=|%3[Dd])", "%=", "%="},
      {"x(?:=|\\.[a-z])", ".=", ".="},
      // A part that may match nothing, or letters alone, holds none.
      {"a(?:=|)b", "", ""},
      {"a|b=", "", ""},
      {"=?token", "", ""},
      {"(?:=){0,2}token", "", ""},
      {"token\\s+\\S+", "", ""},
      {"[Pp]ass", "", ""},
      // The head stops before the line feed: it holds none.
      {"token\\n=x", "=", ""},
      // What the reader does not take tells nothing.
      {"\\pL+=", "", ""},
  };
  for (const Case& c : cases) {
    const auto r = reach(c.pattern);
    auto shown = [](const lorimet::guard::pattern_lines::Bytes& bytes) {
      std::string out;
      for (int b = 0; b < 128; ++b)
        if (bytes.test(static_cast<std::size_t>(b))) out += static_cast<char>(b);
      return out;
    };
    EXPECT_EQ(shown(r.bytes), c.bytes) << c.pattern;
    EXPECT_EQ(shown(r.head_bytes), c.head_bytes) << c.pattern;
  }
}

const lorimet::guard::secrets::Rules& rules() {
  static const lorimet::guard::secrets::Loaded loaded = lorimet::guard::secrets::load();
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  return *loaded;
}

// The spans found with `p`, or without a pass (every pattern tried where its needles stand).
std::vector<std::tuple<std::size_t, std::size_t, int, int>> found(std::string_view text, Road road, const Prefilter* p) {
  const auto spans = lorimet::guard::recognizer::spans(rules(), text, road, p);
  EXPECT_TRUE(spans) << text;
  std::vector<std::tuple<std::size_t, std::size_t, int, int>> out;
  if (spans)
    for (const Span& s : *spans) out.emplace_back(s.start, s.end, s.rule, static_cast<int>(s.cls));
  std::sort(out.begin(), out.end());
  return out;
}

// Searching by lines, and leaving out the patterns (and the lines) that lack every byte their
// matches hold one of, finds what a search of the whole text by every pattern finds, on both
// roads, in texts where credentials stand on a line of their own, run over several lines (quoted
// values, a .netrc entry, a key block) or sit between lines that hold the words patterns look for
// and none of their matches, and in the memory values that hold none.
TEST(PatternLines, SearchingByLinesFindsWhatTheWholeTextHolds) {
  const auto by_lines = Prefilter::build(rules(), 0);
  const auto whole = Prefilter::build(rules(), SIZE_MAX);
  ASSERT_TRUE(by_lines && whole);
  const std::string secret = "Xk9fQ2mZ7pLw4RtB";
  std::vector<std::string> texts = {
      "password=" + secret,
      "export DB_PASSWORD=\"" + secret + "\"\nnext line",
      "config:\n  password: \"" + secret + "\n  continues here\"\n",
      "token = '" + secret + "\nwhich runs on'\nafter",
      "\"api_key\": \"" + secret + "\",\n\"name\": \"x\"",
      "machine example.com\nlogin bob\npassword " + secret + "\n",
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC" + secret + "\n-----END PRIVATE KEY-----\n",
      "variable \"db_pass\" {\n  default = \"" + secret + "\"\n}\n",
      "<name>fs.s3a.secret.key</name>\n  <value>" + secret + "</value>",
      "- name: DB_PASSWORD\n  value: " + secret,
      "curl -u bob:" + secret + " https://x.example\nmysql -u root -p" + secret,
      "echo " + secret + " | docker login --password-stdin -u bob",
      "postgres://app:" + secret + "@db.internal:5432/shop",
      "Authorization: Bearer " + secret + secret,
      "requirepass " + secret,
      "db.internal:5432:shop:app:" + secret,
      // Patterns that hold nothing to make windows of but a character few lines hold (`@`) or
      // nothing at all, which one pass over the whole text tells apart: a login joined to its
      // password before a host, a bot's token, a directive set.
      "jdbc:oracle:thin:scott/" + secret + "@db.internal:1521:ORCL",
      "sqlplus scott/" + secret + "@orcl",
      "bot token MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.ZnCjm1XVW7vRze4b7Cq4se7kKWs in the logs",
      "redis-cli CONFIG SET requirepass " + secret,
      "expect \"Password:\"\nsend \"" + secret + "\\r\"",
      "the password is kept in the vault; the token rotates daily\nkey management lives in ops\n",
      "password=\nnext line holds " + secret,
      "'password'\n: '" + secret + "'",
      "a 'quote opened\npassword: \"" + secret + "\" and closed' later",
      "the password and the api key\nAPI_KEY=" + secret + "\nthe token\ntoken: " + secret,
      // Case-blind patterns take the long s and the Kelvin sign for s and k.
      "Cookie: \xC5\xBF" "e\xC5\xBF\xC5\xBF" "ion=k3j9x2m5q8w4e7r1t6y0u3i5",
      "SET PA\xC5\xBF\xC5\xBFWORD FOR 'app'@'%' = '" + secret + "'",
  };
  {
    std::ifstream in(std::string(LORIMET_SOURCE_DIR) + "/tests/guard/data/harmless_memory.txt");
    ASSERT_TRUE(in);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.front() == '#') continue;
      for (std::size_t at = line.find("\\n"); at != std::string::npos; at = line.find("\\n", at + 1)) line.replace(at, 2, "\n");
      texts.push_back(line);
    }
  }
  // A pattern that begins with one character and a credential's name is tried only where a run
  // of a name's characters that holds a name begins: names inside longer names, after each
  // character a name may follow or not, at the text's start, two on a line (the second right
  // after the first match), in each way a value is given.
  for (const std::string name : {"password", "DB_PASSWORD", "x.api_key", "myToken", "secret-2", "dbPass", "--password", "app.pwd"})
    for (const std::string before : {"", " ", "\t", "(", "{", "[", ",", ";", "`", "\"", "'", "=", "/", "x", ".", "-", ":", "*",
                                     "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xFF", "\xA9"})
      for (const std::string given : {"=", ": ", " = ", "\": \"", " ", "\"=\""})
        texts.push_back(before + name + given + secret + " " + name + "=" + secret + before + name + ": " + secret);
  // Each also between lines that hold what the patterns look for, and in one long text.
  const std::string filler = "the auth token and the api key are read from the vault; see config.yaml\n"
                             "a 'password' field, \"secret\" values and key: names\n\n";
  std::string all;
  const std::size_t n = texts.size();
  for (std::size_t i = 0; i < n; ++i) {
    texts.push_back(filler + texts[i] + "\n" + filler);
    all += texts[i] + "\n" + filler;
  }
  texts.push_back(all);
  for (const std::string& text : texts)
    for (const Road road : {Road::Write, Road::Record}) {
      const auto searched_whole = found(text, road, whole.get());
      EXPECT_EQ(found(text, road, by_lines.get()), searched_whole) << text;
      // (Without the pass, a shape's needles are not looked for beyond ASCII.)
      if (text.find("\xC5\xBF") == std::string::npos && text.find("\xE2\x84\xAA") == std::string::npos) {
        EXPECT_EQ(found(text, road, nullptr), searched_whole) << text;
      }
    }
  // The pass over a text finds what case-blind patterns need where a text spells their k or s
  // beyond ASCII.
  for (const std::string text : {"Cookie: \xC5\xBF" "e\xC5\xBF\xC5\xBF" "ion=k3j9x2m5q8w4e7r1t6y0u3i5",
                                 "Cookie: \xC5\xBF" "id=k3j9x2m5q8w4e7r1t6y0u3i5"})
    EXPECT_FALSE(found(text, Road::Record, by_lines.get()).empty()) << text;
}

// What a shape that begins with a credential's name has before the name takes one character
// that is no name's (a byte, or a character beyond ASCII, whose bytes are all beyond it), or
// nothing at the text's start alone: a search of such a shape tries only the places one
// character before a run of a name's characters (where the name begins). Checked for every byte
// and every pair of bytes.
TEST(PatternLines, WhatStandsBeforeANameTakesOneCharacterThatIsNoNames) {
  const lorimet::guard::record_shapes::Shapes shapes = lorimet::guard::record_shapes::compile();
  std::vector<std::string> leads;
  for (const auto& shape : shapes)
    if (shape->lead() && shape->lead()->name_at > 0) leads.push_back(shape->searched_text().substr(0, shape->lead()->name_at));
  std::sort(leads.begin(), leads.end());
  leads.erase(std::unique(leads.begin(), leads.end()), leads.end());
  ASSERT_GE(leads.size(), 4u);  // the forms a name is given in: unquoted, quoted, after a blank or a bracket
  for (const std::string& lead : leads) {
    const re2::RE2 re("(?:" + lead + ")", re2::RE2::Quiet);
    ASSERT_TRUE(re.ok()) << lead;
    for (int a = 0; a < 256; ++a) {
      const std::string one(1, static_cast<char>(a));
      if (re2::RE2::FullMatch(one, re)) {
        EXPECT_FALSE(lorimet::guard::ascii::is_name_char(one[0])) << lead << " takes " << a;
      }
      for (int b = 0; b < 256; ++b) {
        if (a < 0x80 || b < 0x80) {
          EXPECT_FALSE(re2::RE2::FullMatch(one + static_cast<char>(b), re)) << lead;
        }
      }
    }
    // Nothing, only where the text begins.
    const re2::StringPiece text("ab");
    EXPECT_FALSE(re.Match(text, 1, 1, re2::RE2::ANCHOR_BOTH, nullptr, 0)) << lead;
  }
}

}  // namespace
}  // namespace pattern_lines_test
