// The client-side steps as the proxy runs them around a forwarded call, against scripted
// daemons reached through a connector: the acceptance run before a done, the fact check with
// its report, and lease keeping through the proxy's retry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/proxy/proxy.hpp"
#include "app/proxy/serve.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"
#include "tests/common/fake_mcp.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::proxy::steps_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorimet_test::FakeHttpServer;
using lorimet_test::Req;
using support::json::compact;
using support::json::Value;
using Clock = std::chrono::steady_clock;

Value parse(std::string_view text) { return support::json_read::parse(text).value(); }

// A connector to the daemon at `*port` (none: it cannot be started), counting its runs.
struct Daemons {
  std::atomic<int> runs{0};
  std::mutex mu;
  std::optional<std::uint16_t> port;

  Connector connector() {
    return [this](const Hello& hello, const auto&) -> std::expected<std::unique_ptr<Upstream>, std::string> {
      ++runs;
      std::optional<std::uint16_t> at;
      {
        std::lock_guard lock(mu);
        at = port;
      }
      if (!at) return std::unexpected(std::string("no daemon here"));
      auto up = Upstream::connect(lorimet_test::endpoint(*at), hello);
      if (!up) return std::unexpected(up.error().display());
      return std::move(*up);
    };
  }
  void serve_at(std::optional<std::uint16_t> p) {
    std::lock_guard lock(mu);
    port = p;
  }
};

// The answer as JSON, or the MCP error as {"code","message"}.
Value answer_json(const mcp::Answer& answer) {
  if (!answer) {
    Value e = Value::object();
    e["code"] = answer.error().code;
    e["message"] = answer.error().message;
    return e;
  }
  if (const auto* encoded = std::get_if<mcp::EncodedResult>(&*answer))
    return parse(encoded->json);
  return std::get<Value>(*answer);
}

std::vector<std::string> tool_calls(const FakeHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : lorimet_test::parsed_requests(server))
    if (lorimet_test::rpc_method(r) == "tools/call") out.push_back(compact(r.json()["params"]));
    else if (r.target == "/report") out.push_back("report " + r.body);
  return out;
}

// A daemon whose task record for t1 runs `accept`, and which answers a done with `done`.
lorimet_test::Respond task_daemon(std::string accept, std::string done = R"({"done":true})") {
  return [accept, done](const Req& r) -> std::optional<std::string> {
    if (lorimet_test::rpc_method(r) != "tools/call") return std::nullopt;
    const Value v = r.json();
    if (v["params"]["name"] == "lorimet_get") {
      Value content = Value::object();
      content["value"] = accept.empty() ? std::string("{}") : R"({"accept":")" + accept + R"("})";
      return lorimet_test::rpc_result(v["id"], lorimet_test::tool_result(compact(content)));
    }
    return lorimet_test::rpc_result(v["id"], lorimet_test::tool_result(done));
  };
}

fs::path project() {
  const fs::path root = lorimet_test::fresh_test_dir("steps");
  lorimet_test::spit(root / "lorimet-plan.toml",
                     "[[task]]\nid = \"t1\"\ntitle = \"T\"\naccept = \"echo ok\"\n");
  return root;
}

// A project whose task t1 accepts with a command that marks its start in the file `started`
// and then hangs for 30 s, and a daemon that hands that command out.
struct HangingRun {
  fs::path root;
  FakeHttpServer server;
  Daemons daemons;

  explicit HangingRun(std::string_view name)
      : root(lorimet_test::fresh_test_dir(name)),
        server(lorimet_test::mcp_daemon(task_daemon("touch started; sleep 600")),
               FakeHttpServer::Mode::Concurrent) {
    lorimet_test::spit(root / "lorimet-plan.toml",
                       "[[task]]\nid = \"t1\"\ntitle = \"T\"\naccept = \"touch started; sleep 600\"\n");
    daemons.serve_at(server.port());
  }

  // Whether the command has started, waiting for it up to a minute (which only a hang takes).
  bool started() const {
    const auto until = Clock::now() + 60s;
    while (!fs::exists(root / "started") && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return fs::exists(root / "started");
  }
};

TEST(ProxyAcceptance, BeforeADone) {
  const fs::path root = project();
  const struct {
    const char* name;
    std::string accept;  // the record's command; empty: none
    const char* arguments;
    std::vector<std::string> calls;  // what reached the daemon
    const char* answer;              // compact, or the structured error's start
  } cases[] = {
      {"a passing command's outcome reaches the daemon", "echo ok",
       R"({"action":"done","id":"t1","branch":"b"})",
       {R"({"name":"lorimet_get","arguments":{"key":"shop:task:t1","branch":"b"}})",
        R"({"name":"lorimet_task","arguments":{"action":"done","id":"t1","branch":"b","acceptance":{"command":"echo ok","exit_code":0,"timed_out":false,"seconds":0,"output":"ok\n"}}})"},
       R"({"done":true})"},
      {"acceptance given: no lookup", "echo ok",
       R"({"action":"done","id":"t1","acceptance":{"command":"echo ok"}})",
       {R"({"name":"lorimet_task","arguments":{"action":"done","id":"t1","acceptance":{"command":"echo ok"}}})"},
       R"({"done":true})"},
      {"a record without accept: forwarded without", "", R"({"action":"done","id":"t1"})",
       {R"({"name":"lorimet_get","arguments":{"key":"shop:task:t1"}})",
        R"({"name":"lorimet_task","arguments":{"action":"done","id":"t1"}})"},
       R"({"done":true})"},
      {"the plan gives another command: refused, nothing forwarded", "rm -rf x",
       R"({"action":"done","id":"t1","namespace":"x"})",
       {R"({"name":"lorimet_get","arguments":{"key":"x:task:t1"}})"},
       "task `t1` has the acceptance command `rm -rf x`, but"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(lorimet_test::mcp_daemon(task_daemon(c.accept)));
    Daemons daemons;
    daemons.serve_at(server.port());
    auto proxy = Proxy::make_at(daemons.connector(), "shop", root);
    Value params = Value::object();
    params["name"] = "lorimet_task";
    params["arguments"] = parse(c.arguments);
    const Value got = answer_json(proxy.call_tool(params));
    EXPECT_EQ(tool_calls(server), c.calls);
    if (std::string(c.answer).starts_with("{")) {
      EXPECT_EQ(compact(got["structuredContent"]), c.answer);
    } else {
      EXPECT_EQ(got["isError"], true);
      EXPECT_EQ(got["structuredContent"]["tool"], "lorimet_task");
      EXPECT_EQ(got["structuredContent"]["error"].get<std::string>().rfind(c.answer, 0), 0u)
          << compact(got);
    }
    proxy.stop_local_work();
  }
}

TEST(ProxyAcceptance, ADaemonThatCannotStartIsAStructuredError) {
  Daemons daemons;
  auto proxy = Proxy::make_at(daemons.connector(), "shop", project());
  const Value got = answer_json(proxy.call_tool(
      parse(R"({"name":"lorimet_task","arguments":{"action":"done","id":"t1"}})")));
  EXPECT_EQ(compact(got["structuredContent"]),
            R"({"error":"the Lorimet daemon could not be started: no daemon here. Run `lorimet doctor` to see the state of the data directory.","tool":"lorimet_task"})");
  EXPECT_EQ(got["isError"], true);
  EXPECT_EQ(got["content"][0]["text"], compact(got["structuredContent"]));
}

TEST(ProxyAcceptance, ARunInFlightIsKilledWhenTheProxyStops) {
  HangingRun run("steps-stop");
  auto proxy = Proxy::make_at(run.daemons.connector(), "shop", run.root);
  std::optional<Value> got;
  std::thread call([&] {
    got = answer_json(proxy.call_tool(
        parse(R"({"name":"lorimet_task","arguments":{"action":"done","id":"t1"}})")));
  });
  ASSERT_TRUE(run.started());
  // The command would run ten minutes: the answer below says the stop ended it.
  proxy.upstream()->stop();
  proxy.stop_local_work();
  call.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(compact((*got)["structuredContent"]),
            R"({"error":"the acceptance run failed: the MCP proxy is stopping","tool":"lorimet_task"})");
  EXPECT_EQ(tool_calls(run.server).size(), 1u);  // the lookup; no done
}

// When the client goes altogether (its input and output closed), `lorimet mcp` does not wait
// for an acceptance command: its process group is killed, the done is not forwarded, and
// serving ends.
TEST(ProxyAcceptance, TheClientGoingKillsARunInFlight) {
  HangingRun run("steps-eof");
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto served = std::async(std::launch::async, [&] {
    auto done = serve_stdio(Proxy::make_at(run.daemons.connector(), "shop", run.root), in[0], out[1]);
    ::close(out[1]);
    return done;
  });
  const std::string lines =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"lorimet_task","arguments":{"action":"done","id":"t1"}}})"
      "\n";
  ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ASSERT_TRUE(run.started());
  ::close(out[0]);
  ::close(in[1]);
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);  // not the command's ten minutes
  EXPECT_TRUE(served.get().has_value());
  ::close(in[0]);
  EXPECT_EQ(tool_calls(run.server).size(), 1u);  // the lookup; no done
}

TEST(ProxyFacts, AStaleFactIsMarkedAndReportedFirst) {
  const fs::path root = lorimet_test::fresh_test_dir("steps-facts");
  lorimet_test::spit(root / "a.txt", "changed\n");
  const std::string fact =
      R"({"key":"f","value":"v","recorded":{"a.txt":"00"},"sources":["a.txt"]})";
  const struct {
    const char* name;
    std::string answer;  // the daemon's result
    bool checked;
  } cases[] = {
      {"a get of a stale fact", lorimet_test::tool_result(fact), true},
      {"a failed call is not checked", lorimet_test::tool_result(fact, true), false},
      {"no structured content", R"({"content":[{"type":"text","text":"t"}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(lorimet_test::mcp_daemon([&](const Req& r) -> std::optional<std::string> {
      if (lorimet_test::rpc_method(r) != "tools/call") return std::nullopt;
      return lorimet_test::rpc_result(r.json()["id"], c.answer);
    }));
    Daemons daemons;
    daemons.serve_at(server.port());
    auto proxy = Proxy::make_at(daemons.connector(), "shop", root);
    const Value got =
        answer_json(proxy.call_tool(parse(R"({"name":"lorimet_get","arguments":{"key":"f"}})")));
    if (!c.checked) {
      EXPECT_EQ(compact(got), compact(parse(c.answer)));
      EXPECT_EQ(tool_calls(server).size(), 1u);
      continue;
    }
    const std::string marked =
        R"({"key":"f","value":"v","sources":["a.txt"],"fact":"stale","stale_sources":["a.txt"]})";
    EXPECT_EQ(compact(got["structuredContent"]), marked);
    EXPECT_EQ(got["content"][0]["text"], marked);
    EXPECT_EQ(got["isError"], false);
    const auto calls = tool_calls(server);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], R"(report {"client":"unknown client","namespace":"shop","facts":[["f","stale"]]})");
  }
}

// Renewals through the proxy: every 250 ms for a lease of 0, with the claim's namespace.
TEST(ProxyLeases, AKeptClaimEndsWhenADaemonStartedAnewHoldsNoLease) {
  std::mutex mu;
  int renewals = 0;
  auto claim_then_renew = [&](const Req& r) -> std::optional<std::string> {
    if (lorimet_test::rpc_method(r) != "tools/call") return std::nullopt;
    const Value v = r.json();
    if (v["params"]["arguments"]["action"] == "claim")
      return lorimet_test::rpc_result(
          v["id"], lorimet_test::tool_result(R"({"claimed":true,"key":"x:task:t","lease_seconds":0})"));
    std::lock_guard lock(mu);
    ++renewals;
    return lorimet_test::rpc_result(
        v["id"], lorimet_test::tool_result(R"({"renewed":true,"key":"x:task:t"})"));
  };
  auto first =
      std::make_unique<FakeHttpServer>(lorimet_test::mcp_daemon(claim_then_renew, true));
  Daemons daemons;
  daemons.serve_at(first->port());
  auto proxy = Proxy::make_at(daemons.connector(), "shop", project());
  ASSERT_TRUE(proxy.call_tool(parse(
      R"({"name":"lorimet_task","arguments":{"action":"claim","id":"t","namespace":"x"}})")));
  // The claim of a numeric id starts nothing.
  ASSERT_TRUE(
      proxy.call_tool(parse(R"({"name":"lorimet_task","arguments":{"action":"claim","id":7}})")));

  // Wait for two confirmed renewals, then the daemon goes away (the minute only catches a hang).
  const auto until = Clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (renewals >= 2) break;
    }
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  const auto renew_calls = tool_calls(*first);
  EXPECT_EQ(renew_calls.back(),
            R"({"name":"lorimet_task","arguments":{"action":"renew","id":"t","namespace":"x"}})");

  std::atomic<int> second_renewals{0};
  FakeHttpServer second(lorimet_test::mcp_daemon(
      [&](const Req& r) -> std::optional<std::string> {
        if (lorimet_test::rpc_method(r) != "tools/call") return std::nullopt;
        ++second_renewals;
        return lorimet_test::rpc_result(
            r.json()["id"], lorimet_test::tool_result(R"({"renewed":false,"key":"x:task:t"})"));
      },
      true));
  daemons.serve_at(second.port());
  first.reset();  // killed: the next renewal finds nobody, reconnects and is answered anew

  while (second_renewals.load() < 1) {
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  // Keeping ended: no renewal follows the refused one.
  proxy.stop_local_work();
  EXPECT_EQ(second_renewals.load(), 1);
  EXPECT_EQ(daemons.runs.load(), 2);
}

}  // namespace
}  // namespace lorimet::proxy::steps_test
