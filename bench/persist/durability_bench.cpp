// Durable write throughput of the store against SQLite (WAL journal mode, synchronous FULL and
// NORMAL) doing the same puts, and against the disk's own limit: a loop of small appends each
// followed by fsync, measured in the same run. Also the speed of replaying a log on open.
//
// Every figure is items (puts or fsyncs) per second; compare within one run only, the disk's
// sync rate varies a lot between runs. Files go to $LORIMET_BENCH_DIR, else the system's
// temporary directory (it must be on a real disk for the figures to mean anything).
#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/persist/store.hpp"
#include "app/persist/wal.hpp"

namespace persist = lorimet::persist;
namespace wal = lorimet::persist::wal;
namespace fs = std::filesystem;

namespace {

const std::string kValue(100, 'v');

fs::path bench_root() {
  static const fs::path root = [] {
    const char* env = std::getenv("LORIMET_BENCH_DIR");
    fs::path base = env ? fs::path(env) : fs::temp_directory_path();
    fs::path p = base / fmt::format("lorimet-durability-bench-{}", ::getpid());
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return root;
}

fs::path fresh_dir(const std::string& name) {
  fs::path p = bench_root() / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

lorimet::core::entry::Value value() {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(kValue);
  return v;
}

// The physical limit: append 120 bytes (about one frame) and fsync, over and over.
void BM_RawFsync(benchmark::State& state) {
  fs::path p = fresh_dir("raw") / "file";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string buf(120, 'x');
  off_t off = 0;
  for (auto _ : state) {
    if (::pwrite(fd, buf.data(), buf.size(), off) != static_cast<ssize_t>(buf.size()))
      state.SkipWithError("write failed");
    off += static_cast<off_t>(buf.size());
    if (::fsync(fd) != 0) state.SkipWithError("fsync failed");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFsync)->UseRealTime()->MinTime(1.0);

// The log alone: one framed record per append under `always`.
void BM_WalAppendAlways(benchmark::State& state) {
  fs::path p = fresh_dir("wal") / "lorimet.wal";
  auto w = wal::Wal::open(p, wal::FsyncPolicy::Always);
  if (!w) return state.SkipWithError(w.error().message().c_str());
  std::string payload(120, 'x');
  for (auto _ : state)
    if (!w->append_payload(payload)) state.SkipWithError("append failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalAppendAlways)->UseRealTime()->MinTime(1.0);

// Store puts. Arg 0: always, 1: interval. With threads, each thread writes its own branch
// (puts into one branch are serialised by the engine), so their syncs can be shared.
struct StoreFixture {
  std::mutex mu;
  std::optional<persist::Opened> opened;
  std::atomic<std::uint64_t> counter{0};
};
StoreFixture g_store;

void BM_StorePut(benchmark::State& state) {
  const auto policy = state.range(0) == 0 ? wal::FsyncPolicy::Always : wal::FsyncPolicy::Interval;
  if (state.thread_index() == 0) {
    g_store.opened.reset();  // close the previous run's store before its directory goes
    auto o = persist::Store::open(fresh_dir(fmt::format("store-{}-{}", state.range(0),
                                                       state.threads())),
                                  {policy, 0});
    if (!o) {
      state.SkipWithError(o.error().message().c_str());
    } else {
      for (int t = 0; t < state.threads(); ++t)
        (void)o->db.create_branch(fmt::format("b{}", t), *o->db.head("main"));
      g_store.opened.emplace(std::move(*o));
    }
  }
  // Google Benchmark starts the timed loop of all threads together, after thread 0's setup.
  const std::string branch = fmt::format("b{}", state.thread_index());
  const auto v = value();
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto r = g_store.opened->db.put(branch, fmt::format("k{}", i++), v);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorePut)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StorePut)->Arg(0)->Threads(8)->UseRealTime()->MinTime(1.0);

// SQLite in WAL mode, one autocommit INSERT OR REPLACE per put. Arg: 2 = FULL, 1 = NORMAL.
struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  explicit Sqlite(const fs::path& file, int synchronous) {
    sqlite3_open(file.c_str(), &db);
    sqlite3_busy_timeout(db, 60000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, synchronous == 2 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value BLOB)", nullptr,
                 nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv(key, value) VALUES(?1, ?2)", -1, &put,
                       nullptr);
  }
  ~Sqlite() {
    sqlite3_finalize(put);
    sqlite3_close(db);
  }
  bool insert(const std::string& key) {
    sqlite3_bind_text(put, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
    int rc = sqlite3_step(put);
    sqlite3_reset(put);
    return rc == SQLITE_DONE;
  }
};

void BM_SqlitePut(benchmark::State& state) {
  // Each thread its own connection (SQLite serialises writers itself). Threads reach this
  // point in any order, so the directory is made by whichever comes first.
  std::unique_ptr<Sqlite> db;
  {
    static std::mutex open_mu;
    std::lock_guard lk(open_mu);
    fs::path dir = bench_root() / fmt::format("sqlite-{}-{}", state.range(0), state.threads());
    fs::create_directories(dir);
    db = std::make_unique<Sqlite>(dir / "kv.db", static_cast<int>(state.range(0)));
  }
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (!db->insert(fmt::format("t{}-k{}", state.thread_index(), i++))) {
      state.SkipWithError(sqlite3_errmsg(db->db));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqlitePut)->Arg(2)->Arg(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SqlitePut)->Arg(2)->Threads(8)->UseRealTime()->MinTime(1.0);

// A directory whose log holds `n` puts of distinct keys (about 200 bytes of log each).
fs::path replay_dir(int n) {
  const fs::path d = bench_root() / fmt::format("replay-{}", n);
  if (fs::exists(d / "lorimet.wal")) return d;
  fs::remove_all(d);
  fs::create_directories(d);
  auto o = persist::Store::open(d, {wal::FsyncPolicy::Never, 0});
  for (int i = 0; i < n; ++i) (void)o->db.put("main", fmt::format("key-{:08}", i), value());
  return d;
}

// Replay: open a directory whose log holds 10^5 puts (about 20 MB). Bytes per second of log.
// The database is freed outside the timed part: closing is not opening.
void BM_Replay(benchmark::State& state) {
  const fs::path dir = replay_dir(100000);
  const auto bytes = fs::file_size(dir / "lorimet.wal");
  for (auto _ : state) {
    auto o = persist::Store::open(dir, {wal::FsyncPolicy::Never, 0});
    if (!o || o->log_records != 100000) state.SkipWithError("replay failed");
    state.PauseTiming();
    o = std::unexpected(persist::OpenError(lorimet::core::error::Error::EmptyKey{}));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(100000 * state.iterations());
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The log reader alone over the same file (frames, checksums and record decoding).
void BM_WalRead(benchmark::State& state) {
  const fs::path log = replay_dir(100000) / "lorimet.wal";
  const auto bytes = fs::file_size(log);
  for (auto _ : state) {
    auto r = wal::read(log);
    if (!r || r->records.size() != 100000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WalRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Peak memory while opening a log of n commits, beside the memory the open database keeps
// and the log's size. Linux resets the peak through /proc/self/clear_refs.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
  return 0;
}
void BM_OpenPeakMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path dir = replay_dir(n);
  double peak = 0, kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const std::uint64_t before = status_kib("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    state.ResumeTiming();
    auto o = persist::Store::open(dir, {wal::FsyncPolicy::Never, 0});
    state.PauseTiming();
    if (!o || o->log_records != static_cast<std::uint64_t>(n)) state.SkipWithError("open failed");
    peak = static_cast<double>(status_kib("VmHWM:") - before) / 1024;
    kept = static_cast<double>(status_kib("VmRSS:") - before) / 1024;
    o = std::unexpected(persist::OpenError(lorimet::core::error::Error::EmptyKey{}));
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = peak;
  state.counters["database_MiB"] = kept;
  state.counters["log_MiB"] = static_cast<double>(fs::file_size(dir / "lorimet.wal")) / (1 << 20);
}
BENCHMARK(BM_OpenPeakMemory)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_store.opened.reset();
  fs::remove_all(bench_root());
  return 0;
}
