// The fewest instruction files that reach a set of chosen clients.
#include "app/clients/instruction_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/registry/registry.hpp"

namespace lorimet::clients {
namespace {

// Dereferences each lookup and keeps the order the ids are given in, so cases can pass clients in
// any order.
std::vector<registry::Client> named(const std::vector<std::string>& ids) {
  std::vector<registry::Client> out;
  for (const std::string& id : ids) out.push_back(*registry::find(id));
  return out;
}

TEST(InstructionFiles, Cover) {
  // Three made-up clients cover reading no file, an empty read list, and a client the registry
  // lacks.
  registry::Client none;  // reads no instruction file at all
  none.id = "none";
  registry::Client empty = *registry::find("cursor");  // an instructions table with nothing in it
  empty.id = "empty";
  empty.instructions->reads.clear();
  registry::Client stranger = *registry::find("codex");  // not in the registry: after every registry client
  stranger.id = "stranger";
  // The stranger lists STRANGE.md before AGENTS.md. It gets its first file, although AGENTS.md is
  // read by many registry clients.
  stranger.instructions->reads = {"STRANGE.md", "AGENTS.md"};

  struct Case {
    std::string name;
    std::vector<registry::Client> chosen;
    std::vector<InstructionFile> expected;
  };
  // Files come out in a fixed order, and each file's readers are listed in registry order,
  // whatever order the clients were chosen in. A client joins a file another chosen client needs
  // (copilot-cli with claude-code on CLAUDE.md) rather than adding its own. Qwen alone gets
  // QWEN.md, and clients with nothing to read add no file.
  const Case cases[] = {
      {"all sixteen", registry::all(),
       {{"AGENTS.md",
         {"cursor", "codex", "grok", "cline", "opencode", "qwen-code", "kiro", "copilot-cli",
          "devin", "windsurf", "zed", "vscode", "factory-droid", "openhands"}},
        {"CLAUDE.md", {"claude-code"}},
        {"GEMINI.md", {"gemini-cli"}}}},
      {"claude-code with copilot-cli", named({"claude-code", "copilot-cli"}),
       {{"CLAUDE.md", {"claude-code", "copilot-cli"}}}},
      {"reverse order comes back in registry order", named({"copilot-cli", "claude-code"}),
       {{"CLAUDE.md", {"claude-code", "copilot-cli"}}}},
      {"two readers of one file in reverse order", named({"zed", "codex"}),
       {{"AGENTS.md", {"codex", "zed"}}}},
      {"qwen alone: its first file", named({"qwen-code"}), {{"QWEN.md", {"qwen-code"}}}},
      {"qwen with gemini", named({"gemini-cli", "qwen-code"}),
       {{"GEMINI.md", {"gemini-cli"}}, {"QWEN.md", {"qwen-code"}}}},
      {"a client without instructions, one with an empty list", {none, empty, *registry::find("grok")},
       {{"AGENTS.md", {"grok"}}}},
      {"only clients without instructions", {none, empty}, {}},
      {"nothing chosen", {}, {}},
      {"a client the registry does not know goes last", {stranger, *registry::find("claude-code")},
       {{"CLAUDE.md", {"claude-code"}}, {"STRANGE.md", {"stranger"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(instruction_files(c.chosen), c.expected);
  }
}

}  // namespace
}  // namespace lorimet::clients
