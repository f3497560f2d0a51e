// The Brain's summary route over HTTP at 10^4 and 10^5 entries of one project (p50, p99,
// answer bytes) and its export at 10^4 (time, file bytes, strings checked for credentials per
// second), each against the floor of the Brain's routes measured in the same run on the same
// store right before each request: one prefix scan of the project with each value turned into
// text. The daemon is the one `lorimet serve` runs (the standard routes), in this process.
//
// The lines after the table give the figures the targets speak of.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/brain/export/export.hpp"
#include "bench/daemon/brain_store.hpp"
#include "bench/daemon/conn.hpp"
#include "support/json.hpp"

using namespace lorimet;
using namespace lorimet_bench::brain;
using lorimet_bench::Conn;

namespace {

std::map<std::string, Figures> figures;
std::map<std::string, double> sizes;

// Times one floor scan and one request after it per iteration, so both meet the same machine.
void measure(benchmark::State& state, const std::string& name, int n, std::string_view target) {
  auto& s = served(n);
  Conn c(s.daemon->port());
  const auto req = brain_request(*s.daemon, target);
  std::size_t bytes = 0;
  std::vector<double> ms, floors;
  for (auto _ : state) {
    floors.push_back(floor_ms(s, n));
    const auto t0 = std::chrono::steady_clock::now();
    const auto a = c.exchange(req);
    const double took = since_ms(t0);
    if (a.status != 200) {
      std::fprintf(stderr, "%s: %d %s\n", name.c_str(), a.status, a.body.substr(0, 200).c_str());
      std::abort();
    }
    bytes = a.body.size();
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  const auto f = percentiles(ms), fl = percentiles(floors);
  figures[fmt::format("{} {}", name, n)] = f;
  figures[fmt::format("floor {} {}", name, n)] = fl;
  sizes[fmt::format("{} {}", name, n)] = static_cast<double>(bytes);
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
  state.counters["floor_p50_ms"] = fl.p50;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Summary(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  measure(state, "summary", n, "/brain/summary?ns=shop");
}

// How many strings the export judged: those its walk meets in the file's data (the summary and
// the entries, skipping the records' own members the walk skips) and the labels it sends.
std::size_t judged(const support::json::Value& v, bool open = false) {
  if (v.is_string()) return 1;
  std::size_t n = 0;
  if (v.is_array())
    for (const auto& e : v) n += judged(e, open);
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      if (open || std::ranges::find(brain::export_::kUnexamined, it.key()) == brain::export_::kUnexamined.end())
        n += judged(it.value(), open || it.key() == "meta");
  return n;
}

void BM_Export(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  measure(state, "export", n, "/brain/export?ns=shop");
  // The same file once more, read back for the count.
  auto& s = served(n);
  Conn c(s.daemon->port());
  const auto file = c.exchange(brain_request(*s.daemon, "/brain/export?ns=shop")).body;
  constexpr std::string_view open = "<script>window.LORIMET_EXPORT = ";
  const auto from = file.find(open) + open.size();
  const auto data = support::json::Value::parse(file.substr(from, file.find(";</script>", from) - from));
  std::size_t strings = judged(data["summary"]);
  for (const auto& [key, e] : data["entries"].items()) strings += judged(e);
  for (const auto& node : data["graph"]["nodes"]) strings += node[2].is_string() ? 1 : 0;
  sizes[fmt::format("export strings {}", n)] = static_cast<double>(strings);
  state.counters["strings"] = static_cast<double>(strings);
}

BENCHMARK(BM_Summary)->Arg(10000)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Arg(100000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export)->Arg(10000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  all_served().clear();
  auto at = [](const std::string& k) { return figures.contains(k) ? figures[k] : Figures{}; };
  const auto s4 = at("summary 10000"), s5 = at("summary 100000"), e4 = at("export 10000");
  const auto f4 = at("floor summary 10000"), f5 = at("floor summary 100000"), fe = at("floor export 10000");
  std::printf("\nsummary p50 at 10^4: %.1f ms (target <= 40), %.0f bytes, %.1fx its floor (%.1f ms)\n", s4.p50,
              sizes["summary 10000"], f4.p50 > 0 ? s4.p50 / f4.p50 : 0, f4.p50);
  std::printf("summary p50 at 10^5: %.1f ms, %.0f bytes, %.1fx its floor (%.1f ms)\n", s5.p50,
              sizes["summary 100000"], f5.p50 > 0 ? s5.p50 / f5.p50 : 0, f5.p50);
  if (s4.p50 > 0) std::printf("summary p50 10^5 / 10^4: %.1fx (target <= 12)\n", s5.p50 / s4.p50);
  std::printf("export at 10^4: p50 %.0f ms (target <= 2000), %.0f file bytes, %.1fx its floor (%.1f ms)\n", e4.p50,
              sizes["export 10000"], fe.p50 > 0 ? e4.p50 / fe.p50 : 0, fe.p50);
  if (e4.p50 > 0)
    std::printf("export strings checked: %.0f, %.0f per second\n", sizes["export strings 10000"],
                sizes["export strings 10000"] / (e4.p50 / 1000));
  return 0;
}
