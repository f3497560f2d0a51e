// The cost of a merge as the target's history grows: 10^3..10^5 commits on `main`, two side
// branches merged into it along the way, and a source forked from an early commit (the base
// lies at the bottom of the history) or from the head (the base is a commit or two away).
// The second must not follow the history's length. And the cost of folding such a history, and
// how long a fold holds writers back as the live branches grow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/core/workload.hpp"
#include "core/db.hpp"

using lorimet::core::db::Db;
using lorimet::core::merge::MergePolicy;

namespace {

using lorimet_bench::key_of;
using lorimet_bench::value_of;

// `main` with `commits` puts over 1,000 keys; a branch forked at a tenth is merged at a third,
// one forked at a half is merged at two thirds, each after a few puts of its own.
Db with_merged_history(std::uint64_t commits) {
  Db db = Db::build("main");
  for (std::uint64_t i = 0; i < commits; ++i) {
    if (i == commits / 10) (void)db.fork("main", "side-a");
    if (i == commits / 2) (void)db.fork("main", "side-b");
    if (i == commits / 10 + 1 || i == commits / 2 + 1) {
      const char* side = i < commits / 2 ? "side-a" : "side-b";
      for (int j = 0; j < 5; ++j) (void)db.put(side, key_of(2000 + j), value_of());
    }
    if (i == commits / 3) (void)db.merge("side-a", "main", MergePolicy::Theirs);
    if (i == 2 * commits / 3) (void)db.merge("side-b", "main", MergePolicy::Theirs);
    (void)db.put("main", key_of(i % 1000), value_of());
  }
  (void)db.discard("side-a");
  (void)db.discard("side-b");
  return db;
}

// Arguments: the history's length, and 0 for a source forked at seq 5, 1 for one forked at the
// head. Each merge goes into a fresh fork of `main` with one put of its own, so every iteration
// merges the same shapes.
void BM_MergeBase(benchmark::State& state) {
  static std::map<std::int64_t, std::unique_ptr<Db>> cache;  // built once per history length
  auto& db = cache[state.range(0)];
  if (!db) db = std::make_unique<Db>(with_merged_history(static_cast<std::uint64_t>(state.range(0))));
  const bool from_head = state.range(1) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    if (from_head) {
      (void)db->fork("main", "src");
    } else {
      (void)db->fork_at("main", 5, "src");
    }
    (void)db->put("src", "theirs", value_of());
    (void)db->fork("main", "dst");
    (void)db->put("dst", "ours", value_of());
    state.ResumeTiming();
    auto out = db->merge("src", "dst", MergePolicy::Fail);
    if (!out) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    (void)db->discard("src");
    (void)db->discard("dst");
    state.ResumeTiming();
  }
  state.counters["history"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_MergeBase)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"commits", "from_head"})
    ->Unit(benchmark::kMicrosecond);

// A fold of that history with a retention of 1,000: arguments the history's length, and 1 to
// keep a branch forked at seq 5 alive (with a few puts of its own), 0 for none. Each iteration
// folds a fresh copy, built while the timer is paused; the time is the fold's alone.
void BM_Fold(benchmark::State& state) {
  const auto commits = static_cast<std::uint64_t>(state.range(0));
  const bool early = state.range(1) == 1;
  std::uint64_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Db db = with_merged_history(commits);
    if (early) {
      (void)db.fork_at("main", 5, "early");
      for (int j = 0; j < 5; ++j) (void)db.put("early", key_of(3000 + j), value_of());
    }
    state.ResumeTiming();
    auto folded = db.fold(1000);
    if (!folded) state.SkipWithError("fold failed");
    state.PauseTiming();
    kept = folded ? folded->kept.size() : 0;
    benchmark::DoNotOptimize(folded);
    state.ResumeTiming();
  }
  state.counters["history"] = static_cast<double>(commits);
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_Fold)
    ->ArgsProduct({{100000}, {0, 1}})
    ->ArgNames({"commits", "early_fork"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A fold of a history that merges often, as autopilot's forks make it: every fourth step on main
// forks a branch, puts twice on it and once on main, and merges it back (a merge commit), with a
// branch forked at seq 5 kept alive beside them all. Built with a fold every 1,000 steps
// (retention 10), as the daemon folds; the time is that of one more fold, 500 steps (some 600
// commits and 125 merges) after the last, and `base_us` that of the search between main and the
// early branch afterwards. Argument: the steps.
void BM_FoldMergingOften(benchmark::State& state) {
  const auto commits = static_cast<std::uint64_t>(state.range(0));
  Db db = Db::build("main");
  std::uint64_t made = 0;
  // Every value written differs, so that every put makes a commit and every merge is one.
  auto value = [&](int part) {
    lorimet::core::entry::Value v = value_of();
    v.value = lorimet::core::entry::Bytes(std::to_string(made) + "/" + std::to_string(part));
    return v;
  };
  auto grow = [&](std::uint64_t to) {
    while (made < to) {
      if (made == 5) {
        (void)db.fork("main", "early");
        for (int j = 0; j < 5; ++j) (void)db.put("early", key_of(3000 + j), value(j));
      }
      if (made % 4 == 3) {
        (void)db.fork("main", "side");
        (void)db.put("side", key_of(made % 1000), value(0));
        (void)db.put("side", key_of((made + 1) % 1000), value(1));
        (void)db.put("main", key_of((made + 2) % 1000), value(2));
        if (db.merge("side", "main", MergePolicy::Theirs)->kind != lorimet::core::merge::MergeKind::Merged) std::abort();
        (void)db.discard("side");
      } else {
        (void)db.put("main", key_of(made % 1000), value(0));
      }
      if (++made % 1000 == 500) (void)db.fold(10);
    }
  };
  grow(commits);
  for (auto _ : state) {
    state.PauseTiming();
    grow(made + 1000);
    state.ResumeTiming();
    auto folded = db.fold(10);
    if (!folded) state.SkipWithError("fold failed");
  }
  state.counters["history"] = static_cast<double>(commits);
  const auto t0 = std::chrono::steady_clock::now();
  auto bases = db.merge_bases("main", *db.head("early"), *db.head("main"));
  state.counters["base_us"] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  state.counters["bases"] = bases ? static_cast<double>(bases->size()) : -1;
  state.counters["held"] = static_cast<double>(db.commit_count());

}
BENCHMARK(BM_FoldMergingOften)->Arg(10000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

// How long a fold holds writers back: `branches` live branches forked from `main` at points
// spread over its line, each then written to until its line is `line` commits long (every line
// as long as main's). One fold first (as the daemon's folds follow one another), then each
// branch moves on by a few commits, and the fold timed is the next one, while a writer puts on
// the branches one after another. `hold_ms` is the longest a put waited while that fold ran
// (the figure that matters: every write waits while the writer queue is held); `put_ms` the
// longest before it, with nothing folding; `fold_ms` the fold's own time.
void BM_FoldHold(benchmark::State& state) {
  const auto branches = static_cast<std::uint64_t>(state.range(0));
  const auto line = static_cast<std::uint64_t>(state.range(1));
  // Few keys, so that a history of 10^5..10^6 commits stays small in memory.
  auto key = [](std::uint64_t i) { return key_of(i % 32); };
  // Every value differs, so that every put makes a commit.
  std::uint64_t made = 0;
  auto value = [&made] {
    lorimet::core::entry::Value v = value_of();
    v.value = lorimet::core::entry::Bytes(std::to_string(++made));
    return v;
  };
  auto name = [](std::uint64_t i) { return "b" + std::to_string(i); };
  for (auto _ : state) {
    state.PauseTiming();
    Db db = Db::build("main");
    std::uint64_t next_fork = 0;
    for (std::uint64_t seq = 1; seq <= line; ++seq) {
      while (next_fork < branches && next_fork * line / branches < seq) (void)db.fork("main", name(next_fork++));
      (void)db.put("main", key(seq), value());
    }
    while (next_fork < branches) (void)db.fork("main", name(next_fork++));
    for (std::uint64_t b = 0; b < branches; ++b)
      for (std::uint64_t seq = b * line / branches + 1; seq < line; ++seq) (void)db.put(name(b), key(seq), value());
    if (!db.fold(1000)) std::abort();
    for (std::uint64_t b = 0; b < branches; ++b)
      for (int j = 0; j < 3; ++j) (void)db.put(name(b), key(j), value());
    // The writer, and its longest wait: before the fold, then during it.
    std::atomic<int> phase{0};  // 0 before the fold, 1 during it, 2 done
    double before = 0, during = 0;
    std::uint64_t puts = 0;
    std::thread writer([&] {
      std::uint64_t n = 0;
      while (phase.load() < 2) {
        const int p = phase.load();
        const auto t0 = std::chrono::steady_clock::now();
        (void)db.put(name(n % branches), key(n), value());
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (p == 0) before = std::max(before, ms);
        // A put that started while the fold ran waited for it, however late it ends.
        if (p == 1) {
          during = std::max(during, ms);
          ++puts;
        }
        ++n;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    phase.store(1);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto folded = db.fold(1000);
    const double fold_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    phase.store(2);
    writer.join();
    if (!folded) state.SkipWithError("fold failed");
    state.counters["fold_ms"] = fold_ms;
    state.counters["hold_ms"] = during;
    state.counters["put_ms"] = before;
    state.counters["puts"] = static_cast<double>(puts);
    state.counters["held"] = static_cast<double>(db.commit_count());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FoldHold)
    ->Args({10, 10000})
    ->Args({100, 10000})
    ->Args({1000, 1000})
    ->ArgNames({"branches", "line"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
