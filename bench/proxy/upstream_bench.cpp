// Round trips of `call_tool` on one upstream session: over the session's kept-alive
// connection, and with a fresh connection for every call (the server closes each one after
// its answer), in the same run. The daemon is a small scripted HTTP server in this process
// that answers every call with the same `lorimet_get` result, so the figures are those of the
// client side and the loopback, not of a store.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/proxy/upstream.hpp"
#include "support/json_read.hpp"
#include "tests/common/fake_http.hpp"

namespace {

using lorimet::proxy::Hello;
using lorimet::proxy::Upstream;
using lorimet_test::FakeConn;
using lorimet_test::FakeHttpServer;
using Clock = std::chrono::steady_clock;

std::string answer(std::string_view body, bool keep, std::string_view extra = "") {
  return "HTTP/1.1 " + std::string(body.empty() ? "202 Accepted" : "200 OK") +
         "\r\ncontent-type: application/json\r\nmcp-session-id: bench-session\r\n" +
         std::string(keep ? "" : "connection: close\r\n") + std::string(extra) +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// What the daemon answers a `lorimet_get` of one key.
constexpr std::string_view kGet =
    R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"key\":\"bench:k\",\"value\":\"v\",\"branch\":\"main\",\"found\":true}"}],)"
    R"("structuredContent":{"key":"bench:k","value":"v","branch":"main","found":true},"isError":false}})";

FakeHttpServer::Script daemon(bool keep) {
  const std::string to_call = answer(kGet, keep);
  const std::string to_note = answer("", keep);
  return [=](FakeConn& c) {
    while (auto raw = c.read_request()) {
      c.send(raw->find("\"notifications/initialized\"") != std::string::npos ? to_note : to_call);
      if (!keep) return;
    }
  };
}

void round_trips(benchmark::State& state, bool keep) {
  FakeHttpServer server(daemon(keep));
  lorimet::persist::lock::Endpoint endpoint;
  endpoint.port = server.port();
  endpoint.token = std::string(64, 'a');
  auto up = Upstream::connect(endpoint, Hello{"bench", "bench", "b1"});
  if (!up) {
    state.SkipWithError(up.error().display().c_str());
    return;
  }
  const auto params =
      lorimet::support::json_read::parse(R"({"name":"lorimet_get","arguments":{"key":"k"}})").value();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto got = (*up)->call_tool(params);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!got) {
      state.SkipWithError(got.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1, std::size_t(q * micros.size()))];
  };
  state.counters["calls/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_CallTool_OneSession(benchmark::State& state) { round_trips(state, true); }
void BM_CallTool_FreshConnectionPerCall(benchmark::State& state) { round_trips(state, false); }

BENCHMARK(BM_CallTool_OneSession)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CallTool_FreshConnectionPerCall)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
