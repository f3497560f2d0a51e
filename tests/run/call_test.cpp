// `lorimet call`: the argument checks, the ephemeral road, and the daemon road's exchange
// against a scripted daemon, byte for byte where the daemon relies on it.
#include "app/run/call.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/json_read.hpp"
#include "support/version.hpp"
#include "tests/common/fake_mcp.hpp"
#include "tests/common/scoped_env.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::run {
namespace {

namespace fs = std::filesystem;
using support::json::compact;
using support::json::Value;
using lorimet_test::FakeHttpServer;
using lorimet_test::Req;

// Unwraps with `.value()`, so text that does not parse throws inside the test instead of coming
// back as an error; it is only used on literal arguments.
Value parse(std::string_view text) { return support::json_read::parse(text).value(); }

// A project root with a plan file whose task `t1` runs `echo ok`, and one source file.
fs::path project() {
  // A new directory on each call, so cases never share a plan file or source file.
  const fs::path root = lorimet_test::fresh_test_dir("call");
  // This `accept` matches the command in the daemon records the tests script, so a `done` goes
  // ahead; a record that names a different command ends the call before the tool is used.
  lorimet_test::spit(root / "lorimet-plan.toml",
                     "[[task]]\nid = \"t1\"\ntitle = \"T\"\naccept = \"echo ok\"\n");
  // `SixRequestsInOrderWithExactBodies` scripts a fact that records "00" for this file, and the
  // answer it expects marks that fact stale against this content.
  lorimet_test::spit(root / "a.txt", "alpha\n");
  return root;
}

// What the scripted daemon answers: the task lookup and the call itself, as JSON-RPC results
// (the request's id is filled in).
struct Script {
  std::optional<std::string> lookup;  // none: the lookup is answered with an error
  std::string call = lorimet_test::tool_result(R"({"ok":true})");
  // 404 makes the responder answer every tools/call not matched earlier, the tool call itself
  // included, with a bare HTTP 404 instead of a JSON-RPC result.
  int call_status = 200;
  // Only sent when the branch is not main; the default answers a checkout as a success.
  std::string checkout = lorimet_test::tool_result(R"({"seq":0,"count":0})");
};

// Returning nullopt hands the request back to `mcp_daemon`; for a lorimet_get with no scripted
// lookup, that is how the lookup gets the error that `Script` describes.
lorimet_test::Respond responder(Script script) {
  return [script](const Req& r) -> std::optional<std::string> {
    if (lorimet_test::rpc_method(r) != "tools/call") return std::nullopt;
    const Value v = r.json();
    if (v["params"]["name"] == "lorimet_checkout")
      return lorimet_test::rpc_result(v["id"], script.checkout);
    // Only a lorimet_get whose arguments hold just `key` counts as the task lookup; a lorimet_get
    // with other arguments falls through and gets the call answer.
    if (v["params"]["name"] == "lorimet_get" && v["params"]["arguments"].contains("key") &&
        v["params"]["arguments"].size() == 1 && script.lookup)
      return lorimet_test::rpc_result(v["id"], *script.lookup);
    if (v["params"]["name"] == "lorimet_get" && !script.lookup) return std::nullopt;
    if (script.call_status == 404)
      return std::string("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n");
    return lorimet_test::rpc_result(v["id"], script.call);
  };
}

// No daemon takes over: a call that would be sent again fails with this.
const NextDaemon kNoNext = [](const std::optional<persist::lock::Endpoint>&)
    -> std::expected<persist::lock::Endpoint, std::string> {
  // With this, a daemon refusal cannot be sent anywhere else, so the call fails instead of being
  // retried.
  return std::unexpected(std::string("no next daemon"));
};

struct Run {
  std::expected<Value, std::string> value;
  std::vector<Req> requests;
};

// Each run starts its own server; the `main` default sends no checkout, as the branch test shows.
Run run(const Script& script, std::string_view tool, std::string_view arguments,
        const fs::path& root, std::string_view branch = "main") {
  FakeHttpServer server(lorimet_test::mcp_daemon(responder(script)));
  upkeep::facts::Hasher hasher;
  proxy::Hello hello{"shop", std::string(kCliClient), std::string(kCallSession)};
  // The requests are collected after `call_through_daemon` returns, so they include the closing
  // DELETE.
  Run out{call_through_daemon(parse(arguments), lorimet_test::endpoint(server.port()),
                              hello, branch, tool, "shop", root, hasher, kNoNext),
          {}};
  out.requests = lorimet_test::parsed_requests(server);
  return out;
}

// Turns the exchange into lines that can be compared: the initialize stays "POST /mcp", while the
// lookup becomes "POST /mcp lorimet_get".
std::vector<std::string> shape(const std::vector<Req>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    std::string s = r.method + " " + r.target;
    if (lorimet_test::rpc_method(r) == "tools/call") s += " " + r.json()["params"]["name"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

// The whole exchange of a `done` whose acceptance command passes and whose answer holds a fact
// with a changed source: six requests, each body as the daemon reads it.
TEST(CallThroughDaemon, SixRequestsInOrderWithExactBodies) {
  const fs::path root = project();
  Script script;
  // The value is a JSON string inside JSON; its `accept` equals the plan's, so `echo ok` runs
  // before the call.
  script.lookup = lorimet_test::tool_result(R"({"key":"shop:task:t1","value":"{\"accept\":\"echo ok\"}"})");
  // The answer names a.txt among the sources and records a hash for it that the run finds changed,
  // so the fact comes back stale.
  script.call = lorimet_test::tool_result(
      R"({"done":true,"fact":{"key":"f","recorded":{"a.txt":"00"},"value":"v","sources":["a.txt"]}})");
  auto got = run(script, "lorimet_task", R"({"action":"done","id":"t1"})", root);
  ASSERT_TRUE(got.value.has_value()) << got.value.error();
  // `recorded` is dropped from the answer, and "fact":"stale" and "stale_sources" are added after
  // the daemon's own members.
  EXPECT_EQ(compact(*got.value),
            R"({"done":true,"fact":{"key":"f","sources":["a.txt"],"value":"v","fact":"stale","stale_sources":["a.txt"]}})");

  // Six requests: initialize, the initialized notification, the lookup, the tool call, the report,
  // and the DELETE that ends the session.
  ASSERT_EQ(got.requests.size(), 6u);
  const auto& r = got.requests;
  // Ids count from 1. The notification has no id, so the lookup is 2 and the call is 3.
  EXPECT_EQ(r[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{"experimental":{"lorimet/session":{"namespace":"shop","client":"lorimet-cli","session":"cli"}}},)"
            R"("clientInfo":{"name":"lorimet-proxy","version":")" +
                std::string(lorimet::support::kVersion) + R"("}}})");
  EXPECT_EQ(r[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(r[2].body,
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"lorimet_get","arguments":{"key":"shop:task:t1"}}})");
  EXPECT_EQ(r[3].body,
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"lorimet_task","arguments":{"action":"done","id":"t1",)"
            R"("acceptance":{"command":"echo ok","exit_code":0,"timed_out":false,"seconds":0,"output":"ok\n"}}}})");
  EXPECT_EQ(r[4].method + " " + r[4].target, "POST /report");
  // The report lists each fact as a [key, verdict] pair, for the client and namespace given in the
  // hello.
  EXPECT_EQ(r[4].body, R"({"client":"lorimet-cli","namespace":"shop","facts":[["f","stale"]]})");
  EXPECT_EQ(r[5].method + " " + r[5].target, "DELETE /mcp");
  EXPECT_EQ(r[5].body, "");
}

// What each situation sends, and what the command ends with.
TEST(CallThroughDaemon, RoadsOfTheExchange) {
  const fs::path root = project();
  const std::string record = R"({"key":"k","value":"{\"accept\":\"echo ok\"}"})";
  // One row per situation: given acceptance skips the lookup; a missing or failed lookup still
  // calls the tool; a differing plan command stops before the call; a tool error with facts is
  // reported before closing; and a 404 during the call is not sent again.
  const struct Case {
    const char* name;
    std::optional<std::string> lookup;
    std::string call;
    int call_status;
    const char* tool;
    const char* arguments;
    std::vector<std::string> requests;
    // Errors are compared by prefix, so `error` only needs the start of the message.
    const char* value;  // compact JSON, or nullptr when the command fails
    const char* error;
  } cases[] = {
      {"acceptance given: no lookup", record, lorimet_test::tool_result("{}"), 200, "lorimet_task",
       R"({"action":"done","id":"t1","acceptance":{"command":"x"}})",
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_task", "DELETE /mcp"}, "{}", nullptr},
      {"record without accept", lorimet_test::tool_result(R"({"value":"{\"title\":\"T\"}"})"),
       lorimet_test::tool_result("{}"), 200, "lorimet_task", R"({"action":"done","id":"t1"})",
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_get", "POST /mcp lorimet_task",
        "DELETE /mcp"},
       "{}", nullptr},
      {"no record", lorimet_test::tool_result(R"({"found":false})"),
       lorimet_test::tool_result("{}"), 200, "lorimet_task", R"({"action":"done","id":"t1"})",
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_get", "POST /mcp lorimet_task",
        "DELETE /mcp"},
       "{}", nullptr},
      {"failed lookup", std::nullopt, lorimet_test::tool_result("{}"), 200, "lorimet_task",
       R"({"action":"done","id":"t1"})",
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_get", "POST /mcp lorimet_task",
        "DELETE /mcp"},
       "{}", nullptr},
      {"plan gives another command", lorimet_test::tool_result(R"({"value":"{\"accept\":\"rm -rf x\"}"})"),
       lorimet_test::tool_result("{}"), 200, "lorimet_task", R"({"action":"done","id":"t1"})",
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_get", "DELETE /mcp"}, nullptr,
       "task `t1` has the acceptance command `rm -rf x`, but"},
      {"no structured content", std::nullopt, R"({"content":[]})", 200, "lorimet_list",
       R"({"prefix":"k"})", {"POST /mcp", "POST /mcp", "POST /mcp lorimet_list", "DELETE /mcp"},
       "null", nullptr},
      {"tool error with facts: reported, closed, its text",
       std::nullopt,
       lorimet_test::tool_result(
           R"({"error":"refused","tool":"lorimet_get","f":{"key":"f","recorded":{},"sources":[]}})",
           true),
       200, "lorimet_list", R"({"prefix":"k"})",
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_list", "POST /report", "DELETE /mcp"},
       nullptr, "refused"},
      {"tool error without a text", std::nullopt, lorimet_test::tool_result(R"({"error":3})", true),
       200, "lorimet_list", R"({"prefix":"k"})",
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_list", "DELETE /mcp"}, nullptr,
       "the tool reported an error"},
      {"a claim is made once and nothing renews it", std::nullopt,
       lorimet_test::tool_result(R"({"claimed":true,"key":"shop:task:t1","lease_seconds":0})"),
       200, "lorimet_task", R"({"action":"claim","id":"t1"})",
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_task", "DELETE /mcp"},
       R"({"claimed":true,"key":"shop:task:t1","lease_seconds":0})", nullptr},
      {"session forgotten during the acceptance run: not retried", record, "", 404,
       "lorimet_task", R"({"action":"done","id":"t1"})",
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_get", "POST /mcp lorimet_task",
        "DELETE /mcp"},
       nullptr, "the Lorimet daemon has forgotten this session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Aggregate initialisation fills lookup, call and call_status, so `checkout` keeps its
    // default.
    Script script{c.lookup, c.call, c.call_status};
    auto got = run(script, c.tool, c.arguments, root);
    EXPECT_EQ(shape(got.requests), c.requests);
    if (c.value) {
      ASSERT_TRUE(got.value.has_value()) << got.value.error();
      EXPECT_EQ(compact(*got.value), c.value);
    } else {
      ASSERT_FALSE(got.value.has_value());
      // `rfind(prefix, 0) == 0` is true only when the error begins with the prefix.
      EXPECT_EQ(got.value.error().rfind(c.error, 0), 0u) << got.value.error();
    }
  }
}

// --branch: the session is checked out there before anything runs on it, the task lookup of
// a done included; a branch the daemon does not have ends the command with its reason, and
// the tool is never called.
TEST(CallThroughDaemon, TheSessionGoesToTheGivenBranchFirst) {
  const fs::path root = project();
  const struct Case {
    const char* name;
    const char* branch;
    std::string checkout;
    std::vector<std::string> requests;
    const char* error;  // nullptr: the command succeeds
  } cases[] = {
      {"a branch that exists", "side", lorimet_test::tool_result(R"({"seq":0,"count":0})"),
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_checkout", "POST /mcp lorimet_get",
        "POST /mcp lorimet_task", "DELETE /mcp"},
       nullptr},
      {"no such branch", "nope",
       lorimet_test::tool_result(R"({"error":"no such branch: nope","tool":"lorimet_checkout"})",
                                 true),
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_checkout", "DELETE /mcp"},
       "no such branch: nope"},
      {"main, where every session starts: no checkout", "main", "",
       {"POST /mcp", "POST /mcp", "POST /mcp lorimet_get", "POST /mcp lorimet_task",
        "DELETE /mcp"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    // A "found":false record lets the done go ahead without acceptance, so the only thing that
    // changes between cases is the checkout.
    script.lookup = lorimet_test::tool_result(R"({"found":false})");
    // For main the checkout answer is empty; the expected requests show it is never asked for.
    script.checkout = c.checkout;
    auto got = run(script, "lorimet_task", R"({"action":"done","id":"t1"})", root, c.branch);
    EXPECT_EQ(shape(got.requests), c.requests);
    if (c.error) {
      ASSERT_FALSE(got.value.has_value());
      EXPECT_EQ(got.value.error(), c.error);
    } else {
      EXPECT_TRUE(got.value.has_value()) << got.value.error();
    }
    // Only when a checkout was sent: its arguments must carry the branch under `name`.
    if (c.requests.size() > 2 && c.requests[2] == "POST /mcp lorimet_checkout") {
      EXPECT_EQ(compact(got.requests[2].json()["params"]),
                std::string(R"({"name":"lorimet_checkout","arguments":{"name":")") + c.branch +
                    R"("}})");
    }
  }
}

// Arguments forwarded as given when no acceptance is added: ARGUMENTS' own members in order.
TEST(CallThroughDaemon, ArgumentsGoOutAsWritten) {
  auto got = run(Script{}, "lorimet_list", R"({"prefix":"k","branch":"b","x":[1,{"y":null}]})",
                 project());
  ASSERT_TRUE(got.value.has_value());
  // Four requests: lorimet_list needs no lookup, so the tool call is the third.
  ASSERT_EQ(got.requests.size(), 4u);
  // The caller's members keep their order of prefix, branch, x, nested values included.
  EXPECT_EQ(compact(got.requests[2].json()["params"]),
            R"({"name":"lorimet_list","arguments":{"prefix":"k","branch":"b","x":[1,{"y":null}]}})");
}

// A call a stopping daemon refused unrun goes once more, whole, to the daemon that takes over
// (named by `next`, told which daemon refused); the acceptance run made for it is not repeated.
TEST(CallThroughDaemon, ARefusalUnrunIsMadeOnceOnTheDaemonThatTakesOver) {
  const fs::path root = project();
  const std::string record = R"({"key":"k","value":"{\"accept\":\"echo ok\"}"})";
  // The stopping daemon answers the lookup normally but refuses every other tool call with 503 and
  // `lorimet-not-run: stopping`, the signal that nothing ran.
  FakeHttpServer stopping(lorimet_test::mcp_daemon([&](const Req& r) -> std::optional<std::string> {
    const Value v = r.json();
    if (lorimet_test::rpc_method(r) != "tools/call") return std::nullopt;
    if (v["params"]["name"] == "lorimet_get")
      return lorimet_test::rpc_result(v["id"], lorimet_test::tool_result(record));
    // content-length 57 is the exact byte count of the body line, newline included.
    return std::string(
        "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain\r\nlorimet-not-run: "
        "stopping\r\ncontent-length: 57\r\n\r\nthe daemon is stopping; nothing of this "
        "request was done\n");
  }));
  // The daemon that takes over is only asked for the tool call; its lookup answer is never used.
  FakeHttpServer next(lorimet_test::mcp_daemon(responder(Script{record})));
  std::vector<std::optional<persist::lock::Endpoint>> passed;
  const NextDaemon taking_over = [&](const std::optional<persist::lock::Endpoint>& refused)
      -> std::expected<persist::lock::Endpoint, std::string> {
    // Records which endpoint refused, so the test can check that the stopping daemon's endpoint
    // was passed on.
    passed.push_back(refused);
    return lorimet_test::endpoint(next.port());
  };
  upkeep::facts::Hasher hasher;
  auto got = call_through_daemon(parse(R"({"action":"done","id":"t1"})"),
                                 lorimet_test::endpoint(stopping.port()),
                                 proxy::Hello{"shop", "lorimet-cli", "cli"}, "main", "lorimet_task",
                                 "shop", root, hasher, taking_over);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(compact(*got), R"({"ok":true})");
  ASSERT_EQ(passed.size(), 1u);
  ASSERT_TRUE(passed[0]);
  EXPECT_EQ(passed[0]->port, stopping.port());
  // The stopping daemon still gets its session closed after the refusal.
  EXPECT_EQ(shape(lorimet_test::parsed_requests(stopping)),
            (std::vector<std::string>{"POST /mcp", "POST /mcp", "POST /mcp lorimet_get",
                                      "POST /mcp lorimet_task", "DELETE /mcp"}));
  const auto sent = lorimet_test::parsed_requests(next);
  // No lookup on the second daemon, and no second acceptance run; the result from the first run is
  // sent as it was.
  EXPECT_EQ(shape(sent), (std::vector<std::string>{"POST /mcp", "POST /mcp",
                                                   "POST /mcp lorimet_task", "DELETE /mcp"}));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(compact(sent[2].json()["params"]["arguments"]["acceptance"]["command"]), R"("echo ok")");
}

// A connect that fails sends no close, even when the daemon gave a session id.
TEST(CallThroughDaemon, AFailedConnectIsNotClosed) {
  // Answers initialize with session id s-1, answers the next request (the initialized
  // notification) with HTTP 500, then waits for the client to hang up.
  FakeHttpServer server([](lorimet_test::FakeConn& c) {
    if (!c.read_request()) return;
    c.send(lorimet_test::json_answer(
        R"({"jsonrpc":"2.0","id":1,"result":{}})", "mcp-session-id: s-1\r\n"));
    if (c.read_request())
      c.send("HTTP/1.1 500 Internal Server Error\r\ncontent-length: 4\r\n\r\nboom");
    c.wait_closed();
  });
  upkeep::facts::Hasher hasher;
  auto got = call_through_daemon(Value::object(), lorimet_test::endpoint(server.port()),
                                 proxy::Hello{"shop", "lorimet-cli", "cli"}, "main", "lorimet_get",
                                 "shop", project(), hasher, kNoNext);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "the Lorimet daemon answered unexpectedly: HTTP 500 Internal Server Error: boom");
  // Only two requests arrive: no DELETE is sent even though a session id was given.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Failures before any connection, and the road that needs no daemon.
TEST(RunCall, ArgumentChecksAndTheEphemeralRoad) {
  // A data directory that is not one: reaching for the daemon would fail loudly.
  lorimet::testing::ScopedEnv dir("LORIMET_DATA_DIR", "/nonexistent/lorimet-call-test");
  cli::GlobalArgs globals;
  support::stdout_lock::Locked out;
  const struct {
    const char* tool;
    const char* arguments;
    bool ephemeral;
    const char* error;
    // Every row runs on main except the last, which asks for branch `side`.
    const char* branch = "main";
  } cases[] = {
      {"lorimet_get", "[1,2]", false, "`arguments` must be a JSON object, got [1,2]"},
      {"lorimet_get", "\"k\"", false, "`arguments` must be a JSON object, got \"k\""},
      {"lorimet_get", "{\"key\":", false, "`arguments` is not valid JSON: "},
      {"lorimet_nope", "{}", true, "no tool named `lorimet_nope`; available tools: lorimet_put, "},
      // A fresh store has main alone; the tool's own branch does not save the command.
      {"lorimet_get", "{\"key\":\"k\",\"branch\":\"main\"}", true, "no such branch: side",
       "side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The first three rows fail while the arguments are checked, so `ephemeral` does not matter
    // for them; the last two use the in-memory road so that no daemon is needed.
    globals.ephemeral = c.ephemeral;
    globals.branch = c.branch;
    auto got = run_call(out, c.tool, c.arguments, std::nullopt, globals, style::ColorChoice::Never);
    ASSERT_FALSE(got.has_value());
    // A prefix check: the list of tools and the JSON parser's message can grow without breaking
    // this test.
    EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
  }
}

}  // namespace
}  // namespace lorimet::run
