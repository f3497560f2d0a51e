// Risky-command rules: matching a command that no rule matches (every rule searched, the worst
// case) of 100 bytes and of 16 KiB, set against one memchr pass over the same text in the same
// run (the least any search must cost); a risky command found by the first rules; and loading
// the compiled-in rules (what every hook process pays once).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "app/autopilot/rules/rules.hpp"

namespace rules = lorimet::autopilot::rules;

namespace {

// Shell-like text that no rule matches, `n` bytes long.
std::string harmless(std::size_t n) {
  const std::string piece = "cargo build --release && ls -la target/ | grep lorimet; echo done ";
  std::string out;
  while (out.size() < n) out += piece;
  out.resize(n);
  return out;
}

const rules::RuleSet& builtin() {
  static const rules::RuleSet set = *rules::RuleSet::builtin();
  return set;
}

void BM_MatchesNothing(benchmark::State& state) {
  const std::string command = harmless(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(builtin().matches(command));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(command.size()));
}
BENCHMARK(BM_MatchesNothing)->Arg(100)->Arg(16384);

void BM_MemchrPass(benchmark::State& state) {
  const std::string command = harmless(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(std::memchr(command.data(), '\x01', command.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(command.size()));
}
BENCHMARK(BM_MemchrPass)->Arg(100)->Arg(16384);

void BM_MatchesRisky(benchmark::State& state) {
  const std::string command = harmless(90) + " && rm -rf build";
  for (auto _ : state) benchmark::DoNotOptimize(builtin().matches(command));
}
BENCHMARK(BM_MatchesRisky);

void BM_LoadBuiltinRules(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rules::load());
}
BENCHMARK(BM_LoadBuiltinRules)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
