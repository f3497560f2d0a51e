// Autopilot through the daemon: a `fork` posted to /autopilot, one tool-call write on the fork,
// then `settle` passed (merge and discard), against the same pair a person would make through
// /cli (fork, the same write, merge) on the same connection in the same run; and `status` on a
// store of 10^4 branches. p50 and p99 of the timed pair (the write between is not timed).
//
// Rows: one live session; 50 live sessions of which one is the client's; one session on a store
// that already holds autopilot/main/1 .. 10^4 (so every fork looks past 10^4 taken names). The
// log is not synced (fsync never): what is measured is the daemon's work, not the disk.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/cli/command.hpp"
#include "app/daemon/routes.hpp"
#include "bench/daemon/conn.hpp"
#include "bench/daemon/in_process.hpp"
#include "bench/daemon/latency.hpp"
#include "support/json.hpp"

using namespace lorimet;
namespace fs = std::filesystem;

namespace {

using lorimet_bench::Conn;

// Used both as the number of autopilot forks made before serving and as the scale of the status
// check; with 10^4 forks, the label counts 10,001 branches, main included.
constexpr int kManyForks = 10'000;
// Sent with `initialize`, then kept at the front of the session header block, so every later MCP
// request on that connection carries it too.
constexpr std::string_view kAccept = "Accept: application/json, text/event-stream\r\n";

// Each instance serves its own store in a temp directory named from the process id and fork count,
// so rows with different fork counts never share a store. The setup callback forks `main` into
// autopilot/main/1 through N before the daemon serves, and any failed fork aborts.
class Daemon {
 public:
  explicit Daemon(int existing_forks)
      : served_(fs::temp_directory_path() / fmt::format("lorimet-autopilot-bench-{}-{}", ::getpid(), existing_forks),
                persist::Options{.fsync = persist::wal::FsyncPolicy::Never}, daemon::standard_routes,
                [existing_forks](lorimet::core::db::Db& db) {
                  for (int n = 1; n <= existing_forks; ++n)
                    if (!db.fork("main", fmt::format("autopilot/main/{}", n))) std::abort();
                }) {}

  // Builds a complete POST with the bearer token and an exact Content-Length. `extra` is spliced
  // in raw before Content-Type, so every header line in it must already end in \r\n, as kAccept
  // and session_ do.
  std::string request(std::string_view path, std::string_view body, std::string_view extra = {}) const {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n{}"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       path, served_.port(), served_.token(), extra, body.size(), body);
  }
  std::uint16_t port() const { return served_.port(); }

 private:
  lorimet_bench::InProcessDaemon served_;
};

// Only 200 or 202 count as success. A body holding an MCP tool error (`"isError":true`) or a route
// error (`"result":"error"`) also fails. Any failure prints and aborts, so a broken row stops the
// run instead of timing fast errors.
Conn::Answer expect_ok(Conn& conn, const std::string& request) {
  auto a = conn.exchange(request);
  if ((a.status != 200 && a.status != 202) || a.body.find("\"isError\":true") != std::string::npos ||
      a.body.find("\"result\":\"error\"") != std::string::npos) {
    std::fprintf(stderr, "failed: %d %s\n", a.status, a.body.c_str());
    std::abort();
  }
  return a;
}

// One MCP session on its own connection, naming itself `client` in namespace `ns`.
class Session {
 public:
  Session(const Daemon& d, std::string_view client, std::string_view ns) : d_(d), conn_(d.port()) {
    const auto init = expect_ok(
        conn_, d.request("/mcp",
                         fmt::format(R"({{"jsonrpc":"2.0","id":0,"method":"initialize","params":{{"protocolVersion":"2025-03-26",)"
                                     R"("capabilities":{{"experimental":{{"lorimet/session":{{"client":"{}","namespace":"{}"}}}}}},)"
                                     R"("clientInfo":{{"name":"bench","version":"1"}}}}}})",
                                     client, ns),
                         kAccept));
    // The header name is matched on a lowercased copy. Lowercasing keeps the length, so the same
    // offsets index the original head, and the id keeps its case. The offset 18 is the length of
    // "\r\nmcp-session-id: " (2 + 14 + 2).
    std::string head = init.head;
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = head.find("\r\nmcp-session-id: ");
    if (at == std::string::npos) std::abort();
    const auto from = at + 18, end = init.head.find("\r\n", from);
    session_ = fmt::format("{}Mcp-Session-Id: {}\r\n", kAccept, init.head.substr(from, end - from));
    // Completes the handshake before any tool call is sent on this session.
    expect_ok(conn_, d.request("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session_));
  }

  // The id is i + 1, so it never reuses the initialize id 0. Keys cycle through k0..k63 while each
  // value is new: round 70 writes k6 = v70.
  void put(int i) {
    expect_ok(conn_, d_.request("/mcp",
                                fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":)"
                                            R"({{"name":"lorimet_put","arguments":{{"key":"k{}","value":"v{}"}}}}}})",
                                            i + 1, i % 64, i),
                                session_));
  }

 private:
  const Daemon& d_;
  Conn conn_;
  std::string session_;
};

// Holds the branch, the command's own JSON, and a null namespace.
std::string cli_body(cli::Command command, std::string_view branch = "main") {
  support::json::Value body = support::json::Value::object();
  body["branch"] = branch;
  body["command"] = command.to_json();
  body["namespace"] = nullptr;
  return support::json::compact(body);
}

// Drops any requests_per_s counter, so only the latency figures of the pair remain.
void report_pair(benchmark::State& state, std::vector<double> us) {
  lorimet_bench::report(state, std::move(us));
  state.counters.erase("requests_per_s");
}

// state.range: 0 road (0 autopilot, 1 /cli), 1 live sessions, 2 autopilot forks already there.
void BM_ForkThenSettle(benchmark::State& state) {
  const bool cli = state.range(0) == 1;
  const int live = static_cast<int>(state.range(1));
  const int existing = static_cast<int>(state.range(2));
  Daemon d(existing);
  std::vector<std::unique_ptr<Session>> sessions;
  // The client's own session matches the client and namespace in the /autopilot bodies. The extra
  // sessions alternate clients in namespaces other1, other2, ..., so none matches it. With live ==
  // 1, no extra session is made.
  sessions.push_back(std::make_unique<Session>(d, "claude-code", "bench"));
  for (int i = 1; i < live; ++i)
    sessions.push_back(std::make_unique<Session>(d, i % 2 ? "codex" : "claude-code", fmt::format("other{}", i)));
  Session& agent = *sessions.front();
  // The timed requests use their own connection, apart from the agent's MCP connection.
  Conn conn(d.port());
  const std::string fork = d.request(
      "/autopilot", R"({"action":"fork","client":"claude-code","namespace":"bench","rule":"rm","command":"rm -rf build"})");
  const std::string settle = d.request(
      "/autopilot", R"({"action":"settle","client":"claude-code","namespace":"bench","outcome":"passed","check":null,)"
                    R"("exit_code":0,"timed_out":false,"timeout_seconds":null,"last_line":null})");
  // Every fixed request is built once, outside the loop, so timing covers only the exchange. The
  // /cli road forks, merges and discards the branch "side".
  const std::string cli_merge = d.request("/cli", cli_body(cli::Command{cli::Command::Merge{"side", std::nullopt, "fail"}}));
  const std::string cli_discard = d.request("/cli", cli_body(cli::Command{cli::Command::Discard{"side", std::nullopt, std::nullopt}}));
  const std::string cli_fork = d.request("/cli", cli_body(cli::Command{cli::Command::Fork{"side", std::nullopt, std::nullopt}}));

  constexpr int kRounds = 400;
  std::vector<double> us;
  us.reserve(kRounds);
  for (auto _ : state) {
    double total = 0;
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      // The pair is t1 - t0 (the fork) plus t3 - t2 (the settle or merge). The write between them
      // is not counted.
      expect_ok(conn, cli ? cli_fork : fork);
      const auto t1 = std::chrono::steady_clock::now();
      if (cli) {
        cli::Command::Put put;
        put.key = fmt::format("k{}", i % 64);
        put.value = fmt::format("v{}", i);
        expect_ok(conn, d.request("/cli", cli_body(cli::Command{std::move(put)}, "side")));
      } else {
        agent.put(i);
      }
      const auto t2 = std::chrono::steady_clock::now();
      expect_ok(conn, cli ? cli_merge : settle);
      const auto t3 = std::chrono::steady_clock::now();
      // The merged branch goes, as settling deletes its fork (untimed: no part of the pair).
      if (cli) expect_ok(conn, cli_discard);
      // For example, a 300 µs fork and a 500 µs merge record 800 µs.
      const double pair = std::chrono::duration<double, std::micro>((t1 - t0) + (t3 - t2)).count();
      us.push_back(pair);
      total += pair;
    }
    // Converts microseconds to the seconds that SetIterationTime takes, and reports the sum of the
    // 400 pairs only.
    state.SetIterationTime(total / 1e6);
  }
  report_pair(state, std::move(us));
  state.SetLabel(fmt::format("{} live_sessions={} existing_forks={}", cli ? "/cli fork+merge" : "/autopilot fork+settle",
                             live, existing));
}

void BM_StatusAtManyBranches(benchmark::State& state) {
  Daemon d(kManyForks);
  Session agent(d, "claude-code", "bench");
  Conn conn(d.port());
  const std::string status = d.request("/autopilot", R"({"action":"status","namespace":"bench"})");
  std::vector<double> us;
  for (auto _ : state) {
    double total = 0;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto a = expect_ok(conn, status);
      const double one = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      // Rejects an answer too short to list the forks: with 10^4 forks, at least 100,000 bytes are
      // needed.
      if (a.body.size() < kManyForks * 10) std::abort();
      us.push_back(one);
      total += one;
    }
    state.SetIterationTime(total / 1e6);
  }
  report_pair(state, std::move(us));
  state.SetLabel(fmt::format("status, {} branches", kManyForks + 1));
}

// Registers six rows: for each road, one session, fifty sessions, and one session over 10^4
// existing forks.
void Rows(benchmark::internal::Benchmark* b) {
  for (int road : {0, 1}) {
    b->Args({road, 1, 0});
    b->Args({road, 50, 0});
    b->Args({road, 1, kManyForks});
  }
}

}  // namespace

// With manual time, each row reports the sum set by SetIterationTime, not the wall time, which
// would include the untimed writes and discards.
BENCHMARK(BM_ForkThenSettle)->Apply(Rows)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusAtManyBranches)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
