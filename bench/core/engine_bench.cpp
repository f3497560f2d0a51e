// Storage engine throughput: puts and gets at 10^4..10^6 keys on 1 and 8 branches against
// SQLite (in memory, and a WAL file with synchronous=OFF) with the same key/value workload;
// forks of large branches; reads at a past sequence deep in a long history.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/core/workload.hpp"
#include "core/db.hpp"
#include "core/journal.hpp"
#include "core/search.hpp"
#include "core/txn.hpp"

using lorimet::core::db::Db;
using lorimet::core::entry::Bytes;
using lorimet::core::entry::Value;

namespace {

using lorimet_bench::key_of;
using lorimet_bench::kPayload;
using lorimet_bench::value_of;

constexpr int kBranches = 8;
// A database whose `branches` branches each hold n keys, loaded in one transaction.
Db loaded_db(std::uint64_t n, int branches) {
  Db db = Db::build("b0");
  auto t = lorimet::core::txn::Txn::open(db, "b0");
  for (std::uint64_t i = 0; i < n; ++i) (void)t->put(key_of(i), value_of());
  (void)std::move(*t).commit("load");
  for (int b = 1; b < branches; ++b) (void)db.fork("b0", "b" + std::to_string(b));
  return db;
}

// One database per benchmark run, shared by its threads.
struct Shared {
  std::mutex mu;
  std::unique_ptr<Db> db;
};
Shared g_shared;

void LorimetPut(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  if (state.thread_index() == 0) g_shared.db = std::make_unique<Db>(loaded_db(n, kBranches));
  std::mt19937_64 rng(state.thread_index());
  const std::string branch = "b" + std::to_string(state.thread_index());
  const Value v = value_of();
  for (auto _ : state) {
    auto r = g_shared.db->put(branch, key_of(rng() % n), v);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["keys"] = static_cast<double>(n);
}

void LorimetGet(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  if (state.thread_index() == 0) g_shared.db = std::make_unique<Db>(loaded_db(n, kBranches));
  std::mt19937_64 rng(state.thread_index());
  const std::string branch = "b" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto r = g_shared.db->get(branch, key_of(rng() % n));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- SQLite peer: table kv(key TEXT PRIMARY KEY, value BLOB), one statement per operation.

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  ~Sqlite() {
    sqlite3_finalize(put);
    sqlite3_finalize(get);
    sqlite3_close(db);
  }
  void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  void open(const std::string& path, const std::string& table) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    if (path != ":memory:") {
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=OFF");
    }
    exec(("CREATE TABLE IF NOT EXISTS " + table + "(key TEXT PRIMARY KEY, value BLOB)").c_str());
    sqlite3_prepare_v2(db, ("INSERT OR REPLACE INTO " + table + " VALUES(?1, ?2)").c_str(), -1,
                       &put, nullptr);
    sqlite3_prepare_v2(db, ("SELECT value FROM " + table + " WHERE key = ?1").c_str(), -1, &get,
                       nullptr);
  }
  void do_put(const std::string& k) {
    sqlite3_bind_text(put, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, kPayload.data(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
    sqlite3_step(put);
    sqlite3_reset(put);
  }
  std::size_t do_get(const std::string& k) {
    sqlite3_bind_text(get, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    std::size_t n = 0;
    if (sqlite3_step(get) == SQLITE_ROW) n = static_cast<std::size_t>(sqlite3_column_bytes(get, 0));
    sqlite3_reset(get);
    return n;
  }
  void load(std::uint64_t n) {
    exec("BEGIN");
    for (std::uint64_t i = 0; i < n; ++i) do_put(key_of(i));
    exec("COMMIT");
  }
};

const std::string kSqliteFile = "/tmp/lorimet_engine_bench.sqlite";

// File mode: one file, one table per branch, one connection per thread (writers serialise on
// the file's write lock as SQLite requires). Memory mode: one private database per thread.
std::unique_ptr<Sqlite> sqlite_for(benchmark::State& state, bool file, std::uint64_t n) {
  auto s = std::make_unique<Sqlite>();
  const std::string table = "kv" + std::to_string(state.thread_index());
  s->open(file ? kSqliteFile : ":memory:", table);
  s->load(n);
  return s;
}

void remove_sqlite_file() {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(kSqliteFile + suffix);
}

template <bool kFile, bool kPut>
void SqliteOp(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  if (kFile && state.thread_index() == 0) remove_sqlite_file();
  std::unique_ptr<Sqlite> s;
  {
    // Loading runs one thread at a time so that file-mode loads do not wait on each other.
    static std::mutex load_mu;
    std::lock_guard lock(load_mu);
    s = sqlite_for(state, kFile, n);
  }
  std::mt19937_64 rng(state.thread_index());
  for (auto _ : state) {
    if constexpr (kPut) {
      s->do_put(key_of(rng() % n));
    } else {
      benchmark::DoNotOptimize(s->do_get(key_of(rng() % n)));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void SqliteMemoryPut(benchmark::State& s) { SqliteOp<false, true>(s); }
void SqliteWalPut(benchmark::State& s) { SqliteOp<true, true>(s); }
void SqliteMemoryGet(benchmark::State& s) { SqliteOp<false, false>(s); }
void SqliteWalGet(benchmark::State& s) { SqliteOp<true, false>(s); }

// ---- forks: constant time whatever the branch's size.

void LorimetFork(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  Db db = loaded_db(n, 1);
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto r = db.fork("b0", "f" + std::to_string(i++));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- reading at a past sequence in a long history, against walking first parents.

struct History {
  std::once_flag once;
  std::unique_ptr<Db> db;
  std::uint64_t head_seq = 0;
};
History g_history;

constexpr std::uint64_t kHistory = 200000;

Db& history_db() {
  std::call_once(g_history.once, [] {
    g_history.db = std::make_unique<Db>(Db::build("main"));
    for (std::uint64_t i = 0; i < kHistory; ++i)
      (void)g_history.db->put("main", key_of(i % 16), value_of());
    g_history.head_seq = kHistory;
  });
  return *g_history.db;
}

void LorimetAtSeq(benchmark::State& state) {
  Db& db = history_db();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto v = db.at("main", rng() % 1000);  // deep: near the start of the history
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["history"] = static_cast<double>(kHistory);
}

// The plain first-parent walk from the head, one commit lookup per step.
void FirstParentWalkAtSeq(benchmark::State& state) {
  Db& db = history_db();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    const std::uint64_t seq = rng() % 1000;
    auto c = *db.commit(*db.head("main"));
    while (c->seq > seq) c = *db.commit(c->parents.front());
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}


// ---- diff and merge of two 10^6-key branches that differ in 10 keys.

constexpr std::uint64_t kLarge = 1000000;

Db& large_db() {
  static Db db = loaded_db(kLarge, 1);
  return db;
}

void LorimetDiffLarge(benchmark::State& state) {
  Db& db = large_db();
  static bool once = [&] {
    (void)db.fork("b0", "diff-a");
    for (int i = 0; i < 10; ++i) (void)db.put("diff-a", key_of(i * 99991), Value{});
    return true;
  }();
  (void)once;
  for (auto _ : state) {
    auto d = db.diff("b0", "diff-a");
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same difference by a merge-join over every key of both maps.
void FullMergeJoinDiffLarge(benchmark::State& state) {
  Db& db = large_db();
  static bool once = [&] {
    if (!db.has_branch("diff-a")) {
      (void)db.fork("b0", "diff-a");
      for (int i = 0; i < 10; ++i) (void)db.put("diff-a", key_of(i * 99991), Value{});
    }
    return true;
  }();
  (void)once;
  for (auto _ : state) {
    auto a = *db.read("b0");
    auto b = *db.read("diff-a");
    std::size_t changes = 0;
    auto x = a.entries().begin(), y = b.entries().begin();
    const auto xe = a.entries().end(), ye = b.entries().end();
    while (x != xe || y != ye) {
      if (y == ye || (x != xe && x.key() < y.key())) { ++changes; ++x; continue; }
      if (x == xe || y.key() < x.key()) { ++changes; ++y; continue; }
      if (!x.value()->content_eq(*y.value())) ++changes;
      ++x;
      ++y;
    }
    benchmark::DoNotOptimize(changes);
  }
  state.SetItemsProcessed(state.iterations());
}

void LorimetMergeLarge(benchmark::State& state) {
  Db& db = large_db();
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string t = "mt" + std::to_string(round), s = "ms" + std::to_string(round);
    ++round;
    (void)db.fork("b0", t);
    (void)db.fork("b0", s);
    for (int i = 0; i < 5; ++i) {
      (void)db.put(t, key_of(i * 7919), Value{});
      (void)db.put(s, key_of(500000 + i * 7919), Value{});
    }
    state.ResumeTiming();
    auto out = db.merge(s, t, lorimet::core::merge::MergePolicy::Fail);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- puts on 10^5 entries: no budget, a budget not reached, a budget exceeded on every put.

void LorimetPutWithBudget(benchmark::State& state) {
  constexpr std::uint64_t n = 100000;
  Db db = loaded_db(n, 1);
  const std::uint64_t total = (*db.read("b0")).entries().weight();
  if (state.range(0) == 1) db.set_budget(total * 2, 100);
  if (state.range(0) == 2) db.set_budget(total - 1, 100);  // each put evicts about one entry
  std::mt19937_64 rng(3);
  const Value v = value_of();
  for (auto _ : state) {
    auto r = db.put("b0", key_of(n + rng()), v);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "no budget" : state.range(0) == 1 ? "within budget"
                                                                         : "over budget");
}

// ---- top-10 search over 10^5 entries of 768 dimensions.

constexpr int kDim = 768;
constexpr std::uint64_t kVectors = 100000;

struct Vectors {
  std::unique_ptr<Db> db;
  std::vector<float> query;
};

Vectors& vectors() {
  static Vectors v = [] {
    Vectors out;
    out.db = std::make_unique<Db>(Db::build("main"));
    std::mt19937 rng(11);
    std::normal_distribution<float> nd;
    auto t = lorimet::core::txn::Txn::open(*out.db, "main");
    for (std::uint64_t i = 0; i < kVectors; ++i) {
      Value val;
      val.value = Bytes(std::string("x"));
      std::vector<float> e(kDim);
      for (auto& x : e) x = nd(rng);
      val.embedding = std::move(e);
      (void)t->put(key_of(i), std::move(val));
    }
    (void)std::move(*t).commit("load");
    out.query.resize(kDim);
    for (auto& x : out.query) x = nd(rng);
    return out;
  }();
  return v;
}

void LorimetSearchTop10(benchmark::State& state) {
  Vectors& v = vectors();
  for (auto _ : state) {
    auto hits = v.db->search("main", v.query, 10);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}

// Score every entry the same way into one list, sort it all, keep ten.
void PlainScanTop10(benchmark::State& state) {
  Vectors& v = vectors();
  for (auto _ : state) {
    auto view = *v.db->read("main");
    std::vector<std::pair<float, std::string>> all;
    float qq = 0;
    for (float x : v.query) qq += x * x;
    const float qn = std::sqrt(qq);
    for (auto it = view.entries().begin(); it != view.entries().end(); ++it) {
      const auto& e = *it.value()->embedding;
      float dot = 0, ee = 0;
      for (int i = 0; i < kDim; ++i) {
        dot += v.query[i] * e[i];
        ee += e[i] * e[i];
      }
      const float d = qn * std::sqrt(ee);
      all.emplace_back(d > 0 && std::isfinite(d) ? dot / d : 0.0f, it.key());
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    all.resize(10);
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}

// ---- replay of a log with 10^4 discards (each a fork with one commit of its own), among
// 10^4 commits on the default branch.

std::vector<lorimet::core::journal::Record> discard_log() {
  struct Keep : lorimet::core::journal::Journal {
    std::vector<lorimet::core::journal::Record> records;
    std::expected<void, std::string> append(const lorimet::core::journal::Record& r) override {
      records.push_back(r);
      return {};
    }
  };
  auto journal = std::make_shared<Keep>();
  Db db = Db::build("main");
  db.set_journal(journal);
  for (int i = 0; i < 10000; ++i) {
    (void)db.put("main", key_of(i), value_of());
    const std::string name = "try" + std::to_string(i);
    (void)db.fork("main", name);
    (void)db.put(name, "scratch", value_of());
    (void)db.discard(name);
  }
  return journal->records;
}

void LorimetReplayDiscards(benchmark::State& state) {
  static const auto records = discard_log();
  const bool deferred = state.range(0) == 1;
  for (auto _ : state) {
    Db db = Db::build("main");
    if (deferred) db.begin_replay();
    for (const auto& r : records) (void)db.apply_record(r);
    if (deferred) db.end_replay();
    benchmark::DoNotOptimize(db);
  }
  state.SetItemsProcessed(state.iterations() * records.size());
  state.SetLabel(deferred ? "one sweep at the end" : "a sweep per discard");
}

constexpr std::int64_t kPutIterations = 200000;
constexpr std::int64_t kGetIterations = 1000000;

}  // namespace

#define SIZES Arg(10000)->Arg(100000)->Arg(1000000)
BENCHMARK(LorimetPut)->SIZES->Iterations(kPutIterations)->UseRealTime();
BENCHMARK(SqliteMemoryPut)->SIZES->Iterations(kPutIterations)->UseRealTime();
BENCHMARK(SqliteWalPut)->SIZES->Iterations(kPutIterations)->UseRealTime();
BENCHMARK(LorimetPut)->SIZES->Iterations(kPutIterations / 4)->Threads(kBranches)->UseRealTime();
BENCHMARK(SqliteMemoryPut)->SIZES->Iterations(kPutIterations / 4)->Threads(kBranches)->UseRealTime();
BENCHMARK(SqliteWalPut)->SIZES->Iterations(kPutIterations / 4)->Threads(kBranches)->UseRealTime();
BENCHMARK(LorimetGet)->SIZES->Iterations(kGetIterations)->UseRealTime();
BENCHMARK(SqliteMemoryGet)->SIZES->Iterations(kGetIterations)->UseRealTime();
BENCHMARK(SqliteWalGet)->SIZES->Iterations(kGetIterations)->UseRealTime();
BENCHMARK(LorimetGet)->SIZES->Iterations(kGetIterations / 4)->Threads(kBranches)->UseRealTime();
BENCHMARK(SqliteMemoryGet)->SIZES->Iterations(kGetIterations / 4)->Threads(kBranches)->UseRealTime();
BENCHMARK(SqliteWalGet)->SIZES->Iterations(kGetIterations / 4)->Threads(kBranches)->UseRealTime();
BENCHMARK(LorimetFork)->Arg(10000)->Arg(1000000)->Iterations(100000);
BENCHMARK(LorimetAtSeq)->Iterations(100000);
BENCHMARK(FirstParentWalkAtSeq)->Iterations(20);
BENCHMARK(LorimetDiffLarge)->Iterations(10000);
BENCHMARK(FullMergeJoinDiffLarge)->Iterations(5);
BENCHMARK(LorimetMergeLarge)->Iterations(2000);
BENCHMARK(LorimetPutWithBudget)->Arg(0)->Arg(1)->Arg(2)->Iterations(5000);
BENCHMARK(LorimetSearchTop10)->Iterations(20);
BENCHMARK(PlainScanTop10)->Iterations(20);
BENCHMARK(LorimetReplayDiscards)->Arg(1)->Arg(0)->Iterations(1);
// Faulting in fresh heap pages costs tens of microseconds each on some virtual machines, which
// would charge whichever benchmark runs first for the heap's growth. Grow and keep the heap
// once, up front, so every benchmark (ours and SQLite's) starts from the same warm allocator.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 32768; ++i) {  // 2 GiB in 64 KiB blocks, every page touched
      blocks.emplace_back(new char[64 << 10]);
      for (int p = 0; p < (64 << 10); p += 4096) blocks.back()[p] = 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
