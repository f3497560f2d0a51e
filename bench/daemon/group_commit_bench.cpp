// Many writers on one branch under fsync `always`: durable puts per second, syncs per put and
// latency (p50, p99) with 1, 8 and 64 writers, in process (threads calling Db::put on a store)
// and through the daemon (`lorimet serve`'s routes in this process; MCP clients over HTTP,
// each with its own connection and session, calling lorimet_put), beside the disk's raw sync
// rate: a loop of small appends each followed by fsync, in the same directory, measured at the
// start of the run and again before every point. `ratio_to_raw` is the point's puts per
// second over the raw rate measured just before it: compare within one run only, the disk's
// sync rate varies a lot between runs.
//
// Files go to $LORIMET_BENCH_DIR, else the system's temporary directory (on a real disk, for
// the figures to mean anything).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/daemon/routes.hpp"
#include "app/persist/store.hpp"
#include "bench/daemon/http_client.hpp"
#include "bench/daemon/in_process.hpp"
#include "bench/daemon/latency.hpp"
#include "support/file_ops.hpp"

using namespace lorimet;
namespace fs = std::filesystem;

namespace {

fs::path bench_root() {
  static const fs::path root = [] {
    const char* env = std::getenv("LORIMET_BENCH_DIR");
    fs::path p = (env ? fs::path(env) : fs::temp_directory_path()) /
                 fmt::format("lorimet-group-commit-bench-{}", ::getpid());
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return root;
}

// Every sync the store makes is counted.
std::atomic<std::uint64_t> g_fsyncs{0};
int counting_fsync(int fd) {
  g_fsyncs.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd);
}
const lorimet::support::file_ops::Override g_counting({.fsync = &counting_fsync});

// The raw rate measured last.
double g_raw_per_s = 0;

// Appends 100 bytes and syncs, for about `seconds`; returns syncs per second.
double raw_fsync_rate(double seconds) {
  const fs::path file = bench_root() / "raw-fsync";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const std::string chunk(100, 'r');
  off_t at = 0;
  std::uint64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    if (::pwrite(fd, chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size())) std::abort();
    at += static_cast<off_t>(chunk.size());
    if (::fsync(fd) != 0) std::abort();
    ++n;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(fd);
  fs::remove(file);
  return static_cast<double>(n) / elapsed;
}

void BM_RawFsync(benchmark::State& state) {
  for (auto _ : state) {
    g_raw_per_s = raw_fsync_rate(2.0);
    state.SetIterationTime(2.0);
  }
  state.counters["fsyncs_per_s"] = g_raw_per_s;
}

// Puts per writer at each writer count: about as many syncs' worth of work everywhere.
int per_writer(int writers, int total) { return std::max(20, total / writers); }

void report(benchmark::State& state, std::vector<double> us, std::uint64_t syncs) {
  const double puts = static_cast<double>(us.size());
  lorimet_bench::report(state, std::move(us));
  state.counters["fsyncs_per_put"] = static_cast<double>(syncs) / puts;
  state.counters["raw_fsyncs_per_s"] = g_raw_per_s;
  // puts per second over the raw rate: requests_per_s is a rate counter, finished later, so
  // the ratio is computed from the manual time here.
  state.counters["ratio_to_raw"] = benchmark::Counter(puts / g_raw_per_s, benchmark::Counter::kIsRate);
}

lorimet::core::entry::Value value_of(int i) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(fmt::format("value {} {}", i, std::string(80, 'v')));
  return v;
}

// state.range(0): writers; state.range(1): 1 for `always`, 0 for `never` (the cost of the
// write road without the disk). Threads putting to `main` of a store opened for the point.
void BM_InProcess(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const bool always = state.range(1) != 0;
  const int n = per_writer(writers, always ? 3200 : 64000);
  if (always) g_raw_per_s = raw_fsync_rate(1.0);
  const fs::path dir = bench_root() / fmt::format("in-process-{}", writers);
  fs::remove_all(dir);
  std::vector<double> all;
  std::uint64_t syncs = 0;
  {
    auto opened = persist::Store::open(
        dir, persist::Options{.fsync = always ? persist::wal::FsyncPolicy::Always
                                              : persist::wal::FsyncPolicy::Never});
    if (!opened) std::abort();
    lorimet::core::db::Db& db = opened->db;
    for (auto _ : state) {
      const std::uint64_t before = g_fsyncs.load();
      all = lorimet_bench::timed_clients(state, writers, n, [&](int w) {
        return [&db, w](int i) {
          if (!db.put("main", fmt::format("w{}/{}", w, i), value_of(i))) std::abort();
        };
      });
      syncs = g_fsyncs.load() - before;
    }
  }
  report(state, std::move(all), syncs);
  state.SetLabel(fmt::format("Db::put, {} writer(s), one branch, fsync {}", writers,
                             always ? "always" : "never"));
  fs::remove_all(dir);
}

// state.range(0): clients. MCP clients over HTTP calling lorimet_put on `main`.
void BM_Daemon(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int n = per_writer(clients, 1600);
  g_raw_per_s = raw_fsync_rate(1.0);
  lorimet_bench::InProcessDaemon d(bench_root() / fmt::format("daemon-{}", clients),
                                   persist::Options{.fsync = persist::wal::FsyncPolicy::Always},
                                   daemon::standard_routes);
  std::vector<double> all;
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_fsyncs.load();  // opening sessions writes nothing
    all = lorimet_bench::timed_clients(state, clients, n, [&](int c) {
      auto conn = std::make_shared<lorimet_bench::Conn>(d.port());
      auto session = std::make_shared<std::string>(
          lorimet_bench::open_mcp_session(d, *conn, fmt::format("group-commit-{}", c)));
      return [&d, conn, session, c](int i) {
        const auto body = fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"lorimet_put",)"
            R"("arguments":{{"key":"gc/c{}/{}","value":"value {} {}"}}}}}})",
            i + 1, c, i, i, std::string(80, 'v'));
        const auto a = conn->exchange(lorimet_bench::http_request(d, "POST", "/mcp", body, *session));
        if (lorimet_bench::mcp_failed(a)) {
          std::fprintf(stderr, "failed: %d %s\n", a.status, a.body.c_str());
          std::abort();
        }
      };
    });
    syncs = g_fsyncs.load() - before;
  }
  report(state, std::move(all), syncs);
  state.SetLabel(fmt::format("MCP lorimet_put over HTTP, {} client(s), one branch", clients));
}

}  // namespace

BENCHMARK(BM_RawFsync)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcess)
    ->ArgsProduct({{1, 8, 64}, {1}})
    ->Args({1, 0})
    ->Args({64, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Daemon)->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
