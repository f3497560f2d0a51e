/*
 * These tests cover a line-based text diff. lines splits text into views, each keeping its own
 * terminator. script turns two line sequences into ordered Keep, Remove and Add steps. unified
 * renders two texts as unified diff text, with "---" and "+++" headers, hunks with context lines
 * (three unless a fifth argument says otherwise) and a marker after a line with no line feed. The
 * checks compare exact goldens, test random scripts against a reference longest common
 * subsequence, and diff a large input.
 */
#include "support/line_diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

namespace line_diff = lorimet::support::line_diff;
using line_diff::Step;

TEST(LineDiff, Lines) {
  // Empty text has no lines, a final piece without a terminator is still a line, and "\r\n" stays
  // with its line.
  EXPECT_TRUE(line_diff::lines("").empty());
  EXPECT_EQ(line_diff::lines("a"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(line_diff::lines("a\n"), (std::vector<std::string_view>{"a\n"}));
  EXPECT_EQ(line_diff::lines("a\r\n\nb"), (std::vector<std::string_view>{"a\r\n", "\n", "b"}));
}

TEST(LineDiff, UnifiedGoldens) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
    std::string expected;  // after the two header lines
  };
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  const Case cases[] = {
      {"a new file", "", "x\ny\n", "@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"everything removed", "x\ny\n", "", "@@ -1,2 +0,0 @@\n-x\n-y\n"},
      {"one line each side", "x\n", "y\n", "@@ -1 +1 @@\n-x\n+y\n"},
      {"a change in the middle keeps three lines around it", ten,
       "1\n2\n3\n4\n5\nfive\n6\n7\n8\n9\n10\n",
       "@@ -3,6 +3,7 @@\n 3\n 4\n 5\n+five\n 6\n 7\n 8\n"},
      {"a line replaced in the middle", ten, "1\n2\n3\n4\nV\n6\n7\n8\n9\n10\n",
       "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+V\n 6\n 7\n 8\n"},
      {"an addition at the end", "a\nb\n", "a\nb\nc\n", "@@ -1,2 +1,3 @@\n a\n b\n+c\n"},
      {"the last line gains its line feed", "a\nb", "a\nb\n",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"text added after a last line without a line feed", "# Notes", "# Notes\n\nblock\n",
       "@@ -1 +1,3 @@\n-# Notes\n\\ No newline at end of file\n+# Notes\n+\n+block\n"},
      {"a new last line without a line feed", "a\n", "a\nb",
       "@@ -1 +1,2 @@\n a\n+b\n\\ No newline at end of file\n"},
      {"line endings count", "a\r\nb\r\n", "a\r\nB\r\n", "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+B\r\n"},
      {"changes seven lines apart make two hunks", "c\n1\n2\n3\n4\n5\n6\n7\nc\n",
       "C\n1\n2\n3\n4\n5\n6\n7\nC\n",
       "@@ -1,4 +1,4 @@\n-c\n+C\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-c\n+C\n"},
      {"changes six lines apart make one hunk", "c\n1\n2\n3\n4\n5\n6\nc\n",
       "C\n1\n2\n3\n4\n5\n6\nC\n",
       "@@ -1,8 +1,8 @@\n-c\n+C\n 1\n 2\n 3\n 4\n 5\n 6\n-c\n+C\n"},
      {"removals before additions in one run", "a\nx\ny\nb\n", "a\np\nq\nb\n",
       "@@ -1,4 +1,4 @@\n a\n-x\n-y\n+p\n+q\n b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_diff::unified(c.old_text, c.new_text, "a/f", "b/f"),
              "--- a/f\n+++ b/f\n" + c.expected);
  }
  // Identical texts give an empty string, with no headers.
  EXPECT_EQ(line_diff::unified("same\n", "same\n", "a/f", "b/f"), "");
  EXPECT_EQ(line_diff::unified("", "x", "/dev/null", "b/f"),
            "--- /dev/null\n+++ b/f\n@@ -0,0 +1 @@\n+x\n\\ No newline at end of file\n");
  // With zero context only the removed line is shown. The empty new side starts at 0.
  EXPECT_EQ(line_diff::unified("a\nb\n", "b\n", "a/f", "b/f", 0), "--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-a\n");
}

// The longest common subsequence by the textbook table, for checking that a script is shortest.
std::size_t lcs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // t[i][j] is the common-subsequence length of the suffixes a[i..] and b[j..], filled from the
  // far corner. The i-- > 0 loop runs from size-1 down to 0 without unsigned wraparound.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  return t[0][0];
}

// Random pairs of texts over a small alphabet of lines: the script rebuilds the new text from the
// old one, visits every line of each once in order, and changes no more lines than it must.
TEST(LineDiff, ScriptsAreValidAndShortest) {
  // A fixed seed makes every round reproducible. The last entry, "e", has no line feed, so scripts
  // are tested on lines that could never sit mid-text.
  std::mt19937 rng(67);
  const std::vector<std::string> alphabet = {"a\n", "b\n", "c\n", "d\n", "e"};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string_view> a, b;
    const std::size_t n = rng() % 14;
    const std::size_t m = rng() % 14;
    for (std::size_t i = 0; i < n; ++i) a.push_back(alphabet[rng() % alphabet.size()]);
    for (std::size_t i = 0; i < m; ++i) b.push_back(alphabet[rng() % alphabet.size()]);
    const std::vector<Step> steps = line_diff::script(a, b);
    // next_a and next_b require the steps to visit each index of both sides once, in increasing
    // order.
    std::size_t next_a = 0, next_b = 0, kept = 0;
    std::vector<std::string_view> rebuilt;
    for (const Step& s : steps) {
      switch (s.kind) {
        case Step::Keep:
          ASSERT_EQ(s.a, next_a++);
          ASSERT_EQ(s.b, next_b++);
          ASSERT_EQ(a[s.a], b[s.b]);
          rebuilt.push_back(b[s.b]);
          ++kept;
          break;
        case Step::Remove: ASSERT_EQ(s.a, next_a++); break;
        case Step::Add:
          ASSERT_EQ(s.b, next_b++);
          rebuilt.push_back(b[s.b]);
          break;
      }
    }
    ASSERT_EQ(next_a, a.size());
    ASSERT_EQ(next_b, b.size());
    ASSERT_EQ(rebuilt, b);
    // Keeping as many lines as the longest common subsequence means the removals and additions are
    // as few as possible.
    ASSERT_EQ(kept, lcs(a, b)) << "round " << round;
  }
}

// A large file with one line added near its end is diffed without comparing every pair of lines.
TEST(LineDiff, LargeTextsWithFewChanges) {
  std::string old_text;
  // 200,000 distinct lines, with one line inserted ten lines before the end.
  for (int i = 0; i < 200000; ++i) old_text += "line " + std::to_string(i) + "\n";
  std::string new_text = old_text;
  new_text.insert(new_text.find("line 199990\n"), "added\n");
  const std::string diff = line_diff::unified(old_text, new_text, "a/f", "b/f");
  EXPECT_NE(diff.find("+added\n"), std::string::npos);
  // The result must be a single small hunk of context around "+added", so headers and hunk stay
  // under 200 bytes.
  EXPECT_LT(diff.size(), 200u);
}

}  // namespace
