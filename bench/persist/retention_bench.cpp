// Bounded history: what a store costs as its history grows over 100 live keys, with a retention
// of 10,000 commits against the same writes with no retention (0: every commit kept), in the
// same run.
//
// BM_Growth: sixteen writer threads overwrite 100 keys of `main` on a store with a Folder running
// (as `lorimet serve` runs it), in a child process each step, until 10^4, 10^5 and 10^6 commits
// are in the data directory; the child then folds once more, as the daemon does at its stop. At
// each point: the writing process's resident memory (`rss_mb`: what a daemon that had made
// those commits holds, the allocator's free lists included; `held_mb`: the same after the last
// fold and malloc_trim, what the store itself keeps), the log's and the snapshot's size, and a cold start in a fresh process
// (`start_ms`, the time Store::open takes, and `start_rss_mb`, its resident memory after it:
// medians of five).
// Filling runs under fsync `never` (the disk's sync rate would only make it slower); the cold
// start opens under `always`, as the daemon does.
//
// BM_WritesWhileFolding: sixteen writers under fsync `always` on a store whose `main` already
// holds 20,000 commits, with a retention of 10,000 and a thread that folds whenever the window is
// passed by the margin, spaced as the daemon's Folder spaces them or not, against the same with
// no retention: put p50/p99, and each fold's time.
//
// BM_GrowthWithAnEarlyFork: the same growth with a retention of 10 at 10^5 and 10^6 commits on
// main, with branches forked from main at the start: one discarded, left alive, or merged back
// and left alive, or three (one alive, one merged back, one criss-crossed with main). A branch
// forked long ago must not stop the history from folding, and the history graph a fold keeps
// (every commit's place) must not be held or read whole: beside the log, the snapshot and the
// graph's file (`graph_b_per_commit`: its bytes over the commits made), what the last fold took
// (`fold_ms`), and, medians of five fresh processes, the start and the merge base search between
// main and the first early branch (`base_us`; the first search of the process, which reads what
// it walks from the disk and checks it against its checksums, `first_base_us`), and the memory of the last once it has put 3,000
// more commits, folded and searched again (`work_rss_mb`).
//
// Files go to $LORIMET_BENCH_DIR, else the system's temporary directory.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/persist/folder.hpp"
#include "app/persist/store.hpp"

namespace persist = lorimet::persist;
namespace fs = std::filesystem;

namespace {

constexpr int kWriters = 16;
constexpr int kKeys = 100;
constexpr std::uint64_t kRetention = 10000;

fs::path bench_root() {
  static const fs::path root = [] {
    const char* env = std::getenv("LORIMET_BENCH_DIR");
    fs::path p = (env ? fs::path(env) : fs::temp_directory_path()) /
                 fmt::format("lorimet-retention-bench-{}", ::getpid());
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return root;
}

lorimet::core::entry::Value value_of(int writer, std::uint64_t i) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(fmt::format("client {} write {} {}", writer, i, std::string(40, 'v')));
  return v;
}

// This process's resident memory, in MB.
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

persist::Opened open_or_die(const fs::path& dir, persist::Options options) {
  auto o = persist::Store::open(dir, options);
  if (!o) {
    std::fprintf(stderr, "cannot open %s: %s\n", dir.c_str(), o.error().message().c_str());
    std::exit(2);
  }
  return std::move(*o);
}

// ---- the child processes ----

// `write DIR RETENTION COMMITS`: writes until `main` holds COMMITS commits in all (counting from
// its sequence), folding in the background; prints the resident memory before the last fold,
// after it, the commits held and what the last fold took.
int child_write(const fs::path& dir, std::uint64_t retention, std::uint64_t commits) {
  auto o = open_or_die(dir, {persist::wal::FsyncPolicy::Never, retention});
  auto folder = std::make_unique<persist::Folder>(o.db, o.store, [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
  });
  const std::uint64_t at = (*o.db.log("main", 1))[0].seq;
  std::atomic<std::uint64_t> next{at};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (std::uint64_t i; (i = next.fetch_add(1)) < commits;)
        if (!o.db.put("main", fmt::format("key/{}", i % kKeys), value_of(w, i))) std::abort();
    });
  for (auto& t : threads) t.join();
  const double rss = rss_mb();
  const auto t0 = std::chrono::steady_clock::now();
  folder->finish();
  const double fold_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // What the store holds once folded, without the memory the allocator keeps for reuse.
  ::malloc_trim(0);
  std::printf("%f %f %zu %f\n", rss, rss_mb(), o.db.commit_count(), fold_ms);
  return 0;
}

// `forked DIR RETENTION COMMITS SHAPE`: as `write`, with a branch `early` forked from main
// before anything else and given a few puts of its own; SHAPE 0 discards it, 1 leaves it
// alive, 2 merges it back into main and leaves it alive; 3 leaves it alive beside `early-m`,
// merged back, and `early-x`, criss-crossed with main (each merged into the other). The first
// call makes the branches.
int child_write_forked(const fs::path& dir, std::uint64_t retention, std::uint64_t commits, int shape) {
  {
    using lorimet::core::merge::MergePolicy;
    auto o = open_or_die(dir, {persist::wal::FsyncPolicy::Never, retention});
    auto early = [&](const char* name) {
      if (!o.db.fork("main", name)) std::abort();
      for (int i = 0; i < 5; ++i)
        if (!o.db.put(name, fmt::format("{}/{}", name, i), value_of(0, i))) std::abort();
    };
    if (!o.db.has_branch("early") && (*o.db.log("main", 1))[0].seq == 0) {
      if (!o.db.put("main", "key/0", value_of(0, 0))) std::abort();
      early("early");
      if (shape == 0 && !o.db.discard("early")) std::abort();
      if (shape == 2 && !o.db.merge("early", "main", MergePolicy::Theirs)) std::abort();
      if (shape == 3) {
        early("early-m");
        early("early-x");
        if (!o.db.merge("early-m", "main", MergePolicy::Theirs) || !o.db.put("main", "key/1", value_of(0, 1)) ||
            !o.db.fork("early-x", "early-x0") || !o.db.fork("main", "main0") ||
            !o.db.merge("main0", "early-x", MergePolicy::Theirs) || !o.db.merge("early-x0", "main", MergePolicy::Theirs) ||
            !o.db.discard("early-x0") || !o.db.discard("main0"))
          std::abort();
      }
    }
  }
  return child_write(dir, retention, commits);
}

// `open DIR RETENTION WORK`: prints how long opening the store took (ms), the memory after it,
// (with a branch `early`) the median of five merge base searches between it and main (µs), and
// with WORK 1 the memory once it has done what a daemon does next: 3,000 puts on main, a fold,
// and the searches again.
int child_open(const fs::path& dir, std::uint64_t retention, bool work) {
  const auto t0 = std::chrono::steady_clock::now();
  // Under `always` as the daemon opens it; the one that goes on working writes under `never`.
  auto o = open_or_die(dir, {work ? persist::wal::FsyncPolicy::Never : persist::wal::FsyncPolicy::Always, retention});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double rss = rss_mb();
  double first_us = 0;
  auto searches = [&] {
    if (!o.db.has_branch("early")) return 0.0;
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
      const auto s = std::chrono::steady_clock::now();
      auto bases = o.db.merge_bases("main", *o.db.head("early"), *o.db.head("main"));
      took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
      if (!bases || bases->empty()) std::abort();
    }
    if (first_us == 0) first_us = took[0];
    std::sort(took.begin(), took.end());
    return took[2];
  };
  const double base_us = searches();
  double work_rss = 0;
  if (work) {
    for (std::uint64_t i = 0; i < 3000; ++i)
      if (!o.db.put("main", fmt::format("key/{}", i % kKeys), value_of(0, i))) std::abort();
    if (!o.store->fold(o.db)) std::abort();
    (void)searches();
    work_rss = rss_mb();
  }
  std::printf("%f %f %f %f %f\n", ms, rss, base_us, work_rss, first_us);
  return 0;
}

// Runs this program again with `args` and gives what it printed.
std::string run_child(const std::string& args) {
  const std::string command = fmt::format("'{}' --retention-child {}", fs::read_symlink("/proc/self/exe").string(), args);
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) std::abort();
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "child failed: %s\n", command.c_str());
    std::abort();
  }
  return out;
}

// What a store written in `dir` by a child holds (its RSS and what it held, as the child said),
// its files' sizes, and what opening it again in another child costs, as counters ending `tag`.
void counters_of_store(benchmark::State& state, const fs::path& dir, std::uint64_t retention, const std::string& tag,
                       double rss, double held) {
  // Five opens, the last of which goes on working: the medians of what they say.
  std::vector<double> start_ms, start_rss, base_us, first_us;
  double work_rss = 0;
  for (int i = 0; i < 5; ++i) {
    double ms = 0, mb = 0, us = 0, work = 0, first = 0;
    if (std::sscanf(run_child(fmt::format("open '{}' {} {}", dir.string(), retention, i == 4 ? 1 : 0)).c_str(),
                    "%lf %lf %lf %lf %lf", &ms, &mb, &us, &work, &first) != 5)
      std::abort();
    start_ms.push_back(ms);
    start_rss.push_back(mb);
    base_us.push_back(us);
    first_us.push_back(first);
    work_rss = work;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (median(base_us) > 0) state.counters["base_us_" + tag] = median(base_us);
  if (median(first_us) > 0) state.counters["first_base_us_" + tag] = median(first_us);
  state.counters["rss_mb_" + tag] = rss;
  state.counters["held_mb_" + tag] = held;
  state.counters["log_mb_" + tag] = static_cast<double>(size_of(dir / "lorimet.wal")) / 1e6;
  state.counters["snapshot_mb_" + tag] = static_cast<double>(size_of(dir / "lorimet.snapshot")) / 1e6;
  state.counters["start_ms_" + tag] = median(start_ms);
  state.counters["start_rss_mb_" + tag] = median(start_rss);
  state.counters["work_rss_mb_" + tag] = work_rss;
}

// ---- the benchmarks ----

// state.range(0): the retention.
void BM_Growth(benchmark::State& state) {
  const std::uint64_t retention = static_cast<std::uint64_t>(state.range(0));
  const fs::path dir = bench_root() / fmt::format("growth-{}", retention);
  for (auto _ : state) {
    fs::remove_all(dir);
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::uint64_t commits : {10000ull, 100000ull, 1000000ull}) {
      const std::string tag = commits == 10000 ? "1e4" : commits == 100000 ? "1e5" : "1e6";
      double rss = 0, held = 0, commits_held = 0, fold_ms = 0;
      if (std::sscanf(run_child(fmt::format("write '{}' {} {}", dir.string(), retention, commits)).c_str(), "%lf %lf %lf %lf",
                      &rss, &held, &commits_held, &fold_ms) != 4)
        std::abort();
      counters_of_store(state, dir, retention, tag, rss, held);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetLabel(fmt::format("retention {}, {} writers over {} keys", retention, kWriters, kKeys));
  fs::remove_all(dir);
}

// state.range(0): what becomes of the branches forked from main at the start (0 discarded, 1
// left alive, 2 merged back and left alive, 3 three of them); a retention of 10, 10^5 and 10^6
// commits on main.
void BM_GrowthWithAnEarlyFork(benchmark::State& state) {
  constexpr std::uint64_t kSmall = 10;
  const int shape = static_cast<int>(state.range(0));
  const fs::path dir = bench_root() / fmt::format("early-fork-{}", shape);
  for (auto _ : state) {
    fs::remove_all(dir);
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::uint64_t commits : {100000ull, 1000000ull}) {
      const std::string tag = commits == 100000 ? "1e5" : "1e6";
      double rss = 0, held = 0, commits_held = 0, fold_ms = 0;
      if (std::sscanf(run_child(fmt::format("forked '{}' {} {} {}", dir.string(), kSmall, commits, shape)).c_str(),
                      "%lf %lf %lf %lf", &rss, &held, &commits_held, &fold_ms) != 4)
        std::abort();
      state.counters["commits_held_" + tag] = commits_held;
      state.counters["fold_ms_" + tag] = fold_ms;
      const double graph = static_cast<double>(size_of(dir / "lorimet.graph"));
      state.counters["graph_mb_" + tag] = graph / 1e6;
      state.counters["graph_b_per_commit_" + tag] = graph / static_cast<double>(commits);
      counters_of_store(state, dir, kSmall, tag, rss, held);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetLabel(shape == 0   ? "the fork discarded"
                 : shape == 1 ? "the fork alive"
                 : shape == 2 ? "the fork merged back, alive"
                              : "three forks: alive, merged back, criss-crossed");
  fs::remove_all(dir);
}

// state.range(0): the retention; state.range(1): 1 to space folds as the daemon's Folder does
// (Folder::kMinBetween), 0 to fold whenever due.
void BM_WritesWhileFolding(benchmark::State& state) {
  const std::uint64_t retention = static_cast<std::uint64_t>(state.range(0));
  const bool spaced = state.range(1) != 0;
  const fs::path dir = bench_root() / fmt::format("folding-{}", retention);
  fs::remove_all(dir);
  {
    auto o = open_or_die(dir, {persist::wal::FsyncPolicy::Never, 0});
    for (std::uint64_t i = 0; i < 2 * kRetention; ++i)
      if (!o.db.put("main", fmt::format("key/{}", i % kKeys), value_of(0, i))) std::abort();
  }
  auto o = open_or_die(dir, {persist::wal::FsyncPolicy::Always, retention});
  std::vector<double> latencies, folds;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread folder([&] {
      if (retention == 0) return;
      // As the daemon's Folder does (with `spaced`; else checking every millisecond): a fold
      // whenever `main` passes its window by the margin.
      auto last = std::chrono::steady_clock::now() - persist::Folder::kMinBetween;
      while (!stop.load()) {
        const bool due = spaced ? persist::Folder::due(o.db, retention, std::chrono::steady_clock::now() - last)
                                : o.db.fold_due(retention, persist::Folder::margin(retention));
        if (due) {
          auto f = o.store->fold(o.db);
          if (!f) std::abort();
          last = std::chrono::steady_clock::now();
          folds.push_back(static_cast<double>(f->took.count()) / 1000.0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::mutex mu;
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    const auto until = t0 + std::chrono::seconds(4);
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&, w] {
        std::vector<double> mine;
        for (std::uint64_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
          const auto s = std::chrono::steady_clock::now();
          if (!o.db.put("main", fmt::format("key/{}", i % kKeys), value_of(w, i))) std::abort();
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
        }
        std::lock_guard lk(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    stop = true;
    folder.join();
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["puts_per_s"] = benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
  state.counters["folds"] = static_cast<double>(folds.size());
  if (!folds.empty()) {
    std::sort(folds.begin(), folds.end());
    state.counters["fold_ms_p50"] = folds[folds.size() / 2];
    state.counters["fold_ms_max"] = folds.back();
  }
  state.SetLabel(fmt::format("retention {}, {} writers, fsync always{}", retention, kWriters,
                             retention == 0 ? "" : spaced ? ", folds spaced" : ", folds whenever due"));
}

}  // namespace

BENCHMARK(BM_Growth)->Arg(kRetention)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_GrowthWithAnEarlyFork)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WritesWhileFolding)->Args({kRetention, 1})->Args({kRetention, 0})->Args({0, 0})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--retention-child") == 0) {
    if (argc == 6 && std::strcmp(argv[2], "write") == 0)
      return child_write(argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
    if (argc == 6 && std::strcmp(argv[2], "open") == 0)
      return child_open(argv[3], std::strtoull(argv[4], nullptr, 10), std::strcmp(argv[5], "1") == 0);
    if (argc == 7 && std::strcmp(argv[2], "forked") == 0)
      return child_write_forked(argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10),
                                std::atoi(argv[6]));
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_root());
  return 0;
}
