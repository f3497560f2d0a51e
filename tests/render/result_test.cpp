// Result rendering: which renderer a command gets, and each renderer's exact lines.
#include "app/render/result.hpp"

#include <gtest/gtest.h>

#include "tests/common/sgr.hpp"

#include <string>
#include <vector>

// g++ 12 at -O3 takes the destruction of a table of cases holding strings for a read of
// uninitialised memory (-Wmaybe-uninitialized): a false positive of that release.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace lorimet::render {
namespace {

using Lines = std::vector<std::string>;

// Standard output redirected: no width, not a terminal.
style::Style redirected(bool color = false) {
  // Width stays at its default and terminal stays false. Only colour and unicode are set, which is
  // what the renderers treat as redirected output.
  style::Style s;
  s.color = color;
  s.unicode = true;
  return s;
}

// A terminal of `width` columns.
style::Style terminal(std::size_t width, bool unicode = true, bool color = false) {
  // Everything a terminal renderer reads: a column width, glyph choice, colour and the terminal
  // flag.
  style::Style s;
  s.width = width;
  s.unicode = unicode;
  s.color = color;
  s.terminal = true;
  return s;
}

using namespace lorimet_test::sgr;

// A line counts as coloured if it contains any escape byte; the forced-colour test uses this to
// see which renderers colour their output.
bool coloured(const Lines& lines) {
  for (const auto& l : lines)
    if (l.find('\x1b') != std::string::npos) return true;
  return false;
}

// Builds the JSON an ls outcome carries: op, branch, prefix and a keys array of key/value objects.
// The defaults branch "dev" and prefix "" suit most listing tests.
Value keys_json(std::vector<std::pair<std::string, std::string>> kv, Value branch = "dev",
                Value prefix = "") {
  Value keys = Value::array();
  for (auto& [k, v] : kv) keys.push_back(Value{{"key", k}, {"value", v}});
  return Value{{"op", "ls"}, {"branch", branch}, {"prefix", prefix}, {"keys", keys}};
}

// Each pair is stored twice, as a tab-joined text line and in the JSON. Redirected output (which
// returns the lines) and terminal listing (which reads the JSON) can then be checked from one
// input.
Outcome ls_outcome(std::vector<std::pair<std::string, std::string>> kv) {
  Outcome o;
  for (auto& [k, v] : kv) o.lines.push_back(k + "\t" + v);
  o.json = keys_json(std::move(kv));
  return o;
}

const Command kLs{"ls"};

// On an 80-column terminal, ls and at draw the listing from the JSON ("k  v"). A set second flag
// on ls, or a set fourth flag on at, returns the outcome's own lines instead. log returns the
// lines unless its third flag asks for the graph drawing, which draws each commit with its seq.
// branches finds no branches key and gives nothing, and diff without a/b names both sides "?".
TEST(RenderLines, ChoosesByCommand) {
  Outcome o;
  o.lines = {"first line", "second"};
  o.json = Value{{"op", "x"},
                 {"keys", Value::array({Value{{"key", "k"}, {"value", "v"}}})},
                 {"stats", Value::object()},
                 {"graph", Value{{"commits", Value::array({Value{{"commit", "c"}}})}}}};
  const style::Style st = terminal(80);
  struct Case {
    Command command;
    Lines want;
  };
  const Case cases[] = {
      {{"ls"}, {"k  v"}},
      {{"ls", true}, {"first line", "second"}},
      {{"at"}, {"k  v"}},
      {{"at", false, false, true}, {"first line", "second"}},
      {{"log"}, {"first line", "second"}},
      {{"log", false, true}, {"● c  seq 0"}},
      {{"fork"}, {"first line", "second"}},
      {{"get"}, {"first line", "second"}},
      {{"branches"}, {}},
      {{"diff"}, {"no differences between ? and ?"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines(c.command, o, st), c.want) << c.command.name;
  EXPECT_EQ(lines({"stats"}, o, st).front(), "all projects");
  // The JSON has no facts key, so facts gives only its one-line empty message.
  EXPECT_EQ(lines({"facts"}, o, st).size(), 1u);
  // The drawing gets a null when "graph" is missing.
  o.json.erase("graph");
  // With "graph" erased the drawing receives a null and yields no lines, not an error.
  EXPECT_EQ(lines({"log", false, true}, o, st), Lines{});
}

// When redirected, ls and at return the outcome's lines byte for byte for every mix of full and
// forced colour. Tabs, escape bytes and line breaks are left untouched.
TEST(RenderLines, RedirectedListingIsTheOutcomesLinesByteForByte) {
  Outcome o = ls_outcome({{"k", "a\tb"}, {"esc", "x\x1b[31my"}});
  o.lines.push_back("line\nbreak");
  for (bool full : {false, true})
    for (bool color : {false, true}) {
      EXPECT_EQ(lines({"ls", full}, o, redirected(color)), o.lines);
      EXPECT_EQ(lines({"at", full}, o, redirected(color)), o.lines);
    }
}

// Colour forced without a terminal: fork colours its first word with the accent role and discard
// with the warn role. The renderers that read JSON all colour their output, but an ls listing
// stays plain because redirected listing returns the raw lines.
TEST(RenderLines, ForcedColourWithoutATerminal) {
  const style::Style st = redirected(true);
  Outcome fork;
  fork.lines = {"forked x from main", "second line"};
  EXPECT_EQ(lines({"fork"}, fork, st), (Lines{accent("forked") + " x from main", "second line"}));
  EXPECT_EQ(lines({"discard"}, fork, st), (Lines{warn("forked") + " x from main", "second line"}));

  Outcome rich;
  rich.json = Value{{"branches", Value::array({Value{{"name", "main"}, {"is_default", true}}})},
                    {"facts", Value::array({Value{{"key", "k"}, {"fact", "fresh"}}})},
                    {"changes", Value::array({Value{{"key", "k"}, {"kind", "added"}}})}};
  for (const char* name : {"branches", "facts", "stats", "diff"})
    EXPECT_TRUE(coloured(lines({name}, rich, st))) << name;
  EXPECT_FALSE(coloured(lines(kLs, ls_outcome({{"k", "v"}}), st)));
}

// Only the first word of the first line is wrapped, and only when colour is on; a terminal with
// colour off leaves the lines unchanged. A leading blank makes the first word empty, so an empty
// coloured span comes before it, and an empty input stays empty.
TEST(RenderLead, FirstWordOfTheFirstLine) {
  const Lines in{"merged x into main", "a b"};
  EXPECT_EQ(lead(in, redirected(), Role::Accent), in);
  EXPECT_EQ(lead(in, terminal(80), Role::Warn), in);
  EXPECT_EQ(lead(in, redirected(true), Role::Strong),
            (Lines{strong("merged") + " x into main", "a b"}));
  // Only U+0020 counts as the blank; a line without one stays as it is.
  EXPECT_EQ(lead({"a\tb c"}, redirected(true), Role::Dim), Lines{dim("a\tb") + " c"});
  EXPECT_EQ(lead({"word"}, redirected(true), Role::Dim), Lines{"word"});
  EXPECT_EQ(lead({" lead"}, redirected(true), Role::Dim), Lines{dim("") + " lead"});
  EXPECT_EQ(lead({}, redirected(true), Role::Dim), Lines{});
}

// At 80 columns the key column is 10 wide plus two blanks, leaving 68 for the value. The
// 68-character value fits, and the 69-character one becomes 67 characters plus "…". Without
// unicode the marker is "...", so 65 characters are kept. At 20 columns 20 − 12 = 8 falls below
// the floor of 16, so each value keeps 15 characters plus "…". The note counts cut values,
// singular or plural, and full returns the lines uncut.
TEST(RenderListing, ValuesCutToTheTerminal) {
  const std::string key(10, 'k');
  const std::string v68(68, 'a'), v69(69, 'b');
  const Outcome o = ls_outcome({{key, v68}, {"k", v69}});
  EXPECT_EQ(listing(o, false, terminal(80)),
            (Lines{key + "  " + v68, "k" + std::string(9, ' ') + "  " + std::string(67, 'b') + "…",
                   "1 value cut to fit the terminal; --full shows them whole"}));
  EXPECT_EQ(listing(o, false, terminal(80, false)),
            (Lines{key + "  " + v68,
                   "k" + std::string(9, ' ') + "  " + std::string(65, 'b') + "...",
                   "1 value cut to fit the terminal; --full shows them whole"}));
  // With colour on, keys use the primary role, with padding outside the escape, while the ellipsis
  // and the note are dimmed and the value text stays plain.
  EXPECT_EQ(listing(o, false, terminal(80, true, true)),
            (Lines{primary(key) + "  " + v68,
                   primary("k") + std::string(9, ' ') + "  " + std::string(67, 'b') + dim("…"),
                   dim("1 value cut to fit the terminal; --full shows them whole")}));
  // A narrow terminal still leaves 16 characters for values.
  EXPECT_EQ(listing(o, false, terminal(20)),
            (Lines{key + "  " + std::string(15, 'a') + "…",
                   "k" + std::string(9, ' ') + "  " + std::string(15, 'b') + "…",
                   "2 values cut to fit the terminal; --full shows them whole"}));
  EXPECT_EQ(listing(o, false, terminal(3)).front(), key + "  " + std::string(15, 'a') + "…");
  EXPECT_EQ(listing(o, true, terminal(80)), o.lines);
}

// A non-empty prefix is named in backticks. A branch that is null or not text falls back to
// "main", and a prefix that is not text counts as none. full does not change the message, the
// outcome's lines are ignored, and colour dims the whole line.
TEST(RenderListing, NoKeys) {
  struct Case {
    Value branch, prefix;
    std::string want;
  };
  const Case cases[] = {
      {"dev", "web:", "no keys starting with `web:` on dev"},
      {"dev", "", "no keys on dev"},
      {nullptr, nullptr, "no keys on main"},
      {7, 7, "no keys on main"},
  };
  for (const Case& c : cases)
    for (bool full : {false, true}) {
      Outcome o;
      o.lines = {"ignored"};
      o.json = keys_json({}, c.branch, c.prefix);
      EXPECT_EQ(listing(o, full, terminal(80)), Lines{c.want});
      EXPECT_EQ(listing(o, full, terminal(80, true, true)), Lines{dim(c.want)});
    }
  Outcome not_object;
  not_object.json = "text";
  EXPECT_EQ(listing(not_object, false, terminal(80)), Lines{"no keys on main"});
}

// Values are folded: any run of whitespace (newline, tabs) becomes one blank and the ends are
// trimmed, so "one\ntwo\t\tthree  " shows as "one two three". Keys are padded by characters, not
// bytes: the widest key, "abcd", sets the column at 4, so "é" gets 3 blanks and "日本語" gets 1, each
// plus the two-blank gap. An empty value keeps the gap as trailing blanks.
TEST(RenderListing, FoldedValuesAndKeysAlignedByCharacters) {
  const Outcome o = ls_outcome({{"é", "one\ntwo\t\tthree  "}, {"日本語", " x "}, {"abcd", ""}});
  EXPECT_EQ(listing(o, false, terminal(80)), (Lines{
                                                 "é     one two three",
                                                 "日本語   x",
                                                 "abcd  ",
                                             }));
  // Keys and values that are not texts count as empty.
  Outcome odd;
  // The number key, the array value and the bare element 3 all render as empty cells. The key
  // column is 2 wide, from "ab", so the empty rows are four blanks.
  odd.json = Value::parse(R"({"keys":[{"key":5,"value":[1]},3,{"key":"ab","value":"v"}]})");
  EXPECT_EQ(listing(odd, false, terminal(80)), (Lines{"    ", "    ", "ab  v"}));
}

TEST(RenderListing, TextFromTheStoreIsMadeSafe) {
  const Outcome o = ls_outcome({{"k\x1b[2J", "v\x1b]0;title\x07"}});
  EXPECT_EQ(listing(o, false, terminal(80)),
            Lines{"k\\u{1b}[2J  v\\u{1b}]0;title\\u{7}"});
  // The cut counts the characters of the escaped text.
  const Outcome long_one = ls_outcome({{"k", std::string(20, '\x01')}});
  const Lines cut = listing(long_one, false, terminal(20));
  EXPECT_EQ(cut.front(), "k  \\u{1}\\u{1}\\u{1}\\…");
  // The copied lines keep their line breaks but lose their escapes.
  Outcome copy;
  copy.lines = {"a\nb\x1b[0m"};
  // On a terminal a copied line keeps its real newline but has its escape byte written out;
  // redirected, the same line is returned unchanged.
  EXPECT_EQ(lines({"get"}, copy, terminal(80)), Lines{"a\nb\\u{1b}[0m"});
  EXPECT_EQ(lines({"get"}, copy, redirected()), copy.lines);
}

// The key column is padded to the widest key ("web:port", 8). The fact cell is padded to 5, so
// "odd" gets two extra blanks while longer marks simply push the value along. A null fact reads
// "unverified". Non-text stale sources are skipped, a string in place of the array adds nothing,
// and an empty array still gives "changed: ". With colour, fresh uses accent, stale uses warn and
// other marks are dimmed; the changed suffix is warned together with its leading blanks.
TEST(RenderFacts, Lines) {
  const Value v = Value::parse(R"({"facts":[
      {"key":"web:port","fact":"fresh","value":"8080"},
      {"key":"db","fact":"stale","value":"pg","stale_sources":["a.rs",3,"b.rs"]},
      {"key":"x","fact":"odd","value":"v"},
      {"key":"y","fact":null,"value":"w","stale_sources":"a.rs"},
      {"key":"z","fact":"long-mark","value":"u","stale_sources":[]}
  ]})");
  EXPECT_EQ(facts(v, terminal(80)), (Lines{
                                        "web:port  fresh  8080",
                                        "db        stale  pg  changed: a.rs, b.rs",
                                        "x         odd    v",
                                        "y         unverified  w",
                                        "z         long-mark  u  changed: ",
                                    }));
  EXPECT_EQ(facts(v, redirected(true)),
            (Lines{
                primary("web:port") + "  " + accent("fresh") + "  8080",
                primary("db") + std::string(6, ' ') + "  " + warn("stale") + "  pg" +
                    warn("  changed: a.rs, b.rs"),
                primary("x") + std::string(7, ' ') + "  " + dim("odd") + "  v",
                primary("y") + std::string(7, ' ') + "  " + dim("unverified") + "  w",
                primary("z") + std::string(7, ' ') + "  " + dim("long-mark") + "  u" +
                    warn("  changed: "),
            }));
}

TEST(RenderFacts, ValuesFoldedAndCutWithoutMarker) {
  // The value is not cut to the 20-column terminal and gets no marker. Folding keeps only the text
  // before its line break, so "rest" is dropped while all 79 characters and "é" stay.
  const std::string long_value = std::string(79, 'a') + "é\nrest";
  const Value v{{"facts", Value::array({Value{{"key", "k"}, {"fact", "fresh"}, {"value", long_value}}})}};
  EXPECT_EQ(facts(v, terminal(20)), Lines{"k  fresh  " + std::string(79, 'a') + "é"});
}

// With no facts the prefix is quoted in backticks. A null value gives an empty prefix, hence the
// empty backticks, and colour dims the line.
TEST(RenderFacts, NoFacts) {
  EXPECT_EQ(facts(Value{{"facts", Value::array()}, {"prefix", "web:"}}, redirected()),
            Lines{"no facts under `web:`; record one with `lorimet put <key> <value> --source <file>`"});
  EXPECT_EQ(facts(nullptr, redirected(true)),
            Lines{dim("no facts under ``; record one with `lorimet put <key> <value> --source <file>`")});
}

// The six counter lines of a client that has counted nothing.
const Lines kZeroCounters{
    "  briefings  0 served, 0 bytes (about 0 tokens), against 0 bytes of memory",
    "  lessons    0 recorded, 0 served in briefings",
    "  facts      0 fresh, 0 stale, 0 unverified when served",
    "  tasks      0 claimed, 0 claims refused because another had it",
    "  handoffs   0 picked up from another session through a briefing",
    "  finds      0",
};
// Closing note of every stats rendering, after a blank line.
const char* const kTokenNote = "tokens are an estimate: bytes divided by 4, rounded up";

// A stats value with no total, or one that is not an object at all, renders the heading, all-zero
// counters and the token note.
TEST(RenderStats, WithoutStats) {
  Lines want{"all projects"};
  want.insert(want.end(), kZeroCounters.begin(), kZeroCounters.end());
  want.insert(want.end(), {"", kTokenNote});
  Outcome o;
  o.json = Value{{"op", "stats"}};
  EXPECT_EQ(lines({"stats"}, o, redirected()), want);
  EXPECT_EQ(stats(Value::parse("[1]"), redirected()), want);
}

// What an open set aside of the log follows the counts, one warning line each, in the order
// given; a text that is not one is passed over, and a terminal is shown its escapes.
TEST(RenderStats, WhatWasCutOffTheLog) {
  Outcome o;
  o.json = Value::parse(R"({"op":"stats","set_aside":[
    {"copy":"/d/lorimet.wal.cut-16","text":"3 records (90 bytes) cut off the log at offset 16 were set aside"},
    {"text":7},
    {"text":"an incomplete \u001b[2Jfinal record"}]})");
  // The set-aside lines come after the token note: the third-from-last line is the note, then the
  // first entry's text, then the third entry's, since the entry whose text is 7 is skipped.
  const Lines got = lines({"stats"}, o, redirected());
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "3 records (90 bytes) cut off the log at offset 16 were set aside");
  EXPECT_EQ(lines({"stats"}, o, terminal(80)).back(), "an incomplete \\u{1b}[2Jfinal record");
  EXPECT_EQ(got[got.size() - 3], kTokenNote);
  const Lines coloured = lines({"stats"}, o, redirected(true));
  EXPECT_EQ(coloured[coloured.size() - 2], warn(got[got.size() - 2]));
}

// Briefing bytes at the largest 64-bit value still give (2^64 − 1) / 4 rounded up,
// 4611686018427387904 tokens, without overflow. The negative finds count shows as 0. A project
// whose value is not an object ("skipped") is left out. Inside "shop", a client whose counts are
// not an object ("someone": 4) still gets a block of zeros under its name as written, while a
// known id is headed by its display name.
TEST(RenderStats, TotalAndProjects) {
  const Value v = Value::parse(R"({
    "total": {"briefings":3,"briefing_bytes":18446744073709551615,"memory_bytes":9,
              "lessons_recorded":1,"lessons_served":2,"facts_fresh":3,"facts_stale":4,
              "facts_unverified":5,"claims":6,"claim_conflicts":7,"handoffs_picked_up":8,
              "finds":-1},
    "projects": {
      "shop": {"claude-code": {"briefing_bytes": 5}, "someone": 4},
      "skipped": 3
    }
  })");
  const Lines got = stats(v, redirected());
  Lines want{
      "all projects",
      "  briefings  3 served, 18446744073709551615 bytes (about 4611686018427387904 tokens), "
      "against 9 bytes of memory",
      "  lessons    1 recorded, 2 served in briefings",
      "  facts      3 fresh, 4 stale, 5 unverified when served",
      "  tasks      6 claimed, 7 claims refused because another had it",
      "  handoffs   8 picked up from another session through a briefing",
      "  finds      0",
      "",
      "shop  Claude Code",
      "  briefings  0 served, 5 bytes (about 2 tokens), against 0 bytes of memory",
  };
  // The known client's block starts with its own briefings line, so only the zero counters after
  // the first are appended.
  want.insert(want.end(), kZeroCounters.begin() + 1, kZeroCounters.end());
  want.push_back("");
  want.push_back("shop  someone");
  want.insert(want.end(), kZeroCounters.begin(), kZeroCounters.end());
  want.insert(want.end(), {"", kTokenNote});
  EXPECT_EQ(got, want);
  // Index 8 is the first client heading: the all-projects heading at 0, six counters at 1 to 6,
  // and the blank line at 7. Headings are strong, the client name dim, counters plain, and the
  // closing note dim.
  const Lines c = stats(v, redirected(true));
  EXPECT_EQ(c[0], strong("all projects"));
  EXPECT_EQ(c[8], strong("shop") + "  " + dim("Claude Code"));
  EXPECT_EQ(c[1], got[1]);  // counter lines carry no colour
  EXPECT_EQ(c.back(), dim(want.back()));
}

TEST(RenderStats, TokensRoundUp) {
  // Tokens are bytes divided by 4, rounded up: 5 bytes gives 2 and 4 gives 1, while 0 stays 0.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}};
  for (auto [bytes, tokens] : cases) {
    const Value v{{"total", Value{{"briefing_bytes", bytes}}}};
    EXPECT_NE(stats(v, redirected())[1].find("(about " + std::to_string(tokens) + " tokens)"),
              std::string::npos)
        << bytes;
  }
}

// Heads are cut to 12 characters, and names are padded to the widest name ("main", 4). A missing
// head leaves an empty cell, so "b" is followed by seven blanks. Counts take the singular for one
// ("1 key"). The relation reads "same as main" when ahead and behind are both 0. A null
// forked_at_seq or written_by leaves its cell out, and a writer's id is shown by its display name.
TEST(RenderBranches, Cells) {
  const std::string head(64, 'f');
  const Value v = Value::parse(R"({"branches":[
    {"name":"main","head":"0a1b2c3d4e5f6a7b8c9d","seq":2,"key_count":2,"ahead":0,"behind":0,
     "forked_at_seq":null,"is_default":true,"written_by":null},
    {"name":"x","head":")" + head + R"(","seq":3,"key_count":1,"ahead":2,"behind":1,
     "forked_at_seq":1,"is_default":false,"written_by":"claude-code"},
    {"name":"ab","head":"abc","seq":0,"key_count":0,"ahead":3,"behind":0,"forked_at_seq":0},
    {"name":"b","ahead":0,"behind":4},
    {"name":"c"}
  ]})");
  EXPECT_EQ(branches(v, terminal(80)),
            (Lines{
                "main  0a1b2c3d4e5f  seq 2  2 keys  [default]",
                "x     ffffffffffff  seq 3  1 key  2 ahead, 1 behind main  forked at seq 1  "
                "last written by Claude Code",
                "ab    abc  seq 0  0 keys  3 ahead of main  forked at seq 0",
                "b       seq 0  0 keys  4 behind main",
                "c       seq 0  0 keys  same as main",
            }));
  // With colour the name is strong and its padding sits outside the escape. Being both ahead and
  // behind takes the warn role, while head, seq, fork point and writer are dimmed.
  EXPECT_EQ(branches(v, redirected(true))[1],
            strong("x") + "   " + "  " + dim("ffffffffffff") + "  " + dim("seq 3") + "  1 key  " +
                warn("2 ahead, 1 behind main") + "  " + dim("forked at seq 1") + "  " +
                dim("last written by Claude Code"));
  EXPECT_EQ(branches(v, redirected(true))[0],
            strong("main") + "  " + dim("0a1b2c3d4e5f") + "  " + dim("seq 2") + "  2 keys  " +
                "\x1b[38;2;242;246;249;48;2;33;41;92m default \x1b[0m");
  // Being only ahead takes the accent role, and "same as main" is dimmed.
  EXPECT_EQ(branches(v, redirected(true))[2].find(accent("3 ahead of main")) != std::string::npos,
            true);
  EXPECT_EQ(branches(v, redirected(true))[4].find(dim("same as main")) != std::string::npos, true);
}

// The default is the element whose is_default is the boolean true, and the relations name that
// branch. A text "yes" does not count, so without a real default they name "main". Unlike the
// listing, names are padded by bytes: "é" is 2 bytes, so against "trunk" (5) it gets 3 blanks.
TEST(RenderBranches, DefaultNameAndByteWidths) {
  // The default branch names the relations; without one they name "main". Names are padded
  // by bytes: "é" is two.
  const Value with_default = Value::parse(R"({"branches":[
    {"name":"é","behind":1},{"name":"trunk","is_default":true,"forked_at_seq":2}]})");
  EXPECT_EQ(branches(with_default, redirected()), (Lines{
                                                      "é       seq 0  0 keys  1 behind trunk",
                                                      "trunk    seq 0  0 keys  [default]",
                                                  }));
  const Value without = Value::parse(R"({"branches":[{"name":"é"},{"name":"dev","is_default":"yes"}]})");
  EXPECT_EQ(branches(without, redirected()), (Lines{
                                                 "é     seq 0  0 keys  same as main",
                                                 "dev    seq 0  0 keys  same as main",
                                             }));
  // A default element whose name is no text: relations name "main".
  const Value unnamed = Value::parse(R"({"branches":[{"name":1,"is_default":true},{"name":"d"}]})");
  EXPECT_EQ(branches(unnamed, redirected()).back(), "d    seq 0  0 keys  same as main");
  // An empty array, a missing key, a null value and an object in place of the array all give no
  // lines.
  for (const char* none : {R"({"branches":[]})", "{}", "null", R"({"branches":{}})"})
    EXPECT_EQ(branches(Value::parse(none), redirected()), Lines{}) << none;
}

// added is marked "+", removed "-", and every other kind, including an unknown or missing one,
// "~". A key that is not text and a missing kind leave empty cells, hence "~   ". With colour, +
// uses accent, - uses warn, ~ uses primary, and the kind is dimmed.
TEST(RenderDiff, Lines) {
  const Value v = Value::parse(R"({"a":"main","b":"x","changes":[
    {"key":"a","kind":"added"},{"key":"b","kind":"removed"},{"key":"c","kind":"modified"},
    {"key":"d","kind":"renamed"},{"key":7}]})");
  EXPECT_EQ(diff(v, redirected()), (Lines{
                                       "+ a  added",
                                       "- b  removed",
                                       "~ c  modified",
                                       "~ d  renamed",
                                       "~   ",
                                   }));
  const Lines c = diff(v, terminal(80, false, true));
  EXPECT_EQ(c[0], accent("+") + " " + accent("a") + "  " + dim("added"));
  EXPECT_EQ(c[1], warn("-") + " " + warn("b") + "  " + dim("removed"));
  EXPECT_EQ(c[2], primary("~") + " " + primary("c") + "  " + dim("modified"));
}

// With no changes, both sides are named from a and b. A side that is missing or not text shows as
// "?", a null value gives "?" for both, and colour dims the line.
TEST(RenderDiff, NoChanges) {
  EXPECT_EQ(diff(Value::parse(R"({"a":"main","b":"x","changes":[]})"), redirected()),
            Lines{"no differences between main and x"});
  EXPECT_EQ(diff(Value::parse(R"({"a":"main","b":5})"), redirected(true)),
            Lines{dim("no differences between main and ?")});
  EXPECT_EQ(diff(nullptr, redirected()), Lines{"no differences between ? and ?"});
}

}  // namespace
}  // namespace lorimet::render
