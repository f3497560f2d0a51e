// The command route's round trip against the same operation as an MCP tools/call, on the same
// daemon in the same run: `get` of a stored key, and `put` with the log's fsync `never` and
// `always`, from 1 and from 64 clients at once, p50 and p99 latency per request. The daemon is
// the one `lorimet serve` runs (the standard routes) on a fresh data directory in this
// process; every client holds its own connection (and, for MCP, its own session) and opens a
// new connection only when the daemon closes one.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/daemon/routes.hpp"
#include "bench/daemon/http_client.hpp"
#include "bench/daemon/in_process.hpp"
#include "bench/daemon/latency.hpp"

using namespace lorimet;
namespace fs = std::filesystem;

namespace {

using lorimet_bench::Conn;

enum class Road { Cli, Mcp };
enum class Op { Get, Put };

// ---- the daemon, as `lorimet serve` runs it ----
class Daemon {
 public:
  explicit Daemon(persist::wal::FsyncPolicy fsync)
      : served_(fs::temp_directory_path() /
                    fmt::format("lorimet-cli-bench-{}-{}", ::getpid(),
                                fsync == persist::wal::FsyncPolicy::Always ? "always" : "never"),
                persist::Options{.fsync = fsync}, daemon::standard_routes) {}
  std::uint16_t port() const { return served_.port(); }

  std::string request(std::string_view method, std::string_view path, std::string_view body,
                      std::string_view extra = {}) const {
    return lorimet_bench::http_request(served_, method, path, body, extra);
  }
  const lorimet_bench::InProcessDaemon& served() const { return served_; }

 private:
  lorimet_bench::InProcessDaemon served_;
};

Daemon& daemon_for(persist::wal::FsyncPolicy fsync) {
  if (fsync == persist::wal::FsyncPolicy::Always) {
    static Daemon d(fsync);
    return d;
  }
  static Daemon d(fsync);
  return d;
}


// One client on one road: its connection, its MCP session, its requests.
class Client {
 public:
  Client(const Daemon& d, Road road, int id) : d_(d), conn_(d.port()), road_(road), id_(id) {
    if (road == Road::Mcp) session_ = lorimet_bench::open_mcp_session(d.served(), conn_, "cli-bench");
  }

  std::string request(Op op, int i) const {
    const auto key = op == Op::Get ? fmt::format("bench/seed{}", id_ % 8) : fmt::format("bench/c{}/{}", id_, i);
    if (road_ == Road::Cli) {
      const auto command = op == Op::Get
                               ? fmt::format(R"({{"Get":{{"key":"{}"}}}})", key)
                               : fmt::format(R"({{"Put":{{"key":"{}","value":"v{}","importance":null,)"
                                             R"("embedding":null,"ttl_commits":null,"meta":[],"sources":[],)"
                                             R"("source_hashes":null,"allow_secret":null}}}})",
                                             key, i);
      return d_.request("POST", "/cli",
                        fmt::format(R"({{"branch":"main","command":{},"namespace":null}})", command));
    }
    const auto call = op == Op::Get
                          ? fmt::format(R"({{"name":"lorimet_get","arguments":{{"key":"{}"}}}})", key)
                          : fmt::format(R"({{"name":"lorimet_put","arguments":{{"key":"{}","value":"v{}"}}}})",
                                        key, i);
    return d_.request(
        "POST", "/mcp",
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{}}})", i + 1, call),
        session_);
  }

  void check(const Conn::Answer& a) const {
    const bool failed = road_ == Road::Mcp ? lorimet_bench::mcp_failed(a) : a.status != 200;
    if (failed) {
      std::fprintf(stderr, "failed: %d %s\n", a.status, a.body.c_str());
      std::abort();
    }
  }

  Conn& conn() { return conn_; }

 private:
  const Daemon& d_;
  Conn conn_;
  Road road_;
  int id_;
  std::string session_;
};

// The keys the gets read (seeding again only writes them again).
void seed(Daemon& d) {
  Client c(d, Road::Cli, 0);
  for (int s = 0; s < 8; ++s) {
    const auto body = fmt::format(
        R"({{"branch":"main","command":{{"Put":{{"key":"bench/seed{}","value":"seeded","importance":null,)"
        R"("embedding":null,"ttl_commits":null,"meta":[],"sources":[],"source_hashes":null,"allow_secret":null}}}},)"
        R"("namespace":null}})",
        s);
    c.check(c.conn().exchange(d.request("POST", "/cli", body)));
  }
}

// state.range: 0 road, 1 op, 2 fsync (0 never, 1 always), 3 clients.
void BM_RoundTrip(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(0));
  const auto op = static_cast<Op>(state.range(1));
  const auto fsync = state.range(2) ? persist::wal::FsyncPolicy::Always : persist::wal::FsyncPolicy::Never;
  const int clients = static_cast<int>(state.range(3));
  auto& d = daemon_for(fsync);
  seed(d);
  // Durable puts are slow one by one: fewer of them, so a run stays within seconds.
  const int total = op == Op::Put && state.range(2) ? 640 : 6400;
  const int per_client = std::max(10, total / clients);
  static std::atomic<int> generation{0};
  std::vector<double> all;
  for (auto _ : state) {
    const int gen = generation.fetch_add(1) * 1000;
    all = lorimet_bench::timed_clients(state, clients, per_client, [&](int c) {
      auto client = std::make_shared<Client>(d, road, gen + c);
      return [client, op](int i) {
        const auto req = client->request(op, i);
        client->check(client->conn().exchange(req));
      };
    });
  }
  lorimet_bench::report(state, std::move(all));
  state.SetLabel(fmt::format("{} {} fsync={} clients={}", road == Road::Cli ? "/cli" : "mcp tools/call",
                             op == Op::Get ? "get" : "put", state.range(2) ? "always" : "never", clients));
}

void Args(benchmark::internal::Benchmark* b) {
  for (int clients : {1, 64}) {
    for (int road : {0, 1}) b->Args({road, 0, 0, clients});  // get
    for (int fsync : {0, 1})
      for (int road : {0, 1}) b->Args({road, 1, fsync, clients});  // put
  }
}

}  // namespace

BENCHMARK(BM_RoundTrip)->Apply(Args)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
