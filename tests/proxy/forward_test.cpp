// Forwarding tool calls to a scripted daemon: one connect for calls that arrive together, the
// one reconnect and its limits, what is never sent twice, and how each answer reaches the
// client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/proxy/proxy.hpp"
#include "app/proxy/serve.hpp"
#include "support/json_read.hpp"
#include "tests/common/fake_http.hpp"
#include "tests/common/fake_mcp.hpp"

namespace lorimet::proxy::forward_test {
namespace {

using lorimet_test::FakeConn;
using lorimet_test::FakeHttpServer;
using lorimet_test::json_answer;
using lorimet_test::kAccepted;
using support::json::Value;
using namespace std::chrono_literals;

Value json(std::string_view text) { return support::json_read::parse(text).value(); }

// What the scripted daemon does with one tools/call.
struct Reply {
  enum class Kind { Send, Close, Reset, HeadThenSilence, Silence };
  Reply(Kind kind = Kind::Send, std::string bytes = {}) : kind(kind), bytes(std::move(bytes)) {}
  Kind kind;
  std::string bytes;
  std::shared_future<void> after;  // when valid, the reply waits for it
};
Reply send(std::string bytes) { return {Reply::Kind::Send, std::move(bytes)}; }
Reply result(std::string_view value) {
  return send(json_answer(R"({"jsonrpc":"2.0","id":2,"result":)" + std::string(value) + "}"));
}

// A daemon that gives each session the id "s-1", "s-2", … and answers every tools/call with
// `reply`, given the session id it was sent on and how many calls came before it.
class Daemon {
 public:
  using Script = std::function<Reply(const std::string& session, int index)>;

  explicit Daemon(Script script)
      : script_(std::move(script)),
        server_([this](FakeConn& c) { serve(c); }, FakeHttpServer::Mode::Concurrent) {}

  std::uint16_t port() const { return server_.port(); }
  int initializes() const { return count("initialize"); }
  int calls() const { return count("tools/call"); }
  int deletes() const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.rfind("DELETE ", 0) == 0;
    return n;
  }
  // The session ids the tools/call requests were sent on, in order.
  std::vector<std::string> call_sessions() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (lorimet_test::method_of(r) == "tools/call")
        out.push_back(lorimet_test::parse(r).header("Mcp-Session-Id").value_or(""));
    return out;
  }
  std::vector<std::string> requests() const { return server_.requests(); }
  // Set once a tools/call has been read.
  std::shared_future<void> call_read() const { return call_read_future_; }

 private:
  int count(std::string_view method) const {
    int n = 0;
    for (const auto& r : server_.requests()) n += lorimet_test::method_of(r) == method;
    return n;
  }

  void serve(FakeConn& c) {
    while (auto raw = c.read_request()) {
      const auto req = lorimet_test::parse(*raw);
      const std::string method = lorimet_test::method_of(*raw);
      if (req.method == "DELETE" || method == "notifications/initialized") {
        c.send(kAccepted);
        continue;
      }
      if (method == "initialize") {
        c.send(lorimet_test::init_answer("s-" + std::to_string(++sessions_)));
        continue;
      }
      Reply reply;
      {
        std::lock_guard lock(mu_);
        if (!call_read_set_) {
          call_read_set_ = true;
          call_read_.set_value();
        }
        reply = script_(req.header("Mcp-Session-Id").value_or(""), index_++);
      }
      if (reply.after.valid()) reply.after.wait();
      switch (reply.kind) {
        case Reply::Kind::Send:
          c.send(reply.bytes);
          break;
        case Reply::Kind::Close:
          return;
        case Reply::Kind::Reset:
          c.reset();
          return;
        case Reply::Kind::HeadThenSilence:
          c.send(
              "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n");
          c.wait_closed();
          return;
        case Reply::Kind::Silence:
          c.wait_closed();
          return;
      }
    }
  }

  Script script_;
  std::atomic<int> sessions_ = 0;
  std::mutex mu_;
  int index_ = 0;
  bool call_read_set_ = false;
  std::promise<void> call_read_;
  std::shared_future<void> call_read_future_ = call_read_.get_future().share();
  FakeHttpServer server_;  // last: its threads stop before the rest goes
};

// A connector that opens sessions with `port`, counting its runs and keeping the daemon each
// run was told to pass by; `refuse` decides, by run number (from 1), which runs fail instead.
struct Connecting {
  std::uint16_t port;
  Upstream::Limits limits{};
  std::function<bool(int run)> refuse = [](int) { return false; };
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::optional<persist::lock::Endpoint>>> passed =
      std::make_shared<std::vector<std::optional<persist::lock::Endpoint>>>();

  Connector connector() const {
    return [port = port, limits = limits, refuse = refuse, runs = runs, passed = passed](
               const Hello& hello, const std::optional<persist::lock::Endpoint>& refused)
               -> std::expected<std::unique_ptr<Upstream>, NotConnected> {
      passed->push_back(refused);
      if (refuse(++*runs)) return std::unexpected(std::string("no daemon here"));
      auto up = Upstream::connect(lorimet_test::endpoint(port), hello, limits);
      if (!up) return std::unexpected(up.error().display());
      return std::move(*up);
    };
  }
};

// An answer as the client reads it: the result, or {"code", "message"} of the error.
Value answered(const mcp::Answer& answer) {
  if (!answer) {
    Value e = Value::object();
    e["code"] = answer.error().code;
    e["message"] = answer.error().message;
    EXPECT_FALSE(answer.error().data.has_value());
    return e;
  }
  if (const auto* v = std::get_if<Value>(&*answer)) return *v;
  return json(std::get<mcp::EncodedResult>(*answer).json);
}

Value error(std::string_view message) {
  Value e = Value::object();
  e["code"] = -32603;
  e["message"] = message;
  return e;
}

const Value kGet = json(R"({"name":"lorimet_get","arguments":{"key":"k"}})");
const Value kPut = json(R"({"name":"lorimet_put","arguments":{"key":"k","value":"v"}})");
const std::string kOk =
    R"({"content":[{"type":"text","text":"{}"}],"structuredContent":{},"isError":false})";

// How a stopping daemon refuses a request it did not run.
const std::string kNotRun =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
    "lorimet-not-run: stopping\r\ncontent-length: 57\r\n\r\n"
    "the daemon is stopping; nothing of this request was done\n";

TEST(Forward, AnswersAndFailuresOfOneCall) {
  const std::string not_restarted_tail =
      ". Run `lorimet doctor` to see the state of the data directory.";
  struct Case {
    std::string name;
    Daemon::Script script;
    Value want;  // "{base}" in a message stands for the daemon's MCP address
    int initializes, calls;
  };
  const std::vector<Case> cases = {
      {"a tool result passes as it came", [&](auto&, int) { return result(kOk); }, json(kOk), 1, 1},
      {"a tool that failed stays a result",
       [](auto&, int) {
         return result(R"({"content":[{"type":"text","text":"no"}],"isError":true})");
       },
       json(R"({"content":[{"type":"text","text":"no"}],"isError":true})"), 1, 1},
      {"a bare number becomes a structured result", [](auto&, int) { return result("7"); },
       json(R"({"content":[{"type":"text","text":"7"}],"structuredContent":7,"isError":false})"), 1,
       1},
      {"an object that is no tool result", [](auto&, int) { return result(R"({"content":"x"})"); },
       json(
           R"({"content":[{"type":"text","text":"{\"content\":\"x\"}"}],"structuredContent":{"content":"x"},"isError":false})"),
       1, 1},
      {"a JSON-RPC error keeps its code and message",
       [](auto&, int) {
         return send(json_answer(
             R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad key"}})"));
       },
       json(R"({"code":-32602,"message":"bad key"})"), 1, 1},
      {"an unusable status is final",
       [](auto&, int) {
         return send(lorimet_test::http_answer(500, "Internal Server Error", "down"));
       },
       error("the Lorimet daemon answered unexpectedly: HTTP 500 Internal Server Error: down"), 1,
       1},
      {"a forgotten session: one reconnect, one more attempt",
       [](const std::string& s, int) {
         return s == "s-1" ? send(lorimet_test::http_answer(404, "Not Found", "")) : result(kOk);
       },
       json(kOk), 2, 2},
      {"forgotten again on the new session",
       [](auto&, int) { return send(lorimet_test::http_answer(404, "Not Found", "")); },
       error("the Lorimet daemon stopped, was restarted, and still could not be reached: the "
             "Lorimet daemon has forgotten this session"),
       2, 2},
      {"a refused token once: reconnect and answer",
       [](const std::string& s, int) {
         return s == "s-1" ? send(lorimet_test::http_answer(401, "Unauthorized", "")) : result(kOk);
       },
       json(kOk), 2, 2},
      {"refused unrun by a stopping daemon: reconnect and answer",
       [](const std::string& s, int) { return s == "s-1" ? send(kNotRun) : result(kOk); },
       json(kOk), 2, 2},
      {"a 503 without the daemon's word that nothing ran is final",
       [](auto&, int) { return send(lorimet_test::http_answer(503, "Service Unavailable", "busy", "text/plain")); },
       error("the Lorimet daemon answered unexpectedly: HTTP 503 Service Unavailable: busy"), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon(c.script);
    Connecting connecting{daemon.port()};
    auto proxy = Proxy::make_at(connecting.connector(), "shop", "/");
    EXPECT_EQ(answered(proxy.call_tool(kGet)), c.want);
    EXPECT_EQ(daemon.initializes(), c.initializes);
    EXPECT_EQ(daemon.calls(), c.calls);
    // A reconnect sends no DELETE for the session it leaves.
    EXPECT_EQ(daemon.deletes(), 0);
  }
}

// A call a stopping daemon refused unrun is sent again only on a session with the daemon that
// takes over: the connector is told which daemon to pass by (and told none when the session
// was merely forgotten). When no other daemon takes over, the client hears just that.
TEST(Forward, ARefusalUnrunGoesToTheDaemonThatTakesOver) {
  const auto passed_port = [](const Connecting& c) {
    std::vector<std::optional<std::uint16_t>> out;
    for (const auto& e : *c.passed) out.push_back(e ? e->port : std::nullopt);
    return out;
  };
  {
    Daemon daemon([](const std::string& s, int) { return s == "s-1" ? send(kNotRun) : result(kOk); });
    Connecting connecting{daemon.port()};
    auto proxy = Proxy::make_at(connecting.connector(), "shop", "/");
    EXPECT_EQ(answered(proxy.call_tool(kPut)), json(kOk));
    EXPECT_EQ(passed_port(connecting),
              (std::vector<std::optional<std::uint16_t>>{std::nullopt, daemon.port()}));
  }
  {
    Daemon daemon([](const std::string& s, int) {
      return s == "s-1" ? send(lorimet_test::http_answer(404, "Not Found", "")) : result(kOk);
    });
    Connecting connecting{daemon.port()};
    auto proxy = Proxy::make_at(connecting.connector(), "shop", "/");
    EXPECT_EQ(answered(proxy.call_tool(kPut)), json(kOk));
    EXPECT_EQ(passed_port(connecting),
              (std::vector<std::optional<std::uint16_t>>{std::nullopt, std::nullopt}));
  }
  {
    Daemon daemon([](const std::string&, int) { return send(kNotRun); });
    Connecting connecting{daemon.port()};
    const std::string none = "the Lorimet daemon (process 7) refused the request unrun while "
                             "stopping, and no other daemon took over /d within 5 seconds";
    const Connector inner = connecting.connector();
    const Connector taken_over = [&](const Hello& hello, const auto& refused)
        -> std::expected<std::unique_ptr<Upstream>, NotConnected> {
      if (refused) return std::unexpected(NotConnected{none, true});
      return inner(hello, refused);
    };
    auto proxy = Proxy::make_at(taken_over, "shop", "/");
    EXPECT_EQ(answered(proxy.call_tool(kPut)), error(none));
    EXPECT_EQ(daemon.calls(), 1);
  }
}

// A put that may have reached the daemon is answered with the failure, never sent again; the
// next call starts on a new session.
TEST(Forward, AWriteThatMayHaveArrivedIsNeverSentTwice) {
  struct Case {
    std::string name;
    Reply::Kind kind;
    std::string reason_start;  // of the Unreachable text
  };
  const std::vector<Case> cases = {
      {"closed without an answer", Reply::Kind::Close, ""},
      {"reset after reading", Reply::Kind::Reset, ""},
      {"a head and then nothing", Reply::Kind::HeadThenSilence, "it did not answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon([&](const std::string&, int index) {
      return index == 0 ? Reply{c.kind, {}} : result(kOk);
    });
    Connecting connecting{daemon.port()};
    connecting.limits.message = 300ms;
    auto proxy = Proxy::make_at(connecting.connector(), "shop", "/");
    const Value failed = answered(proxy.call_tool(kPut));
    EXPECT_EQ(failed["code"], -32603);
    const std::string prefix =
        "cannot reach the Lorimet daemon at http://127.0.0.1:" + std::to_string(daemon.port()) +
        "/mcp: " + c.reason_start;
    EXPECT_EQ(failed["message"].get<std::string>().rfind(prefix, 0), 0u) << failed.dump();
    // The agent is told the put may be done, and how to look before sending it again.
    EXPECT_TRUE(failed["message"].get<std::string>().ends_with(
        "\nThe call was sent, so the daemon may have carried it out: check with `lorimet_get` (a "
        "key) or `lorimet_log` (the latest commits) before calling it again."))
        << failed.dump();
    EXPECT_EQ(daemon.calls(), 1);
    EXPECT_EQ(daemon.initializes(), 1);

    EXPECT_EQ(answered(proxy.call_tool(kGet)), json(kOk));
    EXPECT_EQ(daemon.call_sessions(), (std::vector<std::string>{"s-1", "s-2"}));
  }
}

// A read writes nothing: one whose connection ended unanswered (the daemon died under it) goes
// once more, on a new session; one the daemon went silent on is not waited for twice, and is
// told plainly.
TEST(Forward, AReadThatMayHaveArrivedIsSentAgainUnlessTheDaemonWentSilent) {
  struct Case {
    std::string name;
    Reply::Kind kind;
    bool again;
  };
  const std::vector<Case> cases = {
      {"closed without an answer", Reply::Kind::Close, true},
      {"reset after reading", Reply::Kind::Reset, true},
      {"a head and then nothing", Reply::Kind::HeadThenSilence, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon([&](const std::string&, int index) {
      return index == 0 ? Reply{c.kind, {}} : result(kOk);
    });
    Connecting connecting{daemon.port()};
    connecting.limits.message = 300ms;
    auto proxy = Proxy::make_at(connecting.connector(), "shop", "/");
    const Value got = answered(proxy.call_tool(kGet));
    if (c.again) {
      EXPECT_EQ(got, json(kOk));
      EXPECT_EQ(daemon.call_sessions(), (std::vector<std::string>{"s-1", "s-2"}));
      continue;
    }
    EXPECT_EQ(got, error("cannot reach the Lorimet daemon at http://127.0.0.1:" +
                         std::to_string(daemon.port()) + "/mcp: it did not answer in time"));
    EXPECT_EQ(daemon.calls(), 1);
  }
}

TEST(Forward, AFailedReconnectKeepsTheOldSessionForTheNextCall) {
  Daemon daemon([](const std::string& s, int) {
    return s == "s-1" ? send(lorimet_test::http_answer(404, "Not Found", "")) : result(kOk);
  });
  Connecting connecting{daemon.port()};
  connecting.refuse = [](int run) { return run == 2; };
  auto proxy = Proxy::make_at(connecting.connector(), "shop", "/");
  EXPECT_EQ(answered(proxy.call_tool(kGet)),
            error("the Lorimet daemon stopped and could not be restarted: no daemon here. Run "
                  "`lorimet doctor` to see the state of the data directory."));
  EXPECT_EQ(answered(proxy.call_tool(kGet)), json(kOk));
  EXPECT_EQ(daemon.call_sessions(), (std::vector<std::string>{"s-1", "s-1", "s-2"}));
  EXPECT_EQ(connecting.runs->load(), 3);
}

TEST(Forward, ADaemonThatCannotBeStartedIsTriedAgainByEveryCall) {
  Connecting connecting{1};
  connecting.refuse = [](int) { return true; };
  auto proxy = Proxy::make_at(connecting.connector(), "shop", "/");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(answered(proxy.call_tool(kGet)),
              error("the Lorimet daemon could not be started: no daemon here. Run `lorimet "
                    "doctor` to see the state of the data directory."));
  EXPECT_EQ(connecting.runs->load(), 2);
}

TEST(Forward, TheRequestArrivesAsTheClientSentIt) {
  Daemon daemon([](auto&, int) { return result(kOk); });
  Connecting connecting{daemon.port()};
  auto proxy = Proxy::make_at(connecting.connector(), "shop", "/");
  const Value params = json(
      R"({"name":"lorimet_task","arguments":{"action":"list","acceptance":{"x":1},"z":[1,2]},"_meta":{"progressToken":5},"task":{"ttl":1}})");
  EXPECT_EQ(answered(proxy.call_tool(params)), json(kOk));
  const auto raw = daemon.requests();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(support::json::compact(lorimet_test::parse(raw[2]).json()["params"]),
            support::json::compact(params));
}

TEST(Forward, CallsThatArriveTogetherShareOneConnect) {
  Daemon daemon([](auto&, int) { return result(kOk); });
  constexpr int kCalls = 8;
  std::promise<void> all_started;
  auto started = all_started.get_future().share();
  Connecting connecting{daemon.port()};
  Connector connect = connecting.connector();
  // The connect waits until every call has been started, so the others arrive meanwhile.
  Connector slow = [&, started](const Hello& hello, const auto& refused) {
    started.wait();
    return connect(hello, refused);
  };
  auto proxy = Proxy::make_at(slow, "shop", "/");
  std::barrier sync(kCalls + 1);
  std::vector<std::future<Value>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      sync.arrive_and_wait();
      return answered(proxy.call_tool(kGet));
    }));
  sync.arrive_and_wait();
  all_started.set_value();
  for (auto& f : calls) EXPECT_EQ(f.get(), json(kOk));
  EXPECT_EQ(connecting.runs->load(), 1);
  EXPECT_EQ(daemon.initializes(), 1);
  EXPECT_EQ(daemon.calls(), kCalls);
}

// A tool result as the daemon makes it: the structured content and its compact text.
std::string tool_answer(std::string_view structured, bool is_error = false) {
  Value r = Value::object();
  r["content"] = Value::array();
  Value block = Value::object();
  block["type"] = "text";
  block["text"] = support::json::compact(json(structured));
  r["content"].push_back(std::move(block));
  r["structuredContent"] = json(structured);
  r["isError"] = is_error;
  return support::json::compact(r);
}

// Each tools/call the daemon read: its session, the tool and the arguments.
std::vector<std::string> tool_calls(const Daemon& daemon) {
  std::vector<std::string> out;
  for (const auto& raw : daemon.requests()) {
    if (lorimet_test::method_of(raw) != "tools/call") continue;
    const auto req = lorimet_test::parse(raw);
    const Value params = req.json()["params"];
    out.push_back(req.header("Mcp-Session-Id").value_or("") + " " +
                  params["name"].get<std::string>() + " " +
                  support::json::compact(params.value("arguments", Value::object())));
  }
  return out;
}

// The daemon forgets the session after the client forked (the first call); the put that finds
// it gone is sent again on a new session only once that session is back on the fork, or once
// the client is told it is not.
TEST(Forward, ANewSessionGoesBackToTheBranchTheClientWasOn) {
  const Value fork = json(R"({"name":"lorimet_fork","arguments":{"name":"try"}})");
  const Value put = json(R"({"name":"lorimet_put","arguments":{"key":"k","value":"v"}})");
  const std::string forked = tool_answer(R"({"name":"try","current_branch":"try"})");
  const std::string on_main = tool_answer(R"({"name":"try","current_branch":"main"})");
  const std::string checked_out = tool_answer(R"({"seq":1,"count":0,"current_branch":"try"})");
  const std::string gone = tool_answer(
      R"({"error":"no such branch: try","tool":"lorimet_checkout"})", true);
  const std::string stored_on_try = tool_answer(R"({"stored":true,"current_branch":"try"})");
  const std::string stored_on_main = tool_answer(R"({"stored":true,"current_branch":"main"})");
  const std::string notice =
      "the Lorimet daemon stopped or forgot this session, and the new session could not go back "
      "to branch `try` (no such branch: try): it is on `main` now, and calls without a `branch` "
      "argument work on `main`";
  const Reply forgotten = send(lorimet_test::http_answer(404, "Not Found", ""));
  const std::string forked_on_1 = R"(s-1 lorimet_fork {"name":"try"})";
  const std::string checkout_try = R"(lorimet_checkout {"name":"try"})";
  const std::string put_k = R"(lorimet_put {"key":"k","value":"v"})";
  // An error the put is answered with, up to the words of the HTTP library.
  const Value unreachable = Value("cannot reach the Lorimet daemon at {base}: ");
  const Value not_put_back = Value(
      "the new session could not go back to branch `try`: cannot reach the Lorimet daemon at "
      "{base}: ");
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // to the tools/calls in the order they come
    // To the put, then to a second put: a tool result, or the start of an error's message.
    std::vector<Value> answers;
    std::vector<std::string> calls;
  };
  auto with_notice = [&](std::string_view structured) {
    Value content = json(structured);
    content["notice"] = notice;
    return json(tool_answer(support::json::compact(content)));
  };
  const std::vector<Case> cases = {
      {"checked out again before the put",
       {result(forked), forgotten, result(checked_out), result(stored_on_try),
        result(stored_on_try)},
       {json(stored_on_try), json(stored_on_try)},
       {forked_on_1, "s-1 " + put_k, "s-2 " + checkout_try,
        "s-2 " + put_k, "s-2 " + put_k}},
      {"the fork is gone: the put's answer says so, and only the put's",
       {result(forked), forgotten, result(gone), result(stored_on_main), result(stored_on_main)},
       {with_notice(R"({"stored":true,"current_branch":"main"})"), json(stored_on_main)},
       {forked_on_1, "s-1 " + put_k, "s-2 " + checkout_try,
        "s-2 " + put_k, "s-2 " + put_k}},
      {"no answer to the checkout: the put is not sent, and the next call tries again",
       {result(forked), forgotten, Reply{Reply::Kind::Close, {}}, forgotten,
        result(checked_out), result(stored_on_try)},
       {not_put_back, json(stored_on_try)},
       {forked_on_1, "s-1 " + put_k, "s-2 " + checkout_try,
        "s-1 " + put_k, "s-3 " + checkout_try, "s-3 " + put_k}},
      {"a put that may have arrived: the next call's new session is checked out first",
       {result(forked), Reply{Reply::Kind::Close, {}}, result(checked_out),
        result(stored_on_try)},
       {unreachable, json(stored_on_try)},
       {forked_on_1, "s-1 " + put_k, "s-2 " + checkout_try,
        "s-2 " + put_k}},
      {"on the branch every session starts on: nothing to check out",
       {result(on_main), forgotten, result(stored_on_main), result(stored_on_main)},
       {json(stored_on_main), json(stored_on_main)},
       {forked_on_1, "s-1 " + put_k, "s-2 " + put_k, "s-2 " + put_k}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon([&](const std::string&, int index) {
      return static_cast<std::size_t>(index) < c.replies.size() ? c.replies[index] : forgotten;
    });
    Connecting connecting{daemon.port()};
    auto proxy = Proxy::make_at(connecting.connector(), "shop", "/");
    EXPECT_EQ(answered(proxy.call_tool(fork))["structuredContent"]["name"], "try");
    for (const Value& want : c.answers) {
      const Value got = answered(proxy.call_tool(put));
      if (!want.is_string()) {
        EXPECT_EQ(got, want);
        continue;
      }
      std::string start = want.get<std::string>();
      start.replace(start.find("{base}"), 6,
                    "http://127.0.0.1:" + std::to_string(daemon.port()) + "/mcp");
      EXPECT_EQ(got["code"], -32603);
      EXPECT_EQ(got["message"].get<std::string>().rfind(start, 0), 0u) << got.dump();
    }
    EXPECT_EQ(tool_calls(daemon), c.calls);
  }
}

// `lorimet mcp --branch`: the first session is checked out on the given branch before the
// first call runs on it; a branch the daemon does not have leaves the session on main and the
// first answer says why, once.
TEST(Forward, TheFirstSessionGoesToTheBranchGivenAtStart) {
  const Value put = json(R"({"name":"lorimet_put","arguments":{"key":"k","value":"v"}})");
  const std::string checked_out = tool_answer(R"({"seq":1,"count":0,"current_branch":"side"})");
  const std::string gone = tool_answer(
      R"({"error":"no such branch: side","tool":"lorimet_checkout"})", true);
  const std::string stored_on_side = tool_answer(R"({"stored":true,"current_branch":"side"})");
  const std::string stored_on_main = tool_answer(R"({"stored":true,"current_branch":"main"})");
  const std::string put_k = R"(lorimet_put {"key":"k","value":"v"})";
  const std::string checkout_side = R"(s-1 lorimet_checkout {"name":"side"})";
  Value told = json(R"({"stored":true,"current_branch":"main"})");
  told["notice"] =
      "the branch `side` given with --branch could not be checked out (no such branch: side): "
      "this session is on `main`, and calls without a `branch` argument work on `main`";
  struct Case {
    std::string name;
    std::string branch;
    std::vector<Reply> replies;
    std::vector<Value> answers;  // to the first put, then the second
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"a branch that exists",
       "side",
       {result(checked_out), result(stored_on_side), result(stored_on_side)},
       {json(stored_on_side), json(stored_on_side)},
       {checkout_side, "s-1 " + put_k, "s-1 " + put_k}},
      {"no such branch: told once, on main",
       "side",
       {result(gone), result(stored_on_main), result(stored_on_main)},
       {json(tool_answer(support::json::compact(told))), json(stored_on_main)},
       {checkout_side, "s-1 " + put_k, "s-1 " + put_k}},
      {"main: nothing to check out",
       "main",
       {result(stored_on_main), result(stored_on_main)},
       {json(stored_on_main), json(stored_on_main)},
       {"s-1 " + put_k, "s-1 " + put_k}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon([&](const std::string&, int index) {
      return static_cast<std::size_t>(index) < c.replies.size() ? c.replies[index]
                                                                : result(stored_on_main);
    });
    Connecting connecting{daemon.port()};
    auto proxy = Proxy::make_at(connecting.connector(), "shop", "/");
    proxy.start_on(c.branch);
    for (const Value& want : c.answers) EXPECT_EQ(answered(proxy.call_tool(put)), want);
    EXPECT_EQ(tool_calls(daemon), c.calls);
  }
}

// The next line of `fd`, waiting at most 20 s for each read; empty when none came.
std::string next_answer_line(int fd, std::string& buffer) {
  for (;;) {
    if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) return {};
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

// serve_stdio on pipes, on a thread of its own, fed and read as a client does; however the
// test ends, the input ends, so serving ends before what it uses goes.
class Piped {
 public:
  explicit Piped(const Connector& connector) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    served_ = std::async(std::launch::async, [this, p = Proxy::make_at(connector, "shop", "/")] {
      auto r = serve_stdio(p, in_[0], out_[1]);
      ::close(out_[1]);
      return r;
    });
  }
  ~Piped() {
    close_input();
    if (served_.valid()) served_.wait();
    ::close(in_[0]);
    close_output();
  }
  bool write_line(std::string line) {
    line += '\n';
    return ::write(in_[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  std::string next() { return next_answer_line(out_[0], buffer_); }
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // The client goes altogether: it reads nothing more.
  void close_output() {
    if (out_[0] >= 0) ::close(out_[0]);
    out_[0] = -1;
  }
  std::future<std::expected<void, std::string>>& served() { return served_; }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buffer_;
  std::future<std::expected<void, std::string>> served_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
std::string call_with_id(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"lorimet_put","arguments":{"key":"k","value":"v"}}})";
}

// A client sends its calls and closes its input at once, reading on: every call read before the
// end is answered: one whose answer comes after the end, and one whose daemon never answers,
// once the forwarding's own limit (here 1 s) has passed; then serving ends and the session is
// closed.
TEST(Forward, CallsReadBeforeTheInputEndsAreAnsweredWithinTheirLimits) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> read = 0;
  std::promise<void> both_read;
  Daemon daemon([&](auto&, int index) {
    if (++read == 2) both_read.set_value();
    if (index == 0) {
      Reply later = result(kOk);
      later.after = released;
      return later;
    }
    return Reply{Reply::Kind::Silence, {}};
  });
  Connecting connecting{daemon.port()};
  connecting.limits.message = 1s;
  Piped client(connecting.connector());
  ASSERT_TRUE(client.write_line(kInitialize));
  EXPECT_EQ(json(client.next())["id"], 1);
  ASSERT_TRUE(client.write_line(call_with_id("2")));
  ASSERT_TRUE(client.write_line(call_with_id("3")));
  client.close_input();
  ASSERT_EQ(both_read.get_future().wait_for(20s), std::future_status::ready);
  // The held call cannot have been answered: serving goes on for it.
  EXPECT_EQ(client.served().wait_for(0s), std::future_status::timeout);
  release.set_value();

  std::map<int, Value> answers;
  for (int i = 0; i < 2; ++i) {
    const std::string line = client.next();
    ASSERT_FALSE(line.empty());
    const Value answer = json(line);
    answers[answer["id"].get<int>()] = answer;
  }
  // Which of the two the daemon held and which it left unanswered is the order it read them.
  ASSERT_EQ(answers.size(), 2u);
  const bool second_held = answers[2].contains("result");
  EXPECT_EQ(answers[second_held ? 2 : 3]["result"], json(kOk));
  const Value& unanswered = answers[second_held ? 3 : 2];
  EXPECT_EQ(unanswered["error"]["code"], -32603);
  EXPECT_EQ(unanswered["error"]["message"],
            "cannot reach the Lorimet daemon at http://127.0.0.1:" + std::to_string(daemon.port()) +
                "/mcp: it did not answer in time\nThe call was sent, so the daemon may have "
                "carried it out: check with `lorimet_get` (a key) or `lorimet_log` (the latest "
                "commits) before calling it again.");
  ASSERT_EQ(client.served().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(client.served().get());
  EXPECT_EQ(client.next(), "");  // the output ended
  EXPECT_EQ(daemon.calls(), 2);
  EXPECT_EQ(daemon.deletes(), 1);
}

// A call waits on a daemon that never answers it. The thread that read it, having read and
// answered the call before it, keeps the turn to read only until more input comes: a ping and
// another call sent meanwhile are answered. Then the client goes altogether (its input and its
// output closed): nobody reads the answer, so serving ends at once, with every call thread
// joined, and the session is closed.
TEST(Forward, TheClientGoingEndsACallThatWaitsForItsAnswer) {
  std::promise<void> silent_read;
  auto silent = silent_read.get_future();
  Daemon daemon([&](auto&, int index) {
    if (index != 1) return result(kOk);
    silent_read.set_value();
    return Reply{Reply::Kind::Silence, {}};
  });
  // The silent call would wait an hour for its answer: serving that ends within the minute
  // below (which only a hang takes) did not wait for it.
  Connecting connecting{daemon.port(), {.message = std::chrono::hours(1)}};
  Piped client(connecting.connector());
  ASSERT_TRUE(client.write_line(kInitialize));
  EXPECT_EQ(json(client.next())["id"], 1);
  ASSERT_TRUE(client.write_line(call_with_id("2")));
  const std::string second = client.next();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(json(second)["id"], 2);

  ASSERT_TRUE(client.write_line(call_with_id("3")));
  ASSERT_EQ(silent.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(client.write_line(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"));
  EXPECT_EQ(client.next(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  ASSERT_TRUE(client.write_line(call_with_id("5")));
  const std::string fifth = client.next();
  ASSERT_FALSE(fifth.empty());
  EXPECT_EQ(json(fifth)["id"], 5);
  EXPECT_EQ(json(fifth)["result"]["isError"], false);

  client.close_output();
  client.close_input();
  ASSERT_EQ(client.served().wait_for(60s), std::future_status::ready);  // not the call's hour
  EXPECT_TRUE(client.served().get());
  EXPECT_EQ(daemon.calls(), 3);
  EXPECT_EQ(daemon.deletes(), 1);
}

}  // namespace
}  // namespace lorimet::proxy::forward_test
