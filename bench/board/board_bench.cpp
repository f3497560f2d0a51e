// The task board: a claim plus its release set against two plain puts of the same bytes (the
// commits a claim and a release make, without the board's reading, lease table and retry
// loop), and claims per second from 8 threads on distinct tasks. Measured in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/board/board.hpp"
#include "core/db.hpp"

namespace {

namespace board = lorimet::board;
using lorimet_core::db::Db;

constexpr std::string_view kTask = R"({"title":"write the release notes","status":"open","holder":null,"claims":0})";

lorimet_core::entry::Value task_value() {
  lorimet_core::entry::Value v;
  v.value = lorimet_core::entry::Bytes(std::string(kTask));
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
BENCHMARK(BM_ClaimAndRelease);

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
BENCHMARK(BM_TwoPuts);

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

}  // namespace

BENCHMARK_MAIN();
