// The persistent map against std::map, measured in the same run: bulk insert, point reads,
// full iteration, copying, and one change after a copy (the branch-state pattern: copy a
// state, change one key).
#include "core/pmap.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using PMap = lorimet::core::pmap::Map<std::uint64_t>;
using SMap = std::map<std::string, std::uint64_t, std::less<>>;

constexpr std::size_t kKeys = 1'000'000;

// Random 17-byte keys (beyond the small-string buffer, like most stored keys).
const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v;
    v.reserve(kKeys);
    std::mt19937_64 rng(42);
    char buf[32];
    for (std::size_t i = 0; i < kKeys; ++i) {
      std::snprintf(buf, sizeof buf, "k%016llx", static_cast<unsigned long long>(rng()));
      v.emplace_back(buf);
    }
    return v;
  }();
  return k;
}

// Lookups in an order unrelated to insertion.
const std::vector<std::size_t>& probe_order() {
  static const std::vector<std::size_t> p = [] {
    std::vector<std::size_t> v(kKeys);
    std::mt19937_64 rng(7);
    for (auto& x : v) x = rng() % kKeys;
    return v;
  }();
  return p;
}

const PMap& full_pmap() {
  static const PMap m = [] {
    PMap x;
    for (std::size_t i = 0; i < kKeys; ++i) x.set(keys()[i], i);
    return x;
  }();
  return m;
}

const SMap& full_smap() {
  static const SMap m = [] {
    SMap x;
    for (std::size_t i = 0; i < kKeys; ++i) x.insert_or_assign(keys()[i], i);
    return x;
  }();
  return m;
}

void BM_Insert_Pmap(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    PMap m;
    for (std::size_t i = 0; i < kKeys; ++i) m.set(k[i], i);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_Insert_Pmap)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Insert_StdMap(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    SMap m;
    for (std::size_t i = 0; i < kKeys; ++i) m.insert_or_assign(k[i], i);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_Insert_StdMap)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Get_Pmap(benchmark::State& state) {
  const PMap& m = full_pmap();
  const auto& k = keys();
  const auto& p = probe_order();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(k[p[i]]));
    if (++i == kKeys) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get_Pmap);

void BM_Get_StdMap(benchmark::State& state) {
  const SMap& m = full_smap();
  const auto& k = keys();
  const auto& p = probe_order();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(k[p[i]]));
    if (++i == kKeys) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get_StdMap);

void BM_Iterate_Pmap(benchmark::State& state) {
  const PMap& m = full_pmap();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& e : m) sum += e.second + e.first.size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_Iterate_Pmap)->Unit(benchmark::kMillisecond);

void BM_Iterate_StdMap(benchmark::State& state) {
  const SMap& m = full_smap();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& e : m) sum += e.second + e.first.size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_Iterate_StdMap)->Unit(benchmark::kMillisecond);

void BM_Copy_Pmap(benchmark::State& state) {
  const PMap& m = full_pmap();
  for (auto _ : state) {
    PMap c = m;
    benchmark::DoNotOptimize(c.size());
  }
}
BENCHMARK(BM_Copy_Pmap);

void BM_Copy_StdMap(benchmark::State& state) {
  const SMap& m = full_smap();
  for (auto _ : state) {
    SMap c = m;
    benchmark::DoNotOptimize(c.size());
  }
}
BENCHMARK(BM_Copy_StdMap)->Unit(benchmark::kMillisecond);

// Copy the whole map, then change one key in the copy; the copy is then dropped.
void BM_CopyThenSet_Pmap(benchmark::State& state) {
  const PMap& m = full_pmap();
  const auto& k = keys();
  std::size_t i = 0;
  for (auto _ : state) {
    PMap c = m;
    c.set(k[probe_order()[i]], i);
    benchmark::DoNotOptimize(c.size());
    if (++i == kKeys) i = 0;
  }
}
BENCHMARK(BM_CopyThenSet_Pmap);

void BM_CopyThenSet_StdMap(benchmark::State& state) {
  const SMap& m = full_smap();
  const auto& k = keys();
  std::size_t i = 0;
  for (auto _ : state) {
    SMap c = m;
    c.insert_or_assign(k[probe_order()[i]], i);
    benchmark::DoNotOptimize(c.size());
    if (++i == kKeys) i = 0;
  }
}
BENCHMARK(BM_CopyThenSet_StdMap)->Unit(benchmark::kMillisecond);

// A chain of states, each a copy of the previous with one change, all kept alive (how branch
// states accumulate). Per change: O(log n) path copy.
void BM_ChainedCopySet_Pmap(benchmark::State& state) {
  const auto& k = keys();
  std::vector<PMap> states;
  states.reserve(1 << 20);
  states.push_back(full_pmap());
  std::size_t i = 0;
  for (auto _ : state) {
    PMap next = states.back();
    next.set(k[probe_order()[i]], i);
    states.push_back(std::move(next));
    if (++i == kKeys) i = 0;
    if (states.size() == (1u << 20)) {
      state.PauseTiming();
      states.erase(states.begin(), states.end() - 1);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ChainedCopySet_Pmap);

// What one version costs when every version is kept (each commit holds its map): a chain of
// 10^5 states, each a copy of the previous with one key set, over a map of range(0) keys.
// range(1) == 0 replaces values of present keys; 1 inserts keys not yet present. Values are
// shared pointers like the engine's entries, all to one object, so the figure is the map's own
// memory. Reports heap bytes still held per version (mallinfo2) and the time of one step.
void BM_ChainRetained_Pmap(benchmark::State& state) {
  using EMap = lorimet::core::pmap::Map<std::shared_ptr<const std::string>>;
  constexpr std::size_t kSteps = 100'000;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const bool fresh = state.range(1) != 0;
  const auto& k = keys();
  const auto value = std::make_shared<const std::string>(64, 'v');
  std::vector<std::string> targets;
  targets.reserve(kSteps);
  std::mt19937_64 rng(99);
  char buf[40];
  for (std::size_t i = 0; i < kSteps; ++i) {
    if (fresh) {
      // Same shape as the stored keys, so they land all over the key space.
      std::snprintf(buf, sizeof buf, "k%016llx+", static_cast<unsigned long long>(rng()));
      targets.emplace_back(buf);
    } else {
      targets.push_back(k[rng() % n]);
    }
  }
  double retained = 0, ns_per_step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<EMap> chain;
    chain.reserve(kSteps + 1);
    {
      EMap base;
      for (std::size_t i = 0; i < n; ++i) base.set(k[i], value);
      chain.push_back(std::move(base));
    }
    const std::size_t before = mallinfo2().uordblks;
    const auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (std::size_t i = 0; i < kSteps; ++i) {
      EMap next = chain.back();
      next.set(targets[i], value);
      chain.push_back(std::move(next));
    }
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t after = mallinfo2().uordblks;
    retained = static_cast<double>(after - before) / kSteps;
    ns_per_step = std::chrono::duration<double, std::nano>(t1 - t0).count() / kSteps;
    chain.clear();
    state.ResumeTiming();
  }
  state.counters["retained_B_per_version"] = retained;
  state.counters["ns_per_step"] = ns_per_step;
}
BENCHMARK(BM_ChainRetained_Pmap)
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_Diff_Pmap_3Changes(benchmark::State& state) {
  const PMap& a = full_pmap();
  PMap b = a;
  b.set(keys()[10], 1);
  b.set("new key", 2);
  b.erase(keys()[500000]);
  for (auto _ : state) {
    std::size_t n = 0;
    PMap::diff(
        a, b, [](std::uint64_t x, std::uint64_t y) { return x == y; },
        [&](std::string_view, const std::uint64_t*, const std::uint64_t*) { ++n; });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Diff_Pmap_3Changes);

}  // namespace

BENCHMARK_MAIN();
