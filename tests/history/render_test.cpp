// The history tree: lanes, connector lines, discarded lines, badges, tails and the closing line,
// drawn from descriptions built here.
#include "app/history/history.hpp"

#include <gtest/gtest.h>

#include "tests/common/sgr.hpp"

#include <string>
#include <vector>

namespace lorimet::history {
namespace {

using Lines = std::vector<std::string>;

// Sets only the glyph set and colour; every other Style field keeps its default, so the terminal
// escaping checked later must be switched on by hand.
style::Style make_style(bool unicode, bool color = false) {
  style::Style s;
  s.unicode = unicode;
  s.color = color;
  return s;
}

// Fills every key the renderer reads. A null message and null by leave the row without a tail, and
// fork_point adds the "fork point" label only when set.
Value commit(std::string id, std::uint64_t seq, std::vector<std::string> parents,
             bool fork_point = false) {
  Value c = Value::object();
  c["commit"] = id;
  c["parents"] = parents;
  c["seq"] = seq;
  c["message"] = nullptr;
  c["changes"] = 1;
  c["by"] = nullptr;
  c["fork_point"] = fork_point;
  return c;
}

// The default branch's badge is drawn in a different colour: 33;41;92 for "main" against 6;90;130
// for "feature" in the colour test.
Value branch(std::string name, std::string head, bool is_default = false) {
  return Value{{"name", name}, {"head", head}, {"is_default", is_default}};
}

// With a null lesson the discarded line ends after its commit count and has no "lesson:" part.
Value discard(std::string name, std::string forked_at, std::uint64_t commits,
              const char* lesson = nullptr) {
  Value d{{"name", name}, {"forked_at", forked_at}, {"commits", commits}};
  d["lesson"] = lesson ? Value(lesson) : Value(nullptr);
  return d;
}

// Commits are listed newest first. An omitted count of 0 draws no closing line, so most cases get
// none.
Value graph(std::vector<Value> commits, std::vector<Value> branches = {},
            std::vector<Value> discarded = {}, Value omitted = 0) {
  Value g = Value::object();
  g["commits"] = commits;
  g["omitted"] = omitted;
  g["branches"] = branches;
  g["discarded"] = discarded;
  return g;
}

// G <- A <- B (main) and A <- F (feature), merged into M on main.
Value example() {
  // M has two parents, so it gets the "merge" label and opens lane 1 for F. Both F and B wait for
  // A, so their lanes join on the row above A.
  return graph({commit("M", 3, {"B", "F"}), commit("F", 2, {"A"}), commit("B", 2, {"A"}),
                commit("A", 1, {"G"}, true), commit("G", 0, {})},
               {branch("feature", "F"), branch("main", "M", true)});
}

TEST(HistoryRender, ExampleInBothGlyphSets) {
  EXPECT_EQ(render(example(), make_style(true)), (Lines{
                                                    "● M  seq 3  [main]  merge",
                                                    "├─╮",
                                                    "│ ● F  seq 2  [feature]",
                                                    "● │ B  seq 2",
                                                    "├─╯",
                                                    "● A  seq 1  fork point",
                                                    "● G  seq 0",
                                                }));
  EXPECT_EQ(render(example(), make_style(false)), (Lines{
                                                     "* M  seq 3  [main]  merge",
                                                     "|-\\",
                                                     "| * F  seq 2  [feature]",
                                                     "* | B  seq 2",
                                                     "|-/",
                                                     "* A  seq 1  fork point",
                                                     "* G  seq 0",
                                                 }));
}

using namespace lorimet_test::sgr;

// Adds a message on G, a discarded line forked at A and two omitted commits, so every kind of line
// appears coloured at once.
TEST(HistoryRender, ExampleInColour) {
  Value g = example();
  // Index 4 is G, because example() lists the commits newest first.
  g["commits"][4]["message"] = "start";
  g["discarded"].push_back(discard("y", "A", 1, "keep it small"));
  g["omitted"] = 2;
  // Merge and fork point dots use accent and plain dots use primary. The widest head, M's, is 25
  // columns wide, so tails start at column 27 and G's 10-column head is padded with 17 blanks. In
  // colour the corner cell keeps its trailing blank.
  const Lines want{
      accent("●") + " " + dim("M") + "  " + dim("seq 3") + "  " + badge("33;41;92", "main") +
          "  " + accent("merge"),
      dim("├─") + dim("╮ "),
      dim("│") + " " + primary("●") + " " + dim("F") + "  " + dim("seq 2") + "  " +
          badge("6;90;130", "feature"),
      primary("●") + " " + dim("│") + " " + dim("B") + "  " + dim("seq 2"),
      dim("├─") + dim("╯ "),
      dim("├─") + warn("× discarded y (1 commit)") + dim("  lesson: keep it small"),
      accent("●") + " " + dim("A") + "  " + dim("seq 1") + "  " + accent("fork point"),
      primary("●") + " " + dim("G") + "  " + dim("seq 0") + std::string(17, ' ') +
          primary("start"),
      dim("… 2 older commits not shown; --limit shows more"),
  };
  const Lines got = render(g, make_style(true, true));
  // The size is checked first so that the per-line loop never indexes past either vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i;
}

// Every tail starts in the same column: two past the widest head. B has no message, so its "by"
// part starts in that column instead. M's writer id comes out as "Claude Code" and "someone" is
// shown unchanged, so only some writer ids are shown differently.
TEST(HistoryRender, TailsStartInOneColumn) {
  Value g = example();
  g["commits"][0]["message"] = "merge feature";
  g["commits"][0]["by"] = "claude-code";
  g["commits"][2]["by"] = "someone";
  g["commits"][4]["message"] = "genesis";
  EXPECT_EQ(render(g, make_style(true)),
            (Lines{
                "● M  seq 3  [main]  merge  merge feature  by Claude Code",
                "├─╮",
                "│ ● F  seq 2  [feature]",
                "● │ B  seq 2               by someone",
                "├─╯",
                "● A  seq 1  fork point",
                "● G  seq 0                 genesis",
            }));
}

// Only a positive integer draws the closing line, using "commit" for 1 and "commits" otherwise.
// The cases with zero, a negative number, a float (even 2.0), a string, null or a missing key draw
// nothing. The ASCII form uses three dots instead of the ellipsis.
TEST(HistoryRender, ClosingLine) {
  struct Case {
    Value omitted;
    Lines unicode;
    Lines ascii;
  };
  const Case cases[] = {
      {5, {"… 5 older commits not shown; --limit shows more"},
       {"... 5 older commits not shown; --limit shows more"}},
      {1, {"… 1 older commit not shown; --limit shows more"},
       {"... 1 older commit not shown; --limit shows more"}},
      {0, {}, {}},
      {-3, {}, {}},
      {2.0, {}, {}},
      {"5", {}, {}},
      {nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    // The case's JSON text labels any failure, because several cases expect the same empty output.
    SCOPED_TRACE(c.omitted.dump());
    // With no commits the closing line is the only thing that can be drawn.
    const Value g = graph({}, {}, {}, c.omitted);
    EXPECT_EQ(render(g, make_style(true)), c.unicode);
    EXPECT_EQ(render(g, make_style(false)), c.ascii);
  }
  Value missing = graph({});
  // The key is removed entirely, which is not the same as setting it to null.
  missing.erase("omitted");
  EXPECT_EQ(render(missing, make_style(true)), Lines{});
  // The closing line follows the last row.
  EXPECT_EQ(render(graph({commit("A", 1, {"G"})}, {}, {}, 1), make_style(true)),
            (Lines{"● A  seq 1", "… 1 older commit not shown; --limit shows more"}));
}

// "{}" is an object but has no commits array, and the last text has an object for commits and an
// array for omitted. All of these draw nothing, just like the inputs that are not objects.
TEST(HistoryRender, DescriptionsThatAreNotObjectsDrawNothing) {
  for (const char* text : {"null", "[]", "\"x\"", "3", "{}", R"({"commits":{},"omitted":[]})"})
    EXPECT_EQ(render(Value::parse(text), make_style(true)), Lines{}) << text;
}

// Discarded lines sit directly above the row of the commit they forked at, in list order. z names
// the commit "gone", which is not shown, so z is dropped. A count of 0 takes the plural "commits".
TEST(HistoryRender, DiscardedLines) {
  const Value g = graph({commit("B", 2, {"A"}), commit("A", 1, {})}, {branch("main", "B", true)},
                        {discard("y", "A", 1, "too slow"), discard("z", "gone", 4),
                         discard("w", "A", 0), discard("v", "A", 2)});
  EXPECT_EQ(render(g, make_style(true)), (Lines{
                                             "● B  seq 2  [main]",
                                             "├─× discarded y (1 commit)  lesson: too slow",
                                             "├─× discarded w (0 commits)",
                                             "├─× discarded v (2 commits)",
                                             "● A  seq 1",
                                         }));
  EXPECT_EQ(render(g, make_style(false)), (Lines{
                                              "* B  seq 2  [main]",
                                              "|-x discarded y (1 commit)  lesson: too slow",
                                              "|-x discarded w (0 commits)",
                                              "|-x discarded v (2 commits)",
                                              "* A  seq 1",
                                          }));
}

// Walkthrough: X waits for P in lane 0, Y waits for R in lane 1, and W waits for Z in lane 2. Z
// has no parents and frees lane 2. The line from P's lane therefore crosses lane 1 with ┼ and ends
// with × in the freed lane 2.
TEST(HistoryRender, DiscardedLineCrossesLanesToItsRight) {
  // At P (lane 0) the discarded line crosses the lane in which R still waits.
  const Value g = graph({commit("X", 9, {"P"}), commit("Y", 8, {"R"}), commit("W", 7, {"Z"}),
                         commit("Z", 6, {}), commit("P", 5, {})},
                        {}, {discard("d", "P", 3)});
  EXPECT_EQ(render(g, make_style(true)), (Lines{
                                             "● X  seq 9",
                                             "│ ● Y  seq 8",
                                             "│ │ ● W  seq 7",
                                             "│ │ ● Z  seq 6",
                                             "├─┼─× discarded d (3 commits)",
                                             "● │ P  seq 5",
                                         }));
  // R ends in lane 1 and frees it while S still waits in lane 2: the line runs over the free
  // lane and crosses the occupied one.
  const Value g2 = graph({commit("X", 9, {"P"}), commit("Y", 8, {"R"}), commit("W", 7, {"S"}),
                          commit("R", 6, {}), commit("P", 5, {})},
                         {}, {discard("d", "P", 3)});
  // R takes Y's lane 1 and frees it, while S keeps lane 2. The line draws --- over lane 1 and +
  // over lane 2, and P's row leaves lane 1 blank.
  EXPECT_EQ(render(g2, make_style(false)), (Lines{
                                              "* X  seq 9",
                                              "| * Y  seq 8",
                                              "| | * W  seq 7",
                                              "| * | R  seq 6",
                                              "|---+-x discarded d (3 commits)",
                                              "*   | P  seq 5",
                                          }));
}

// Badges follow the branch list order, not the default flag or sorting. Branch c's head is not
// shown, so c gets no badge. The row ends right after the last badge.
TEST(HistoryRender, BadgesInListOrderAndNoTrailingBlanks) {
  const Value g = graph({commit("A", 4, {})},
                        {branch("b", "A"), branch("a", "A", true), branch("c", "other")});
  EXPECT_EQ(render(g, make_style(true)), Lines{"● A  seq 4  [b]  [a]"});
  const Lines coloured = render(g, make_style(true, true));
  ASSERT_EQ(coloured.size(), 1u);
  // Searched as a substring because the coloured row also carries the dot and seq codes around the
  // badges.
  EXPECT_NE(coloured[0].find(badge("6;90;130", "b") + "  " + badge("33;41;92", "a")),
            std::string::npos);
}

// F never appears, so lane 1 keeps its │ down to the last row and never closes with a join.
TEST(HistoryRender, LaneOfAParentNotDrawnStaysDownToTheLastRow) {
  const Value g = graph({commit("M", 3, {"B", "F"}), commit("B", 2, {"A"}), commit("A", 1, {})});
  EXPECT_EQ(render(g, make_style(true)), (Lines{
                                             "● M  seq 3  merge",
                                             "├─╮",
                                             "● │ B  seq 2",
                                             "● │ A  seq 1",
                                         }));
}

// At P's row, lane 0 (from X), lane 1 (Q, after M) and lane 2 (M's second parent) all wait for P.
// That gives two ╯ corners joining into lane 0.
TEST(HistoryRender, MergeOfAWaitedParentOpensALaneThatJoinsLater) {
  // X waits for P in lane 0; M's second parent P gets lane 2 all the same; at P three lanes join.
  const Value g = graph({commit("X", 5, {"P"}), commit("M", 4, {"Q", "P"}), commit("Q", 3, {"P"}),
                         commit("P", 1, {}, true)});
  EXPECT_EQ(render(g, make_style(true)), (Lines{
                                             "● X  seq 5",
                                             "│ ● M  seq 4  merge",
                                             "│ ├─╮",
                                             "│ ● │ Q  seq 3",
                                             "├─╯─╯",
                                             "● P  seq 1  fork point",
                                         }));
}

// The bare 7 still gets a row, with an empty id and seq 0. The seq of -4 also reads as 0, and the
// long id is cut to its first 12 characters. No row has a tail, because message is null and by is
// not a string.
TEST(HistoryRender, OddCommitElements) {
  Value g = graph({});
  g["commits"] = Value::parse(
      R"([7, {"commit":"0123456789abcdef","seq":-4,"parents":[1,"p",null],"message":null,"by":5}])");
  EXPECT_EQ(render(g, make_style(true)), (Lines{
                                             "●   seq 0",
                                             "● 0123456789ab  seq 0",
                                         }));
}

TEST(HistoryRender, TextFromTheDescriptionIsMadeSafeOnATerminal) {
  Value g = graph({commit("A\x1b[2J", 1, {})}, {branch("b\x07", "A\x1b[2J")},
                  {discard("d\x1b", "A\x1b[2J", 1, "l\x1b")});
  g["commits"][0]["message"] = "m\x1b[31m\nx";
  g["commits"][0]["by"] = "w\x1b";
  style::Style st = make_style(true);
  st.terminal = true;
  EXPECT_EQ(render(g, st),
            (Lines{
                "├─× discarded d\\u{1b} (1 commit)  lesson: l\\u{1b}",
                "● A\\u{1b}[2J  seq 1  [b\\u{7}]  m\\u{1b}[31m\\u{a}x  by w\\u{1b}",
            }));
}

// Reading is lenient. Non-string parents are skipped and the string ones keep their order. A
// non-integer seq reads as 0, a non-string message as empty, a non-string by as nullopt, and a
// non-boolean fork_point as false. A null element gets every default.
TEST(HistoryNodes, ReadLeniently) {
  const Value commits = Value::parse(R"([
    {"commit":"c","parents":["a",2,"b"],"seq":3,"message":"m","by":"w","fork_point":true},
    {"commit":1,"parents":"a","seq":1.5,"message":false,"by":null,"fork_point":"true"},
    null
  ])");
  // nodes takes the array itself, so the caller must already know that the commits value is an
  // array.
  const std::vector<Node> n = nodes(commits.get_ref<const Value::array_t&>());
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].commit, "c");
  EXPECT_EQ(n[0].parents, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n[0].seq, 3u);
  EXPECT_EQ(n[0].message, "m");
  EXPECT_EQ(n[0].by, "w");
  EXPECT_TRUE(n[0].fork_point);
  // Element 1 has every field of the wrong type, and element 2 is not an object, yet both read to
  // the same defaults.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(n[i].commit, "");
    EXPECT_TRUE(n[i].parents.empty());
    EXPECT_EQ(n[i].seq, 0u);
    EXPECT_EQ(n[i].message, "");
    EXPECT_EQ(n[i].by, std::nullopt);
    EXPECT_FALSE(n[i].fork_point);
  }
}

// The arguments are the lanes, the commit's column, the other lanes to reach, the kind, colour,
// and unicode. Between the column and the farthest other lane, occupied lanes are crossed and free
// ones are run over. A lane past the farthest other keeps │, and trailing blanks are trimmed. A
// lane index past the list is still drawn.
TEST(HistoryJunction, Cells) {
  // Any non-empty value marks a lane as occupied; what it holds plays no part in junction.
  const std::optional<std::string> x = "x";
  struct Case {
    const char* what;
    Lanes lanes;
    std::size_t column;
    std::vector<std::size_t> others;
    Junction kind;
    const char* unicode;
    const char* ascii;
  };
  const Case cases[] = {
      {"two lanes join", {x, x}, 0, {1}, Junction::Joining, "├─╯", "|-/"},
      {"three lanes join", {x, x, x}, 0, {1, 2}, Junction::Joining, "├─╯─╯", "|-/-/"},
      {"an occupied lane is crossed", {x, x, x}, 0, {2}, Junction::Joining, "├─┼─╯", "|-+-/"},
      {"a free lane is run over", {x, std::nullopt, x}, 0, {2}, Junction::Joining, "├───╯",
       "|---/"},
      {"lanes on both sides", {x, x, x, x}, 1, {2}, Junction::Branching, "│ ├─╮ │", "| |-\\ |"},
      {"free lanes at the ends", {std::nullopt, x, x, std::nullopt}, 1, {2}, Junction::Branching,
       "  ├─╮", "  |-\\"},
      {"a lane beyond the list", {x}, 0, {1}, Junction::Branching, "├─╮", "|-\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(junction(c.lanes, c.column, c.others, c.kind, false, true), c.unicode);
    EXPECT_EQ(junction(c.lanes, c.column, c.others, c.kind, false, false), c.ascii);
  }
  // With colour on the corner's blank sits inside the colour and stays.
  EXPECT_EQ(junction({x, x, std::nullopt}, 0, {1}, Junction::Joining, true, true),
            dim("├─") + dim("╯ "));
}

}  // namespace
}  // namespace lorimet::history
