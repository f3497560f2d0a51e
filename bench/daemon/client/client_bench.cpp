// The daemon client against a small local server speaking the daemon's wire form.
//
// Post: a round trip to "/report" with a fresh connection per request (what the client does)
// against the same request on one kept connection (the peer), p50 and p99 in microseconds.
// Fresh connections stay while their p50 is within 1.3 times the kept connection's.
//
// Stream: lines per second handed to a `stream_lines` handler, against a plain read loop
// that only counts line feeds in the same socket bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/daemon/client/daemon.hpp"
#include "app/daemon/client/http.hpp"
#include "support/json_read.hpp"
#include "tests/common/fake_http.hpp"

namespace client = lorimet::daemon::client;
namespace http = lorimet::daemon::client::http;
namespace json = lorimet::support::json;
using lorimet_test::FakeConn;
using lorimet_test::FakeHttpServer;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'a');

client::Daemon daemon_on(std::uint16_t port) {
  lorimet::persist::lock::Endpoint e;
  e.port = port;
  e.token = kToken;
  return std::move(*client::Daemon::create(e));
}

json::Value report() {
  json::Value v = json::Value::object();
  v["client"] = "bench";
  v["namespace"] = "default";
  v["facts"] = json::Value::array({json::Value::array({"key", "confirmed"})});
  return v;
}

// Answers every request of every connection, keeping each open until the peer closes it.
FakeHttpServer::Script answer_reports() {
  return [](FakeConn& c) {
    while (c.read_request()) c.send(lorimet_test::http_answer(200, "OK", R"({"recorded":1})"));
  };
}

void report_latency(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_PostFreshConnection(benchmark::State& state) {
  FakeHttpServer server(answer_reports());
  const client::Daemon d = daemon_on(server.port());
  const json::Value body = report();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t = Clock::now();
    auto answer = d.post("/report", body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
  report_latency(state, us);
}
BENCHMARK(BM_PostFreshConnection)->Iterations(4000)->UseRealTime();

// The peer: the same request bytes and answer handling over one connection kept open.
void BM_PostKeptConnection(benchmark::State& state) {
  FakeHttpServer server(answer_reports());
  const client::Daemon d = daemon_on(server.port());
  const json::Value body = report();
  auto conn = http::Connection::open(server.port(), std::nullopt);
  std::string buf(64 * 1024, '\0');
  std::vector<double> us;
  for (auto _ : state) {
    const auto t = Clock::now();
    auto req = d.request("POST", "/report", json::compact(body));
    (void)conn->write(req->wire(), Clock::now() + std::chrono::seconds(60));
    http::AnswerParser parser(client::Daemon::kBodyCap);
    while (!parser.done()) {
      auto n = conn->read_some(buf, Clock::now() + std::chrono::seconds(60));
      if (!n || *n == 0 || !parser.feed(std::string_view(buf.data(), *n))) {
        state.SkipWithError("the kept connection failed");
        return;
      }
    }
    auto value = lorimet::support::json_read::parse(parser.body());
    benchmark::DoNotOptimize(value);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  report_latency(state, us);
}
BENCHMARK(BM_PostKeptConnection)->Iterations(4000)->UseRealTime();

// An "/events" answer: a hello line and `n` event lines, each line one chunk.
std::string event_stream(int n) {
  std::string out = lorimet_test::chunked_head(200, "OK");
  out +=
      lorimet_test::chunk(R"({"schema":1,"kind":"hello","version":"0.3.0","port":1,"clients":[]})"
                          "\n");
  for (int i = 0; i < n; ++i)
    out += lorimet_test::chunk(fmt::format(
        R"({{"schema":1,"kind":"fact","at":"2026-12-12T14:00:00.000Z","client":"bench","namespace":"default","key":"k{}","status":"confirmed"}})"
        "\n",
        i));
  out += lorimet_test::kChunkEnd;
  return out;
}

constexpr int kEvents = 100'000;

void BM_StreamLines(benchmark::State& state) {
  const std::string answer = event_stream(kEvents);
  FakeHttpServer server(FakeHttpServer::answer(answer));
  const client::Daemon d = daemon_on(server.port());
  std::int64_t lines = 0;
  for (auto _ : state) {
    auto done = d.stream_lines("/events", [&](std::string_view, const json::Value&) {
      ++lines;
      return true;
    });
    if (!done) state.SkipWithError(done.error().c_str());
  }
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_StreamLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the same bytes read from the same kind of socket, counting line feeds only.
void BM_PlainReadLoop(benchmark::State& state) {
  const std::string answer = event_stream(kEvents);
  FakeHttpServer server(FakeHttpServer::answer(answer));
  const client::Daemon d = daemon_on(server.port());
  const std::string req = d.request("GET", "/events", {})->wire();
  std::int64_t lines = 0;
  std::string buf(64 * 1024, '\0');
  for (auto _ : state) {
    auto conn = http::Connection::open(server.port(), std::nullopt);
    (void)conn->write(req, std::nullopt);
    for (;;) {
      auto n = conn->read_some(buf, std::nullopt);
      if (!n || *n == 0) break;
      lines += std::count(buf.data(), buf.data() + *n, '\n');
    }
  }
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
