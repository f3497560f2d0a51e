// Display names of MCP clients from the names they introduce themselves with.
#include <gtest/gtest.h>

#include <string>

#include "app/registry/display.hpp"

namespace lorimet::registry {
namespace {

TEST(DisplayForWriter, MapsKnownNamesAndKeepsOthers) {
  struct Case {
    std::string name;
    std::string display;
  } cases[] = {
      {"claude-code", "Claude Code"},
      {"Claude-Code", "Claude-Code"},  // case matters
      {"codex-mcp-client", "Codex CLI"},
      {"gemini-cli-mcp-client", "Gemini CLI"},
      // A trailing '*' matches a byte prefix of at least the pattern's length.
      {"grok-shell-7", "Grok Build"},
      {"grok-shell-", "Grok Build"},
      {"grok-shell", "grok-shell"},
      {"qwen-code-mcp-client", "Qwen Code"},
      // A client's later name matches too.
      {"Cline", "Cline"},
      {"@cline/core", "Cline"},
      {"@cline/core2", "@cline/core2"},
      {"opencode", "OpenCode"},
      {"copilot-cli", "GitHub Copilot CLI"},
      {"Zed", "Zed"},
      {"zed", "zed"},
      {"factory-cli", "Factory Droid"},
      // Clients with no known name, and names nobody sends.
      {"cursor", "cursor"},
      {"mcp", "mcp"},
      {"", ""},
      {"*", "*"},
      {std::string("claude-code\0x", 13), std::string("claude-code\0x", 13)},
  };
  for (const auto& c : cases) EXPECT_EQ(display_for_writer(c.name), c.display) << c.name;
}

}  // namespace
}  // namespace lorimet::registry
