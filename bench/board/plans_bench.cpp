// Plans: the graph check of a 200-task plan against a board of 10^4 tasks, set against a plain
// recursive depth-first search over the same dependencies; and running an acceptance command
// (`true`) set against a bare posix_spawn and waitpid of the same shell command. Each pair is
// measured in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/board/plans/acceptance.hpp"
#include "app/board/plans/checks.hpp"

namespace {

namespace plans = lorimet::board::plans;

struct Fixture {
  plans::DependencyMap board;
  std::vector<plans::PlanTask> plan;
  plans::DependencyMap combined;  // the board with the plan's tasks in it, for the peer
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::mt19937 rng(11);
    auto name = [](int i) { return fmt::format("task-{:05}", i); };
    // Each board task depends on up to three of the hundred before it: no cycle.
    for (int i = 0; i < 10000; ++i) {
      auto& deps = f.board[name(i)];
      const int n = i == 0 ? 0 : static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) deps.push_back(name(std::max(0, i - 1 - int(rng() % 100))));
    }
    for (int i = 0; i < 200; ++i) {
      plans::PlanTask t;
      t.id = fmt::format("plan-{:03}", i);
      t.title = "step";
      t.depends_on.push_back(name(static_cast<int>(rng() % 10000)));
      if (i > 0) t.depends_on.push_back(fmt::format("plan-{:03}", i - 1));
      f.plan.push_back(t);
    }
    f.combined = f.board;
    for (const auto& t : f.plan) f.combined[t.id] = t.depends_on;
    return f;
  }();
  return f;
}

// The textbook search: recursion, a map of marks, a vector as the path.
bool dfs(const plans::DependencyMap& g, std::string_view id,
         std::map<std::string_view, int>& marks, std::vector<std::string_view>& path) {
  auto [it, fresh] = marks.try_emplace(id, 1);
  if (!fresh) return it->second == 1;
  path.push_back(id);
  if (auto e = g.find(id); e != g.end())
    for (const auto& d : e->second)
      if (dfs(g, d, marks, path)) return true;
  path.pop_back();
  marks[id] = 2;
  return false;
}

void BM_CheckGraph(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto problem = plans::check_graph(f.plan, f.board);
    benchmark::DoNotOptimize(problem);
    if (problem) state.SkipWithError(problem->c_str());
  }
}
BENCHMARK(BM_CheckGraph)->Unit(benchmark::kMillisecond);

void BM_PlainRecursiveSearch(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    std::map<std::string_view, int> marks;
    std::vector<std::string_view> path;
    bool cycle = false;
    for (const auto& [id, deps] : f.combined) {
      path.clear();
      if (dfs(f.combined, id, marks, path)) {
        cycle = true;
        break;
      }
    }
    benchmark::DoNotOptimize(cycle);
  }
}
BENCHMARK(BM_PlainRecursiveSearch)->Unit(benchmark::kMillisecond);

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto a = plans::run("/tmp", "true", std::chrono::seconds(10));
    if (a.exit_code != 0) state.SkipWithError(a.output.c_str());
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

extern "C" char** environ;

void BM_SpawnAndWait(benchmark::State& state) {
  char sh[] = "/bin/sh", c[] = "-c", cmd[] = "true";
  char* argv[] = {sh, c, cmd, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_SpawnAndWait)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
