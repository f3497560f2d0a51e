// One in-process `tools/call` of lorimet_get through the MCP server (decoding the request,
// dispatching it, encoding the answer) against the tool session's own call measured in the
// same run: the protocol's share of a tool call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/mcp/server.hpp"

namespace {

namespace dispatch = lorimet::tools::dispatch;
namespace mcp = lorimet::mcp;
using mcp::Value;

constexpr std::string_view kKey = "shop:decision:storage";

// A session on a store holding one entry.
std::shared_ptr<dispatch::Session> make_session() {
  auto db = lorimet::core::db::Db::build("main");
  lorimet::core::entry::Value value;
  value.value = lorimet::core::entry::Bytes(
      std::string("SQLite for the index, plain files for the blobs: backups stay simple."));
  (void)db.put("main", kKey, value);
  auto session = dispatch::Session::create(db);
  session->set_writer("bench");
  return session;
}

void BM_SessionCall(benchmark::State& state) {
  auto session = make_session();
  const Value args{{"key", kKey}};
  for (auto _ : state) benchmark::DoNotOptimize(session->call("lorimet_get", args));
}
BENCHMARK(BM_SessionCall);

void BM_McpToolsCall(benchmark::State& state) {
  auto session = make_session();
  mcp::ServerSession protocol(std::make_shared<mcp::LorimetServer>(session));
  protocol.receive(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  const std::string request =
      R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"lorimet_get",)"
      R"("arguments":{"key":")" + std::string(kKey) + R"("}}})";
  for (auto _ : state) benchmark::DoNotOptimize(protocol.receive(request));
}
BENCHMARK(BM_McpToolsCall);

}  // namespace

BENCHMARK_MAIN();
