// Parsing a batch script: ScriptLine::parse over a 100,000-line script of mixed data commands,
// set against split_line alone over the same lines in the same run (lines per second).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cli/readers.hpp"
#include "app/cli/tree.hpp"

namespace {

// Builds the script only once. Each round adds eight different command lines, so 12,500 rounds
// give exactly 100,000 lines; the resize trims any overshoot if the count is not a multiple of
// eight.
const std::vector<std::string>& script() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    out.reserve(100000);
    for (int i = 0; out.size() < 100000; ++i) {
      out.push_back(fmt::format("put notes:{} 'value number {}' --meta source=bench --importance 0.5", i, i));
      out.push_back(fmt::format("get notes:{}", i));
      out.push_back(fmt::format("-b feature-{} ls notes: --limit 10", i % 7));
      out.push_back(fmt::format("search 0.1,0.2,0.3 --k 5 --prefix notes:"));
      out.push_back(fmt::format("task add \"step {}\" --depends-on {} --namespace web", i, i - 1));
      out.push_back(fmt::format("merge feature-{} --policy theirs", i % 7));
      out.push_back(fmt::format("del notes:{}", i));
      out.push_back(fmt::format("find \"retry policy\" --k 20"));
    }
    out.resize(100000);
    return out;
  }();
  return lines;
}

void BM_ScriptLineParse(benchmark::State& state) {
  const auto& lines = script();
  for (auto _ : state) {
    for (const auto& line : lines) {
      // The timed work includes split_line as well as the parse, so the difference from
      // BM_SplitLineOnly is the cost of ScriptLine::parse alone.
      auto words = lorimet::cli::split_line(line);
      auto parsed = lorimet::cli::ScriptLine::parse(*words);
      // A line that fails to parse skips the run with its error text, so a broken script is never
      // reported as a fast one.
      if (!parsed) state.SkipWithError(parsed.error().text.c_str());
      benchmark::DoNotOptimize(parsed);
    }
  }
  // Items are iterations times 100,000 lines, so the reported rate is lines per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

// Baseline for the parse: splits each line into words and does nothing more.
void BM_SplitLineOnly(benchmark::State& state) {
  const auto& lines = script();
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto words = lorimet::cli::split_line(line);
      benchmark::DoNotOptimize(words);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

BENCHMARK(BM_ScriptLineParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitLineOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
