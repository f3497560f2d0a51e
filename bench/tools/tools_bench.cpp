// The tool pipeline's cost over the engine: lorimet_get and lorimet_put through Session::call
// against Db::get and Db::put on one 10^5-key store, with and without an event bus that has a
// subscriber; lorimet_put of a 1 KiB and a 64 KiB value of memory notes, and of 1 KiB of notes
// that all speak of credentials (whose credential guard reads the whole value); and the word search tool over 10^4 entries against upkeep::find::rank of the same
// documents. Each pair is measured in the same run; repetitions report the median.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/tools/session.hpp"
#include "app/upkeep/find.hpp"
#include "bench/guard/memory_values.hpp"
#include "core/db.hpp"
#include "core/txn.hpp"

using lorimet::support::json::Value;
using lorimet::tools::dispatch::Session;
using lorimet::core::db::Db;

namespace {

constexpr int kKeys = 100'000;
constexpr int kDocs = 10'000;
constexpr int kRepetitions = 5;

std::string key_of(int i) { return fmt::format("proj:note:{:06}", i); }

// A store of 10^5 keys, built in a single commit.
Db filled() {
  Db d = Db::build("main");
  auto t = lorimet::core::txn::Txn::open(d, "main");
  for (int i = 0; i < kKeys; ++i) {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes(fmt::format("value number {} of the store", i));
    (void)t->put(key_of(i), std::move(v));
  }
  (void)std::move(*t).commit("fill");
  return d;
}

// One such store shared by the benchmarks that leave it as they found it.
Db& big_store() {
  static Db db = filled();
  return db;
}

struct Hooked {
  std::shared_ptr<Session> session;
  std::shared_ptr<lorimet::events::Events> bus;
  std::optional<lorimet::events::Subscription> sub;
};

// A session on the big store, with (1) or without (0) an event bus and a subscriber.
Hooked session_for(const benchmark::State& state) {
  Hooked h;
  h.session = Session::in_namespace(big_store(), "proj");
  h.session->set_writer("bench");
  if (state.range(0)) {
    h.bus = std::make_shared<lorimet::events::Events>();
    h.sub.emplace(h.bus->subscribe());
    h.session->events = h.bus;
  }
  return h;
}

void DbGet(benchmark::State& state) {
  Db& db = big_store();
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto e = db.get("main", key_of(static_cast<int>(rng() % kKeys)));
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(DbGet)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void CallGet(benchmark::State& state) {
  Hooked h = session_for(state);
  std::mt19937 rng(1);
  Value args = Value::object();
  for (auto _ : state) {
    args["key"] = key_of(static_cast<int>(rng() % kKeys));
    auto r = h.session->call("lorimet_get", args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(CallGet)->ArgName("hook")->Arg(0)->Arg(1)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void DbPut(benchmark::State& state) {
  Db& db = big_store();
  std::mt19937 rng(2);
  for (auto _ : state) {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes("a new value for an old key");
    v.meta.emplace("lorimet.by", "bench");
    auto id = db.put("main", key_of(static_cast<int>(rng() % kKeys)), v);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(DbPut)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void CallPut(benchmark::State& state) {
  Hooked h = session_for(state);
  std::mt19937 rng(2);
  Value args = Value::object();
  args["value"] = "a new value for an old key";
  for (auto _ : state) {
    args["key"] = key_of(static_cast<int>(rng() % kKeys));
    auto r = h.session->call("lorimet_put", args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(CallPut)->ArgName("hook")->Arg(0)->Arg(1)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// lorimet_put of a value of state.range(0) bytes, made of notes that hold no credential (notes
// that all speak of credentials with state.range(1)).
void CallPutSized(benchmark::State& state) {
  Hooked h;
  h.session = Session::in_namespace(big_store(), "proj");
  h.session->set_writer("bench");
  std::mt19937 rng(3);
  Value args = Value::object();
  args["value"] = lorimet_bench::memory_value(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  args["key"] = key_of(0);
  if (auto r = h.session->call("lorimet_put", args); !r) state.SkipWithError("the put was refused");
  for (auto _ : state) {
    args["key"] = key_of(static_cast<int>(rng() % kKeys));
    auto r = h.session->call("lorimet_put", args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(CallPutSized)
    ->ArgNames({"bytes", "credential_notes"})
    ->Args({1 << 10, 0})
    ->Args({64 << 10, 0})
    ->Args({1 << 10, 1})
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// lorimet_put under a memory budget on a store of its own (10^5 keys in one directory, so each
// put also looks at 2,001 of them for similar keys). Arg 0: a budget twice the store, never
// reached. Arg 1: a budget the store sits at, so every put of a new key evicts about one entry.
void CallPutBudget(benchmark::State& state) {
  static std::map<std::int64_t, Db> stores;
  auto found = stores.find(state.range(0));
  if (found == stores.end()) {
    Db d = filled();
    const std::uint64_t weight = (*d.read("main")).entries().weight();
    d.set_budget(state.range(0) == 0 ? 2 * weight : weight, 1000);
    found = stores.emplace(state.range(0), std::move(d)).first;
  }
  auto session = Session::in_namespace(found->second, "proj");
  session->set_writer("bench");
  std::mt19937 rng(2);
  int next = kKeys;
  Value args = Value::object();
  args["value"] = "a new value for an old key";
  for (auto _ : state) {
    args["key"] = state.range(0) == 0 ? key_of(static_cast<int>(rng() % kKeys)) : key_of(next++);
    auto r = session->call("lorimet_put", args);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(state.range(0) == 0 ? "within budget" : "over budget");
}
BENCHMARK(CallPutBudget)->ArgName("over")->Arg(0)->Arg(1)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// 10^4 notes of 30 words each from a small vocabulary, on their own store.
struct Corpus {
  Db db = Db::build("main");
  std::vector<std::string> keys, texts;
  std::vector<lorimet::upkeep::find::Doc> docs;
};

// Filled in place: the peer's documents point into the corpus's own strings.
void fill(Corpus& c) {
  std::vector<std::string> vocabulary = {"deploy", "pipeline", "config", "login", "token",
                                         "cache",  "database", "migration", "release"};
  for (int i = 0; i < 500; ++i) vocabulary.push_back(fmt::format("word{}", i));
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  auto t = lorimet::core::txn::Txn::open(c.db, "main");
  for (int i = 0; i < kDocs; ++i) {
    std::string text;
    for (int w = 0; w < 30; ++w) (text += w ? " " : "") += vocabulary[pick(rng)];
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes(text);
    (void)t->put(fmt::format("proj:note:{:05}", i), std::move(v));
  }
  (void)std::move(*t).commit("fill");
  // The peer ranks the very documents the tool lists.
  auto listed = c.db.list("main", "");
  for (const auto& [key, e] : *listed) {
    c.keys.push_back(key);
    c.texts.push_back(e->value.str());
  }
  for (std::size_t i = 0; i < c.keys.size(); ++i) c.docs.push_back({c.keys[i], c.texts[i]});
}

const Corpus& corpus() {
  static Corpus c;
  static const bool filled = (fill(c), true);
  (void)filled;
  return c;
}

constexpr std::string_view kQuery = "deploy pipeline config";

void FindRank(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto hits = lorimet::upkeep::find::rank(c.docs, kQuery, 10);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(FindRank)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void CallWordSearch(benchmark::State& state) {
  const Corpus& c = corpus();
  auto session = Session::in_namespace(c.db, "proj");
  Value args = Value::object();
  args["text"] = kQuery;
  for (auto _ : state) {
    auto r = session->call("lorimet_search", args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(CallWordSearch)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
