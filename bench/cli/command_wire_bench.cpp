// Reading a command's wire form: a `put` with a 1 MiB value and a `plan write` of 200 tasks,
// each set against nlohmann::ordered_json::parse of the same text (a document tree, no typed
// command) in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "app/cli/command.hpp"
#include "support/json.hpp"

namespace {

namespace cli = lorimet::cli;

// Builds the wire text of one Put command only once, on first call, and keeps it in a static so
// that building it never counts toward any timed loop.
const std::string& put_text() {
  static const std::string text = [] {
    std::string value;
    value.reserve(1 << 20);
    // Appends formatted fragments until the value reaches at least 1 MiB; the resize then cuts it
    // to exactly 1,048,576 bytes, so the final fragment may be cut short.
    for (std::size_t i = 0; value.size() < (1u << 20); ++i)
      value += fmt::format("{{\"line\":{},\"text\":\"notes é\\n\"}} ", i);
    value.resize(1 << 20);
    cli::Command c = cli::Command::Put{"project:notes", value, 0.7f, "0.1,0.2,0.3", {},
                                       {"source=notes"}, {"src/a.cpp"}, {}, {}};
    return lorimet::support::json::compact(c.to_json());
  }();
  return text;
}

// Builds once a Plan Write of 200 chained tasks, each depending on the one before it; every third
// task (i = 0, 3, … 198, so 67 tasks) also carries an acceptance command and a 600-second timeout.
const std::string& plan_text() {
  static const std::string text = [] {
    std::vector<lorimet::board::plans::PlanTask> tasks;
    for (int i = 0; i < 200; ++i) {
      lorimet::board::plans::PlanTask t;
      t.id = fmt::format("step-{:03}", i);
      t.title = fmt::format("Do step {} of the plan", i);
      t.detail = "What it needs, in a sentence or two of detail.";
      if (i > 0) t.depends_on.push_back(fmt::format("step-{:03}", i - 1));
      if (i % 3 == 0) t.accept = "make test";
      if (i % 3 == 0) t.timeout_seconds = 600;
      tasks.push_back(std::move(t));
    }
    cli::Command c = cli::Command::Plan{
        cli::PlanAction::Write{"lorimet-plan.toml", tasks, "/repo/lorimet-plan.toml"}, "web", {}};
    return lorimet::support::json::compact(c.to_json());
  }();
  return text;
}

// Decodes the text into a typed command on each iteration. A failed decode skips the run with its
// error text, so a broken text is never reported as a fast read. Reported bytes are iterations
// times the text size, so throughput can be compared directly with parse_tree.
void read_command(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto c = cli::Command::from_json(text);
    if (!c) state.SkipWithError(c.error().text().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Parses the same text into a document tree only, with no typed command built; this is the
// baseline in each pair.
void parse_tree(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each pair reads the same cached text, so the difference within a pair is the cost of building
// the typed command over building a plain tree.
void BM_ReadPut1MiB(benchmark::State& s) { read_command(s, put_text()); }
void BM_NlohmannParsePut1MiB(benchmark::State& s) { parse_tree(s, put_text()); }
void BM_ReadPlanWrite200(benchmark::State& s) { read_command(s, plan_text()); }
void BM_NlohmannParsePlanWrite200(benchmark::State& s) { parse_tree(s, plan_text()); }

BENCHMARK(BM_ReadPut1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParsePut1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPlanWrite200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParsePlanWrite200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
