// The task board: a claim plus its release set against two plain puts of the same bytes (the
// commits a claim and a release make, without the board's reading, lease table and retry
// loop); claims per second from 8 threads on distinct tasks; and add, list, readiness and a
// 200-task plan on a namespace of 10^4 tasks, set against one listing of its task prefix.
// Everything is measured in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/board/board.hpp"
#include "core/db.hpp"
#include "core/txn.hpp"

namespace {

namespace board = lorimet::board;
using lorimet::core::db::Db;

constexpr std::string_view kTask = R"({"title":"write the release notes","status":"open","holder":null,"claims":0})";

lorimet::core::entry::Value task_value() {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(std::string(kTask));
  return v;
}

struct Setup {
  Db db = Db::build("main");
  board::Board b;
  explicit Setup(int tasks) {
    b.clock = std::make_shared<board::SystemClock>();
    for (int i = 0; i < tasks; ++i) (void)db.put("main", board::task_key("web", std::to_string(i)), task_value());
  }
};

void BM_ClaimAndRelease(benchmark::State& state) {
  Setup s(1);
  const std::string key = board::task_key("web", "0");
  const board::Claimant who{"alice", "s1"};
  for (auto _ : state) {
    auto c = s.b.claim(s.db, "main", key, who, 60);
    auto r = s.b.finish(s.db, "main", key, who, board::Target::Open);
    if (!c || !r) state.SkipWithError("board failed");
  }
}
// Both sides make the same number of commits: each commit costs more as the history grows.
constexpr int kCommitPairs = 10000;
BENCHMARK(BM_ClaimAndRelease)->Iterations(kCommitPairs);

// The peer: two puts of a task object of the same size.
void BM_TwoPuts(benchmark::State& state) {
  Setup s(1);
  const std::string key = board::task_key("web", "0");
  const auto v = task_value();
  for (auto _ : state) {
    auto a = s.db.put("main", key, v);
    auto b = s.db.put("main", key, v);
    if (!a || !b) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_TwoPuts)->Iterations(kCommitPairs);

// Claims from several threads on distinct tasks of one branch (each renews its own claim).
void BM_ClaimsFromThreads(benchmark::State& state) {
  static std::unique_ptr<Setup> s;
  if (state.thread_index() == 0) s = std::make_unique<Setup>(state.threads());
  // Google Benchmark starts the timed loop of every thread together, after thread 0's setup.
  const std::string key = board::task_key("web", std::to_string(state.thread_index()));
  const board::Claimant who{"agent", std::to_string(state.thread_index())};
  for (auto _ : state) {
    auto c = s->b.claim(s->db, "main", key, who, 60);
    if (!c) state.SkipWithError(c.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimsFromThreads)->Threads(8)->UseRealTime();

// A namespace of 10^4 tasks: each depends on up to two earlier ones, every fifth is done.
struct Big {
  Db db = Db::build("main");
  board::Board b;
  Big() {
    b.clock = std::make_shared<board::SystemClock>();
    auto txn = *lorimet::core::txn::Txn::open(db, "main");
    for (int i = 1; i <= 10000; ++i) {
      lorimet::support::json::Value t = lorimet::support::json::Value::object();
      t["title"] = fmt::format("task number {}", i);
      if (i > 2) t["depends_on"] = {std::to_string(i - 1), std::to_string(i / 2)};
      t["status"] = i % 5 == 0 ? "done" : "open";
      t["holder"] = nullptr;
      t["claims"] = 0;
      (void)txn.put(board::task_key("web", std::to_string(i)), board::value(t, "bench"));
    }
    (void)std::move(txn).commit("setup");
  }
};

Big& big() {
  static Big b;
  return b;
}

void BM_ListPrefix(benchmark::State& state) {
  Big& s = big();
  for (auto _ : state) benchmark::DoNotOptimize(s.db.list("main", "web:task:"));
}
BENCHMARK(BM_ListPrefix)->Unit(benchmark::kMicrosecond);

void BM_List(benchmark::State& state) {
  Big& s = big();
  for (auto _ : state) {
    auto r = s.b.list(s.db, "main", "web", "unfinished");
    if (!r) state.SkipWithError("list failed");
  }
}
BENCHMARK(BM_List)->Unit(benchmark::kMicrosecond);

void BM_Readiness(benchmark::State& state) {
  Big& s = big();
  for (auto _ : state) benchmark::DoNotOptimize(s.b.readiness(s.db, "main", "web"));
}
BENCHMARK(BM_Readiness)->Unit(benchmark::kMicrosecond);

// Each add goes on its own fork, so the namespace stays at 10^4 tasks.
void BM_Add(benchmark::State& state) {
  Big& s = big();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string fork = fmt::format("add-{}", n++);
    (void)s.db.fork("main", fork);
    state.ResumeTiming();
    auto r = s.b.add(s.db, fork, "web", {.title = "one more", .depends_on = {"17"}}, "bench");
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    state.PauseTiming();
    (void)s.db.discard(fork);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Add)->Unit(benchmark::kMicrosecond);

// The same 200-task plan written again and again: it replaces its own open tasks.
void BM_Plan200(benchmark::State& state) {
  Big& s = big();
  std::vector<lorimet::board::plans::PlanTask> plan;
  for (int i = 0; i < 200; ++i) {
    lorimet::board::plans::PlanTask t;
    t.id = fmt::format("p{}", i);
    t.title = "planned step";
    t.depends_on.push_back(std::to_string(1 + i * 37));
    if (i > 0) t.depends_on.push_back(fmt::format("p{}", i - 1));
    plan.push_back(std::move(t));
  }
  (void)s.db.fork("main", "plans");
  for (auto _ : state) {
    auto r = s.b.plan(s.db, "plans", "web", plan, std::nullopt, "bench");
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
}
BENCHMARK(BM_Plan200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
