// How the engine's costs scale with the store's history and a branch's size, on the axes a
// long-lived shared store grows along:
//   - the product's main loop, fork + put + discard, with 1k..300k commits of history on
//     `main` (the peer is the same cycle at 1k commits: the cost should not follow history);
//   - a put that goes over a memory budget and evicts, at 1k..64k entries, beside the same put
//     with no budget (and with every key read first, so the access log is full);
//   - the latency of `get` on `main` while other threads fork, put, merge and discard other
//     branches under a journal that takes 20 ms per batch of records (a slow disk's sync),
//     beside the same gets alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/core/workload.hpp"
#include "core/db.hpp"
#include "core/journal.hpp"
#include "core/txn.hpp"

using lorimet::core::db::Db;

namespace {

using lorimet_bench::key_of;
using lorimet_bench::value_of;

// A database whose `main` has `commits` commits of history (one put each, over 1,000 keys).
Db with_history(std::uint64_t commits) {
  Db db = Db::build("main");
  for (std::uint64_t i = 0; i < commits; ++i) (void)db.put("main", key_of(i % 1000), value_of());
  return db;
}

void BM_ForkPutDiscard(benchmark::State& state) {
  static std::map<std::int64_t, std::unique_ptr<Db>> cache;  // built once per history length
  auto& db = cache[state.range(0)];
  if (!db) db = std::make_unique<Db>(with_history(static_cast<std::uint64_t>(state.range(0))));
  for (auto _ : state) {
    if (!db->fork("main", "try")) state.SkipWithError("fork failed");
    if (!db->put("try", "k", value_of())) state.SkipWithError("put failed");
    if (!db->discard("try")) state.SkipWithError("discard failed");
  }
  state.counters["history"] = static_cast<double>(state.range(0));
  state.counters["commits_held"] = static_cast<double>(db->all_commits().size());
}
BENCHMARK(BM_ForkPutDiscard)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(300000)
    ->Unit(benchmark::kMicrosecond);

// Mode 0: no budget. 1: a budget the head sits at, so every new key evicts one entry.
// 2: the same, with every key read once first (a full access log).
void BM_PutOverBudget(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto mode = state.range(1);
  Db db = Db::build("main");
  {
    auto t = lorimet::core::txn::Txn::open(db, "main");
    for (std::uint64_t i = 0; i < n; ++i) (void)t->put(key_of(i), value_of());
    (void)std::move(*t).commit("load");
  }
  if (mode > 0) {
    const auto weight = (*db.read("main")).entries().weight();
    db.set_budget(weight, 1000);
    if (mode == 2)
      for (std::uint64_t i = 0; i < n; ++i) (void)db.get("main", key_of(i));
  }
  std::uint64_t next = n;
  for (auto _ : state) {
    if (!db.put("main", key_of(next++), value_of())) state.SkipWithError("put failed");
  }
  state.counters["entries"] = static_cast<double>((*db.read("main")).entries().size());
  state.SetLabel(mode == 0 ? "no budget" : mode == 1 ? "budget" : "budget, all read");
}
BENCHMARK(BM_PutOverBudget)
    ->ArgsProduct({{1000, 16000, 64000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// A journal on a slow disk: every batch of records takes 20 ms.
class SlowJournal : public lorimet::core::journal::Journal {
 public:
  std::expected<void, std::string> append(const lorimet::core::journal::Record&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {};
  }
  lorimet::core::journal::Appended append_all(
      std::span<const lorimet::core::journal::Record> records) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {records.size(), std::nullopt};
  }
  std::string describe() const override { return "SlowJournal"; }
};

// Arg 0: gets alone. Arg 1: while 3 threads fork, put, merge and discard other branches.
void BM_GetUnderSlowTopology(benchmark::State& state) {
  Db db = with_history(10000);
  db.set_journal(std::make_shared<SlowJournal>());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> cycles{0};
  std::vector<std::thread> busy;
  if (state.range(0) == 1) {
    for (int t = 0; t < 3; ++t) {
      busy.emplace_back([&db, &stop, &cycles, t] {
        const std::string name = "side" + std::to_string(t);
        while (!stop) {
          (void)db.fork("main", name);
          (void)db.put(name, "k", value_of());
          (void)db.merge("main", name, lorimet::core::merge::MergePolicy::Theirs);
          (void)db.discard(name);
          ++cycles;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them get going
  }
  // The worst single get also catches the scheduler taking the CPU away on a busy machine, so
  // the count of gets over 1 ms is given too: a get waiting for a 20 ms record would show there
  // in the busy run but not in the quiet one.
  double worst = 0;
  std::uint64_t i = 0, over_1ms = 0, over_15ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto e = db.get("main", key_of(i++ % 1000));
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!e || !*e) state.SkipWithError("get failed");
    const double us = std::chrono::duration<double, std::micro>(took).count();
    worst = std::max(worst, us);
    if (us > 1000) ++over_1ms;
    if (us > 15000) ++over_15ms;
  }
  stop = true;
  for (auto& t : busy) t.join();
  state.counters["worst_get_us"] = worst;
  state.counters["gets_over_1ms"] = static_cast<double>(over_1ms);
  state.counters["gets_over_15ms"] = static_cast<double>(over_15ms);
  state.counters["side_cycles"] = static_cast<double>(cycles.load());
  state.SetLabel(state.range(0) == 0 ? "alone" : "beside fork/put/merge/discard at 20 ms a batch");
}
BENCHMARK(BM_GetUnderSlowTopology)->Arg(0)->Arg(1)->MinTime(2.0)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
