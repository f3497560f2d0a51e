// Finding a daemon that already serves (every command's first step), and a start from nothing
// to serving with the stand-in daemon of the tests (process start, lock, endpoint, listen).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "app/daemon/client/lifecycle.hpp"

namespace {

namespace fs = std::filesystem;
using lorimet::daemon::client::ensure_reporting;
using lorimet::daemon::client::stop;

const fs::path kDriver = fs::path(LORIMET_BINARY_DIR) / "tests" / "fake_daemon_driver";

fs::path fresh_dir() {
  char tmpl[] = "/tmp/lorimet-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

void BM_EnsureServing(benchmark::State& state) {
  const fs::path dir = fresh_dir();
  lorimet::launch::Launch fake{kDriver, {"serve"}};
  if (!ensure_reporting(dir, fake, 600, nullptr)) state.SkipWithError("no daemon");
  for (auto _ : state) benchmark::DoNotOptimize(ensure_reporting(dir, fake, 600, nullptr));
  (void)stop(dir);
  fs::remove_all(dir);
}
BENCHMARK(BM_EnsureServing)->Unit(benchmark::kMicrosecond);

void BM_ColdStartToServing(benchmark::State& state) {
  lorimet::launch::Launch fake{kDriver, {"serve"}};
  for (auto _ : state) {
    const fs::path dir = fresh_dir();
    if (!ensure_reporting(dir, fake, 600, nullptr)) state.SkipWithError("no daemon");
    state.PauseTiming();
    (void)stop(dir);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStartToServing)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
