// display_for_writer, which the daemon calls for every event it records, against the peer it
// replaced: a compiled-in constant table of the same display names and MCP names, measured in
// the same run, for an exact hit, a prefix hit (a pattern ending in "*") and a miss (a name no
// client sends, which walks every pattern). Also the one-time decoding of the whole document.
#include <benchmark/benchmark.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "app/registry/registry.hpp"
#include "support/assets.hpp"

namespace {

using namespace std::string_view_literals;

// The compiled table the registry replaced, as it stood.
namespace peer {

struct KnownName {
  std::string_view display;
  std::span<const std::string_view> mcp_names;
};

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

const std::array<KnownName, 16> kKnown{{
    {"Claude Code", kClaudeCode}, {"Cursor", {}},     {"Codex CLI", kCodex},
    {"Gemini CLI", kGemini},      {"Grok Build", kGrok}, {"Cline", kCline},
    {"OpenCode", kOpenCode},      {"Qwen Code", kQwen}, {"Kiro", {}},
    {"GitHub Copilot CLI", kCopilot}, {"Devin CLI", {}}, {"Windsurf", {}},
    {"Zed", kZed},                {"Visual Studio Code", {}}, {"Factory Droid", kFactory},
    {"OpenHands", {}},
}};

bool matches(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

std::string display_for_writer(std::string_view name) {
  for (const KnownName& client : kKnown)
    for (std::string_view pattern : client.mcp_names)
      if (matches(pattern, name)) return std::string(client.display);
  return std::string(name);
}

}  // namespace peer

// range(0): 0 exact hit, 1 prefix hit, 2 miss.
constexpr std::array<std::string_view, 3> kNames{"claude-code", "qwen-code-mcp-client",
                                                 "some-client-nobody-knows"};

void BM_Registry(benchmark::State& state) {
  const std::string_view name = kNames[static_cast<std::size_t>(state.range(0))];
  benchmark::DoNotOptimize(lorimet::registry::display_for_writer(name));  // decode outside
  for (auto _ : state) benchmark::DoNotOptimize(lorimet::registry::display_for_writer(name));
}
BENCHMARK(BM_Registry)->ArgName("exact_prefix_miss")->DenseRange(0, 2);

void BM_CompiledTable(benchmark::State& state) {
  const std::string_view name = kNames[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(peer::display_for_writer(name));
}
BENCHMARK(BM_CompiledTable)->ArgName("exact_prefix_miss")->DenseRange(0, 2);

void BM_LoadDocument(benchmark::State& state) {
  const std::string_view document = *lorimet::support::assets::find("clients.toml");
  for (auto _ : state) {
    auto loaded = lorimet::registry::load(document);
    if (!loaded) state.SkipWithError("the document did not decode");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document.size()));
}
BENCHMARK(BM_LoadDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
