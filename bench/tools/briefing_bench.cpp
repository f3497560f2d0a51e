// The resume briefing on namespaces of 10^3, 10^4 and 10^5 entries (10% facts, 100 tasks, 50
// decisions, 20 handoff notes, the rest plain notes), at budgets 6144 and 1024, through a
// session's call pipeline; against one Db::list of the same namespace in the same run. Each
// repetition times one call; the repetitions report p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/tools/session.hpp"
#include "app/upkeep/facts.hpp"
#include "core/db.hpp"
#include "core/txn.hpp"

using lorimet::support::json::Value;
using lorimet::tools::dispatch::Session;
using lorimet::core::db::Db;

namespace {

// Each repetition is one timed call, giving 101 samples: p50 reads sorted index 50, the exact
// median, and p99 reads index min(100, 101 * 99 / 100) = 99.
constexpr int kRepetitions = 101;

lorimet::core::entry::Value value(std::string text, lorimet::core::entry::Meta meta = {}) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(std::move(text));
  v.meta = std::move(meta);
  return v;
}

// One store per size, built in a single commit.
Db& store(int entries) {
  // Cached per size, so BM_Resume and BM_List with the same range(0) share one store; std::map
  // nodes do not move on insert, so the returned references stay valid.
  static std::map<int, Db> stores;
  auto it = stores.find(entries);
  if (it != stores.end()) return it->second;
  Db db = Db::build("main");
  // Every put below goes into this one transaction, which is committed once at the end.
  auto t = lorimet::core::txn::Txn::open(db, "main");
  const std::string sources = lorimet::upkeep::facts::sources_meta({"src/app.rs", "src/db.rs"});
  // Counts puts of all kinds, so the note loop can top the store up to exactly entries.
  int made = 0;
  auto put = [&](const std::string& key, lorimet::core::entry::Value v) {
    (void)t->put(key, std::move(v));
    ++made;
  };
  // Eight-digit padding keeps the handoff keys in numeric order when they sort as text.
  for (int i = 1; i <= 20; ++i)
    put(fmt::format("proj:handoff:{:08}", i),
        value(fmt::format(R"({{"summary":"session {} ended with the parser half done","done":)"
                          R"(["lexer","tokens"],"next":["grammar","errors","tests"],)"
                          R"("blockers":[],"questions":["which error style?"]}})",
                          i),
              {{"lorimet.by", "agent-a"}}));
  for (int i = 0; i < 50; ++i)
    put(fmt::format("proj:decision:topic-{:03}", i),
        value(fmt::format("decision {}: use the simplest thing that works, because it is cheap", i)));
  // Tasks with i % 3 == 0 are done, 34 of the 100; the other 66 stay open with no holder.
  for (int i = 0; i < 100; ++i)
    put(fmt::format("proj:task:{}", i + 1),
        value(fmt::format(R"({{"title":"task number {}","status":"{}","holder":null,"claims":0}})",
                          i + 1, i % 3 == 0 ? "done" : "open")));
  for (int i = 0; i < entries / 10; ++i)
    put(fmt::format("proj:fact:f{:06}", i),
        value(fmt::format("fact {}: the parser reads tokens from the lexer", i),
              {{std::string(lorimet::upkeep::facts::kSourcesMetaKey), sources}}));
  // Plain notes fill what is left: at 1,000 entries, 20 + 50 + 100 + 100 facts = 270 are made
  // above, so 730 notes follow; at 10^5 it is 10,170 and 89,830.
  for (int i = 0; made < entries; ++i)
    put(fmt::format("proj:note:n{:06}", i), value(fmt::format("a plain note, number {}", i)));
  (void)std::move(*t).commit("fill");
  return stores.emplace(entries, std::move(db)).first->second;
}

double p99(const std::vector<double>& v) {
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
}

double p50(const std::vector<double>& v) {
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

void BM_Resume(benchmark::State& state) {
  // The store for this size is built here, before the timing loop starts.
  Db& db = store(static_cast<int>(state.range(0)));
  auto s = Session::in_namespace(db, "proj");
  s->set_writer("agent-b");
  const Value args = {{"budget", state.range(1)}};
  (void)s->call("lorimet_resume", args);  // the upkeep files its tasks once, outside the timing
  for (auto _ : state) {
    auto r = s->call("lorimet_resume", args);
    if (!r) state.SkipWithError("resume failed");
    benchmark::DoNotOptimize(r);
  }
}

// The peer: one listing of the whole proj namespace on main, with none of the session's work.
void BM_List(benchmark::State& state) {
  Db& db = store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = db.list("main", "proj:");
    benchmark::DoNotOptimize(r);
  }
}

// With budgets each size gets two runs, at 6144 and 1024, so BM_Resume has six runs against
// BM_List's three.
void sizes(benchmark::internal::Benchmark* b, bool budgets) {
  for (int n : {1'000, 10'000, 100'000}) {
    if (budgets) {
      b->Args({n, 6144});
      b->Args({n, 1024});
    } else {
      b->Args({n});
    }
  }
  // One iteration per repetition makes each repetition time a single call; only the aggregates,
  // p50 and p99 among them, are reported.
  b->Iterations(1)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p50", p50)
      ->ComputeStatistics("p99", p99)
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Resume)->Apply([](benchmark::internal::Benchmark* b) { sizes(b, true); });
BENCHMARK(BM_List)->Apply([](benchmark::internal::Benchmark* b) { sizes(b, false); });

}  // namespace

BENCHMARK_MAIN();
