// The server instructions: the exact text for "default" and where the namespace goes.
#include "app/mcp/instructions.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/test_files.hpp"

namespace {

using lorimet::mcp::instructions;

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Instructions, DefaultNamespaceMatchesTheGoldenText) {
  const std::string golden =
      lorimet_test::slurp(std::string(LORIMET_SOURCE_DIR) + "/tests/golden/instructions_default.txt");
  const std::string text = instructions("default");
  EXPECT_EQ(text, golden);
  EXPECT_EQ(text.size(), 1403u);
  // The base: two paragraphs, 804 bytes, then the empty line before the namespace paragraph.
  const auto base_end = text.find("\n\nThis session's");
  EXPECT_EQ(base_end, 804u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(text.find("\n\n"), text.rfind("\n\n", base_end - 1));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(count(text, "`default`"), 1u);
  EXPECT_EQ(count(text, "`default:decision:<topic>`"), 1u);
  EXPECT_EQ(count(text, "`default:task:<id>`"), 1u);
  EXPECT_EQ(count(text, "default"), 3u);
}

TEST(Instructions, TheNamespaceIsInsertedAsGivenThreeTimes) {
  for (std::string ns : {"shop", "a.b_c-d", "Not Valid `x`", ""}) {
    const std::string text = instructions(ns);
    EXPECT_EQ(text.substr(0, 804), instructions("default").substr(0, 804));
    EXPECT_NE(text.find("namespace is `" + ns + "`."), std::string::npos) << ns;
    EXPECT_NE(text.find("under `" + ns + ":decision:<topic>`"), std::string::npos) << ns;
    EXPECT_NE(text.find("under `" + ns + ":task:<id>`."), std::string::npos) << ns;
    EXPECT_EQ(text.size(), 1403u - 3 * 7 + 3 * ns.size());
  }
}

}  // namespace
