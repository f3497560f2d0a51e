// The Brain's graph route over HTTP at 10^4 and 10^5 entries of one project (p50, p99, answer
// bytes), against a floor measured in the same run on the same store, one scan before each
// request: one prefix scan of those entries with each value turned into text. Then a tool call
// (MCP tools/call of lorimet_get) alone and while 16 clients reload the 10^5-entry graph in a
// loop, in alternating blocks. The daemon is the one `lorimet serve` runs (the standard
// routes), in this process, on a store filled beforehand.
//
// The summary after the table gives the ratios the targets speak of: graph p50 at 10^4, the
// 10^5 p50 over the 10^4 one, each p50 over its floor, and the tool call's p99 while reloading
// over its p99 alone.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/daemon/routes.hpp"
#include "bench/daemon/brain_store.hpp"
#include "bench/daemon/conn.hpp"
#include "core/txn.hpp"
#include "support/unicode.hpp"

using namespace lorimet;
using lorimet_bench::Conn;
using namespace lorimet_bench::brain;
namespace fs = std::filesystem;

namespace {

std::map<std::string, Figures> figures;

// Both sizes in one loop: each iteration times, for 10^4 and then for 10^5 entries, one floor
// scan and one graph request after it. The machine's speed drifts over seconds (other load,
// the host's own states); measured in turn, both sizes and their floors meet it alike, so the
// ratio of the two compares like with like. The iteration's time is its two requests'.
void BM_GraphRoute(benchmark::State& state) {
  struct Size {
    int n;
    Served& s;
    Conn c;
    std::string req;
    std::vector<double> ms, floors;
    std::size_t bytes = 0;
  };
  std::vector<std::unique_ptr<Size>> sizes;
  for (const int n : {10000, 100000}) {
    auto& s = served(n);
    sizes.push_back(std::unique_ptr<Size>(new Size{n, s, Conn(s.daemon->port()), graph_request(*s.daemon), {}, {}}));
  }
  for (auto _ : state) {
    double took = 0;
    for (auto& z : sizes) {
      z->floors.push_back(floor_ms(z->s, z->n));
      const auto t0 = std::chrono::steady_clock::now();
      const auto a = z->c.exchange(z->req);
      const double ms = since_ms(t0);
      if (a.status != 200) {
        std::fprintf(stderr, "graph: %d %s\n", a.status, a.body.substr(0, 200).c_str());
        std::abort();
      }
      z->bytes = a.body.size();
      z->ms.push_back(ms);
      took += ms;
    }
    state.SetIterationTime(took / 1000);
  }
  for (const auto& z : sizes) {
    const auto f = percentiles(z->ms), fl = percentiles(z->floors);
    figures[fmt::format("graph {}", z->n)] = f;
    figures[fmt::format("floor {}", z->n)] = fl;
    state.counters[fmt::format("p50_ms_{}", z->n)] = f.p50;
    state.counters[fmt::format("p99_ms_{}", z->n)] = f.p99;
    state.counters[fmt::format("floor_p50_ms_{}", z->n)] = fl.p50;
    state.counters[fmt::format("answer_bytes_{}", z->n)] = static_cast<double>(z->bytes);
  }
}

// One MCP session on its own connection, calling lorimet_get.
class McpClient {
 public:
  explicit McpClient(const lorimet_bench::InProcessDaemon& d) : d_(d), conn_(d.port()) {
    const auto init = conn_.exchange(post(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
        R"("capabilities":{},"clientInfo":{"name":"brain-bench","version":"1"}}})"));
    std::string head = init.head;
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = head.find("\r\nmcp-session-id: ");
    if (init.status != 200 || at == std::string::npos) std::abort();
    const auto from = at + 18, end = init.head.find("\r\n", from);
    session_ = fmt::format("Mcp-Session-Id: {}\r\n", init.head.substr(from, end - from));
    (void)conn_.exchange(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  }
  void get(int i) {
    const auto a = conn_.exchange(post(fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"lorimet_get","arguments":{{"key":"shop:note:n{}"}}}}}})",
        i + 1, 5 + 10 * (i % 100))));
    if (a.status != 200 || a.body.find("\"isError\":true") != std::string::npos) {
      std::fprintf(stderr, "tool call: %d %s\n", a.status, a.body.c_str());
      std::abort();
    }
  }

 private:
  std::string post(std::string_view body) const {
    return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                       "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n{}"
                       "Content-Length: {}\r\n\r\n{}",
                       d_.port(), d_.token(), session_, body.size(), body);
  }
  const lorimet_bench::InProcessDaemon& d_;
  Conn conn_;
  std::string session_;
};

// Clients reloading the 10^5-entry graph in a loop, which can be paused: a paused client sends
// nothing more, and pause() returns once no reload is in flight (queued ones included).
class Reloaders {
 public:
  Reloaders(const lorimet_bench::InProcessDaemon& d, int clients) {
    for (int r = 0; r < clients; ++r)
      threads_.emplace_back([this, &d] {
        Conn c(d.port());
        const auto req = graph_request(d);
        std::unique_lock lk(mu_);
        for (;;) {
          cv_.wait(lk, [&] { return running_ || ending_; });
          if (ending_) return;
          ++in_flight_;
          lk.unlock();
          if (c.exchange(req).status != 200) std::abort();
          lk.lock();
          --in_flight_;
          ++reloads_;
          cv_.notify_all();
        }
      });
  }
  ~Reloaders() {
    {
      std::lock_guard lk(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Returns once every client has a reload in flight.
  void resume() {
    std::unique_lock lk(mu_);
    running_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return in_flight_ == static_cast<int>(threads_.size()); });
  }
  void pause() {
    std::unique_lock lk(mu_);
    running_ = false;
    cv_.wait(lk, [&] { return in_flight_ == 0; });
  }
  long reloads() {
    std::lock_guard lk(mu_);
    return reloads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false, ending_ = false;
  int in_flight_ = 0;
  long reloads_ = 0;
  std::vector<std::thread> threads_;
};

// A tool call alone and while 16 clients reload the 10^5-entry graph, in alternating blocks of
// calls within one run: the machine's other load, which drifts over seconds, then falls on both
// alike rather than on whichever was measured at a worse moment. Each block of reloading calls
// starts once every client has a reload in flight; each block of calls alone, once none is.
void BM_ToolCall(benchmark::State& state) {
  constexpr int kReloaders = 16, kBlock = 100;
  auto& s = served(100000);
  McpClient mcp(*s.daemon);
  Reloaders reloaders(*s.daemon, kReloaders);
  std::vector<double> alone, busy;
  int i = 0;
  for (auto _ : state) {
    const bool reloading = (i / kBlock) % 2 == 1;
    if (i % kBlock == 0) {
      if (reloading) {
        reloaders.resume();
      } else {
        reloaders.pause();
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    mcp.get(i++);
    const double took = since_ms(t0);
    (reloading ? busy : alone).push_back(took);
    state.SetIterationTime(took / 1000);
    // Spread the calls over seconds, so they meet many reloads at every stage.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reloaders.pause();
  const auto a = percentiles(alone), b = percentiles(busy);
  figures["tool call with 0 reloading"] = a;
  figures["tool call with 16 reloading"] = b;
  state.counters["alone_p50_ms"] = a.p50;
  state.counters["alone_p99_ms"] = a.p99;
  state.counters["reloading_p50_ms"] = b.p50;
  state.counters["reloading_p99_ms"] = b.p99;
  state.counters["graph_reloads"] = static_cast<double>(reloaders.reloads());
}

BENCHMARK(BM_GraphRoute)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolCall)->Iterations(1200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  all_served().clear();
  auto at = [](const std::string& k) { return figures.contains(k) ? figures[k] : Figures{}; };
  const auto g4 = at("graph 10000"), g5 = at("graph 100000"), f4 = at("floor 10000"), f5 = at("floor 100000");
  const auto alone = at("tool call with 0 reloading"), busy = at("tool call with 16 reloading");
  std::printf("\nfloor p50 at 10^4 and 10^5: %.1f and %.1f ms\n", f4.p50, f5.p50);
  std::printf("graph p50 at 10^4: %.1f ms (target <= 60)\n", g4.p50);
  if (g4.p50 > 0) std::printf("graph p50 10^5 / 10^4: %.1fx (target <= 12)\n", g5.p50 / g4.p50);
  if (f4.p50 > 0) std::printf("graph / floor at 10^4: %.1fx (target <= 10)\n", g4.p50 / f4.p50);
  if (f5.p50 > 0) std::printf("graph / floor at 10^5: %.1fx (target <= 10)\n", g5.p50 / f5.p50);
  if (alone.p99 > 0) std::printf("tool call p99 while 16 reload / alone: %.2f / %.2f ms = %.1fx (target <= 2)\n",
                                 busy.p99, alone.p99, busy.p99 / alone.p99);
  return 0;
}
