#include "app/run/script.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/cli/readers.hpp"

namespace lorimet::run {
namespace {

// The comment is cut where the splitter would see a number sign as ordinary text outside any
// word's quotes; quotes and escapes are read exactly as the splitter reads them.
TEST(Script, CutComment) {
  struct Case {
    std::string line, kept;
  };
  const Case cases[] = {
      {"put a b # note", "put a b "},
      {"# whole line", ""},
      {"put b c#d", "put b c"},                          // mid-word: still a comment
      {R"(put c c\#d)", R"(put c c\#d)"},                // escaped
      {R"(put a "x # y")", R"(put a "x # y")"},          // in double quotes
      {"put a 'x # y' # z", "put a 'x # y' "},           // in single quotes
      {R"(put a "x \" # y" # z)", R"(put a "x \" # y" )"},  // escaped quote stays inside
      {R"(put a 'x \' # y)", R"(put a 'x \' )"},         // a backslash is ordinary in '…'
      {R"(put a "x # y)", R"(put a "x # y)"},            // unclosed: nothing is cut
      {R"(put a \\# y)", R"(put a \\)"},                 // an escaped backslash escapes nothing
      {"put k \xc3\xa9#x", "put k \xc3\xa9"},            // multi-byte text before the sign
      {"put a b\\", "put a b\\"},                        // trailing backslash left for the splitter
  };
  for (const Case& c : cases) EXPECT_EQ(cut_comment(c.line), c.kept) << c.line;
}

// What survives the cut splits into the words the line meant.
TEST(Script, CutThenSplit) {
  auto words = cli::split_line(cut_comment(R"(put c "a # b" c\#d e#f)"));
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"put", "c", "a # b", "c#d", "e"}));
}

}  // namespace
}  // namespace lorimet::run
