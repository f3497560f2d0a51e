/*
 * Maps an MCP client name to a display name by walking a fixed table of known clients in order
 * and, within each, its name patterns in order; the first pattern that matches wins. A pattern is
 * an exact string, or a byte prefix when it ends in '*'.
 */
#include "app/clients/table/display.hpp"

#include <array>
#include <span>

namespace lorimet::clients {

namespace {

using namespace std::string_view_literals;

struct KnownName {
  std::string_view display;
  std::span<const std::string_view> mcp_names;  // a trailing '*' matches a byte prefix
};

// Only what display_for_writer needs of each registry entry: its display name and MCP names.
constexpr std::array<std::string_view, 1> kClaudeCode{"claude-code"sv};
constexpr std::array<std::string_view, 1> kCodex{"codex-mcp-client"sv};
constexpr std::array<std::string_view, 1> kGemini{"gemini-cli-mcp-client"sv};
constexpr std::array<std::string_view, 1> kGrok{"grok-shell-*"sv};
constexpr std::array<std::string_view, 2> kCline{"Cline"sv, "@cline/core"sv};
constexpr std::array<std::string_view, 1> kOpenCode{"opencode"sv};
constexpr std::array<std::string_view, 1> kQwen{"qwen-*"sv};
constexpr std::array<std::string_view, 1> kCopilot{"copilot-cli"sv};
constexpr std::array<std::string_view, 1> kZed{"Zed"sv};
constexpr std::array<std::string_view, 1> kFactory{"factory-cli"sv};

// Entries with an empty list can never match. Order decides: a name two entries' patterns both
// match goes to the earlier entry.
const std::array<KnownName, 16> kKnown{{
    {"Claude Code", kClaudeCode},
    {"Cursor", {}},
    {"Codex CLI", kCodex},
    {"Gemini CLI", kGemini},
    {"Grok Build", kGrok},
    {"Cline", kCline},
    {"OpenCode", kOpenCode},
    {"Qwen Code", kQwen},
    {"Kiro", {}},
    {"GitHub Copilot CLI", kCopilot},
    {"Devin CLI", {}},
    {"Windsurf", {}},
    {"Zed", kZed},
    {"Visual Studio Code", {}},
    {"Factory Droid", kFactory},
    {"OpenHands", {}},
}};

// A lone '*' is an empty prefix and matches every name. Otherwise the comparison is exact and
// case-sensitive: "qwen-*" matches "qwen-code" but not "Qwen-code".
bool matches(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

}  // namespace

std::string display_for_writer(std::string_view name) {
  for (const KnownName& client : kKnown)
    for (std::string_view pattern : client.mcp_names)
      if (matches(pattern, name)) return std::string(client.display);
  return std::string(name);
}

}  // namespace lorimet::clients
