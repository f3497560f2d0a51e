// The upstream MCP session against scripted HTTP servers that send exactly the bytes each
// case needs: the handshake, headers and their order, session ids, statuses, event streams,
// deadlines, the keep-alive pool and whether a failed message can have been delivered.
#include "app/proxy/upstream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/json_read.hpp"
#include "tests/common/fake_http.hpp"
#include "tests/common/fake_mcp.hpp"

namespace {

using lorimet::persist::lock::Endpoint;
using lorimet::proxy::as_mcp_error;
using lorimet::proxy::Delivery;
using lorimet::proxy::Hello;
using lorimet::proxy::Upstream;
using lorimet::proxy::UpstreamError;
using lorimet::support::json::compact;
using lorimet::support::json::Value;
using lorimet_test::chunk;
using lorimet_test::FakeConn;
using lorimet_test::FakeHttpServer;
using lorimet_test::http_answer;
using lorimet_test::daemon;
using lorimet_test::endpoint;
using lorimet_test::handshake;
using lorimet_test::init_answer;
using lorimet_test::json_answer;
using lorimet_test::kAccepted;
using lorimet_test::kToken;
using lorimet_test::method_of;
using lorimet_test::parse;
using lorimet_test::Req;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


// The code and message of an error answer for the stdio side (it never carries data).
struct McpError {
  std::int64_t code;
  std::string message;
  // The defaulted equality lets one EXPECT_EQ compare code and message together and print both
  // when they differ.
  bool operator==(const McpError&) const = default;
};

// Converts through as_mcp_error, then checks on the side that no data member was set. It keeps
// only code and message so that cases can list the expected pair as a literal.
McpError mcp_error(const UpstreamError& e) {
  const auto object = as_mcp_error(e);
  EXPECT_FALSE(object.data.has_value());
  return {object.code, object.message};
}

// The fixed namespace, client and session that the handshake test expects to find, in this order,
// inside the initialize capabilities.
Hello hello() { return Hello{"shop", "Ann", "sess-9"}; }

// Reports a failed connect as a test failure with its display text and returns nullptr. Callers
// follow with ASSERT_TRUE(up), so a test stops there instead of dereferencing null.
std::unique_ptr<Upstream> connect(std::uint16_t port, Upstream::Limits limits = {}) {
  auto up = Upstream::connect(endpoint(port), hello(), limits);
  if (!up) ADD_FAILURE() << up.error().display();
  return up ? std::move(*up) : nullptr;
}

// Lets the system pick a port for a throwaway server, then destroys that server when the block
// ends. The port is then closed, so a connect to it is refused, as long as nothing else takes the
// port in the meantime.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  {
    FakeHttpServer probe([](FakeConn&) {});
    port = probe.port();
  }
  return port;
}

// The name-and-arguments object that most cases pass to call_tool. The literal is valid JSON, so
// value() is taken without a check.
Value tool_params() {
  return lorimet::support::json_read::parse(R"({"name":"lorimet_get","arguments":{"key":"k"}})")
      .value();
}

// The Unreachable a call failed with; a test failure (and an empty one) for anything else.
template <class T>
UpstreamError::Unreachable unreachable(const std::expected<T, UpstreamError>& got) {
  if (got) {
    ADD_FAILURE() << "the call succeeded";
    return {};
  }
  // The `template` keyword is needed because `as` is a member template called on a dependent type.
  if (const auto* e = got.error().template as<UpstreamError::Unreachable>()) return *e;
  ADD_FAILURE() << got.error().display();
  return {};
}

// Members come out in the order namespace, client, session. A nullopt client or session is left
// out entirely rather than written as null.
TEST(Hello, CapabilitiesKeepTheirOrderAndLeaveOutWhatIsUnset) {
  EXPECT_EQ(compact(hello().capabilities()),
            R"({"experimental":{"lorimet/session":{"namespace":"shop","client":"Ann","session":"sess-9"}}})");
  EXPECT_EQ(compact(Hello{"default", std::nullopt, "x"}.capabilities()),
            R"({"experimental":{"lorimet/session":{"namespace":"default","session":"x"}}})");
  EXPECT_EQ(compact(Hello{"default", std::nullopt, std::nullopt}.capabilities()),
            R"({"experimental":{"lorimet/session":{"namespace":"default"}}})");
}

// The port is checked before the token: with both missing, the text names the port.
TEST(Connect, TheEndpointNeedsAPortFirstThenAToken) {
  const struct {
    std::optional<std::uint16_t> port;
    std::optional<std::string> token;
    const char* text;
  } cases[] = {
      {std::nullopt, std::nullopt,
       "the Lorimet daemon answered unexpectedly: the endpoint file names no port"},
      {std::nullopt, kToken, "the Lorimet daemon answered unexpectedly: the endpoint file names no port"},
      {1, std::nullopt, "the Lorimet daemon answered unexpectedly: the endpoint file carries no token"},
  };
  // No server is needed, because each endpoint fails validation before any connection is tried.
  for (const auto& c : cases) {
    auto up = Upstream::connect(endpoint(c.port, c.token), hello());
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().display(), c.text);
  }
}

// The whole conversation of a session, byte for byte where the daemon relies on it.
TEST(Connect, HandshakeThenACallOnOneKeptConnection) {
  // The daemon helper handles the handshake and hands each later request to this lambda. The
  // DELETE that close sends gets the kAccepted answer, and every other request gets the tools/call
  // result.
  FakeHttpServer server(daemon([](const std::string& raw) {
    if (parse(raw).method == "DELETE") return kAccepted;
    return json_answer(R"({"jsonrpc":"2.0","id":2,"result":{"structuredContent":{"v":1}}})");
  }));
  auto up = connect(server.port());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->base(), "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp");
  auto got = up->call_tool(tool_params());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(compact(*got), R"({"structuredContent":{"v":1}})");
  up->close();

  const auto raw = server.requests();
  // There are four requests in order: initialize, the initialized notification, the tools/call and
  // the DELETE from close.
  ASSERT_EQ(raw.size(), 4u);
  const Req init = parse(raw[0]), note = parse(raw[1]), call = parse(raw[2]), del = parse(raw[3]);
  // The initialize takes id 1 and the call takes id 2. The notification carries no id, so it uses
  // none from the counter.
  EXPECT_EQ(init.body,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{"experimental":{"lorimet/session":{"namespace":"shop","client":"Ann","session":"sess-9"}}},)"
            R"("clientInfo":{"name":"lorimet-proxy","version":"0.3.0"}}})");
  EXPECT_EQ(note.body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(call.body,
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"lorimet_get","arguments":{"key":"k"}}})");

  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // All three POSTs carry the same fixed headers, including the bearer token and the protocol
  // version.
  for (const Req* r : {&init, &note, &call}) {
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->target, "/mcp");
    EXPECT_EQ(r->header("host"), host);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(r->header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(r->header("MCP-Protocol-Version"), "2025-06-18");
  }
  // No session id before one is known; the one of the initialize answer after.
  using Names = std::vector<std::string>;
  // names() keeps the order the headers were sent in. Mcp-Session-Id is missing on initialize and
  // sits between MCP-Protocol-Version and content-length once it is known.
  EXPECT_EQ(init.names(), (Names{"host", "Content-Type", "Accept", "Authorization",
                                 "MCP-Protocol-Version", "content-length"}));
  EXPECT_EQ(call.names(), (Names{"host", "Content-Type", "Accept", "Authorization",
                                 "MCP-Protocol-Version", "Mcp-Session-Id", "content-length"}));
  EXPECT_EQ(note.header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(call.header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target, "/mcp");
  // The DELETE has no Content-Type or Accept header and an empty body. Unlike the POSTs, its
  // session id comes before the protocol version.
  EXPECT_EQ(del.names(), (Names{"host", "Authorization", "Mcp-Session-Id", "MCP-Protocol-Version",
                                "content-length"}));
  EXPECT_EQ(del.header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(del.body, "");
  // Every exchange went over the one kept-alive connection.
  EXPECT_EQ(server.connections(), 1);
}

// The name-and-arguments form, other members of the call passed on, and parameters that
// cannot be a tool call.
TEST(CallTool, FormsOfTheParameters) {
  // Every request after the handshake gets this same answer, with id 0 and a null result. The
  // calls below still succeed, which counts as success in this test.
  FakeHttpServer server(daemon([](const std::string&) {
    return json_answer(R"({"jsonrpc":"2.0","id":0,"result":null})");
  }));
  auto up = connect(server.port());
  ASSERT_TRUE(up);
  auto args = lorimet::support::json_read::parse(R"({"key":"k"})").value();
  // The two-argument form builds the parameters object itself. Its encoding is checked against
  // raw[2] below.
  ASSERT_TRUE(up->call_tool("lorimet_get", args).has_value());
  auto extra = lorimet::support::json_read::parse(
                   R"({"name":"t","arguments":{"a":1},"_meta":{"progressToken":3}})")
                   .value();
  ASSERT_TRUE(up->call_tool(extra).has_value());
  const auto raw = server.requests();
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(compact(parse(raw[2]).json()["params"]), R"({"name":"lorimet_get","arguments":{"key":"k"}})");
  // Members other than name and arguments, such as _meta, reach the daemon unchanged.
  EXPECT_EQ(compact(parse(raw[3]).json()["params"]), compact(extra));

  const struct {
    const char* params;
    const char* why;
  } bad[] = {
      {"[]", "the parameters are not an object"},
      {R"({"arguments":{}})", "`name` must be a string"},
      {R"({"name":3})", "`name` must be a string"},
      {R"({"name":"t","arguments":[1]})", "`arguments` must be an object"},
  };
  // Each malformed parameter set is refused while the call is being encoded. The reason in the
  // table follows a fixed prefix in the display text.
  for (const auto& b : bad) {
    auto got = up->call_tool(lorimet::support::json_read::parse(b.params).value());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(),
              std::string("the Lorimet daemon answered unexpectedly: cannot encode the call: ") + b.why);
  }
  // Nothing was sent for them, and ids are never reused: the next request takes 4.
  EXPECT_EQ(server.requests().size(), 4u);
  // The two sent calls took ids 2 and 3, and the four refused ones took none, so the ping goes out
  // with 4.
  ASSERT_TRUE(up->request("ping", Value::object()).has_value());
  EXPECT_EQ(parse(server.requests().back()).json()["id"], 4);
}

// Which session id a session holds after answers of any status.
TEST(SessionId, EveryAnswerWithAUsableIdReplacesIt) {
  // The steps run in order, one ping each. `held` is the id expected after that step, and
  // `answered` says whether the ping itself succeeds.
  const struct {
    const char* name;
    std::string answer;
    std::optional<std::string> held;  // after the answer
    bool answered = true;
  } steps[] = {
      {"a 500 with a new id", "HTTP/1.1 500 Internal Server Error\r\nmcp-session-id: s-2\r\ncontent-length: 0\r\n\r\n", "s-2", false},
      {"a byte above ASCII", json_answer(R"({"result":1})", "mcp-session-id: s\xc3\xa9\r\n"), "s-2"},
      // The HTTP reader refuses the whole answer for these; the id stays as it was.
      {"a control character", json_answer(R"({"result":1})", "mcp-session-id: s\x01x\r\n"), "s-2", false},
      {"a delete character", json_answer(R"({"result":1})", "mcp-session-id: s\x7fx\r\n"), "s-2", false},
      {"a tab is fine", json_answer(R"({"result":1})", "mcp-session-id: a\tb\r\n"), "a\tb"},
      {"no header keeps it", json_answer(R"({"result":1})"), "a\tb"},
      {"a 200 with a new id", json_answer(R"({"result":1})", "mcp-session-id: s-3\r\n"), "s-3"},
  };
  // The first step shows that a failing 500 still replaces the id, which becomes s-2. A byte above
  // ASCII leaves the call successful but its id unused. A control or delete character makes the
  // reader reject the whole answer, so the call fails and the id stays the same.
  std::size_t next = 0;
  std::mutex mu;
  // std::nullopt makes the handshake give no id, so the session starts without one. The mutex
  // guards `next`, which the server's thread advances once per request.
  FakeHttpServer server(daemon(
      [&](const std::string&) {
        std::lock_guard lock(mu);
        // Once the table is used up, every further request gets a plain success with no id, so the
        // trailing ping below still works.
        return next < std::size(steps) ? steps[next++].answer : json_answer(R"({"result":1})");
      },
      std::nullopt));
  auto up = connect(server.port());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->session_id(), std::nullopt);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto got = up->request("ping", Value::object());
    EXPECT_EQ(got.has_value(), s.answered);
    EXPECT_EQ(up->session_id(), s.held);
  }
  // The id stored from the last answer goes with the next request.
  (void)up->request("ping", Value::object());
  // The tab in "a\tb" was accepted as an id earlier. It has since been replaced by s-3, and that
  // is what the last ping carries.
  EXPECT_EQ(parse(server.requests().back()).header("Mcp-Session-Id"), "s-3");
}

// What a request gives for each kind of answer.
TEST(Request, AnswersAndTheirOutcomes) {
  // The event-stream answers are framed by content-length, so the body is complete before it is
  // parsed.
  const std::string sse_head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: ";
  auto sse = [&](std::string body) { return sse_head + std::to_string(body.size()) + "\r\n\r\n" + body; };
  const struct {
    const char* name;
    std::string answer;
    // `session` decides whether the daemon's initialize answer carries s-1. That, in turn, decides
    // how a 404 is read.
    bool session;                       // the initialize answer gave an id
    std::optional<std::string> result;  // compact JSON of the result
    std::string failure = {};           // the display text
  } cases[] = {
      {"result null is a success", json_answer(R"({"jsonrpc":"2.0","id":2,"result":null})"), true, "null"},
      {"error beside result fails with the error",
       json_answer(R"({"id":2,"result":1,"error":{"code":-32001,"message":"gone"}})"), true,
       std::nullopt, "gone"},
      {"an error that is not an object", json_answer(R"({"id":2,"error":"bad"})"), true,
       std::nullopt, "the daemon reported an error"},
      {"no result", json_answer(R"({"id":2})"), true, std::nullopt,
       R"(the Lorimet daemon answered unexpectedly: no result in {"id":2})"},
      {"a JSON array", json_answer(R"([{"result":1}])"), true, std::nullopt,
       R"(the Lorimet daemon answered unexpectedly: the answer was neither JSON nor an event stream: [{"result":1}])"},
      {"an empty body", json_answer(""), true, std::nullopt,
       "the Lorimet daemon answered unexpectedly: the answer was neither JSON nor an event stream: "},
      {"an event stream with a priming event",
       sse("id: 1\ndata:\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"x\":1}}\n\n"), true,
       R"({"x":1})"},
      {"a notification before the response",
       sse("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"
           "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":7}\n\n"),
       true, "7"},
      {"404 with a session id", "HTTP/1.1 404 Not Found\r\ncontent-length: 28\r\n\r\nNot Found: Session not found",
       true, std::nullopt, "the Lorimet daemon has forgotten this session"},
      {"404 without one", "HTTP/1.1 404 Not Found\r\ncontent-length: 28\r\n\r\nNot Found: Session not found",
       false, std::nullopt,
       "the Lorimet daemon answered unexpectedly: HTTP 404 Not Found: Not Found: Session not found"},
      {"401", http_answer(401, "Unauthorized", "whatever"), true, std::nullopt,
       "the Lorimet daemon answered unexpectedly: the daemon rejected our token; it may have been restarted"},
      {"500", http_answer(500, "Oops", "broke"), true, std::nullopt,
       "the Lorimet daemon answered unexpectedly: HTTP 500 Internal Server Error: broke"},
      {"a status without a phrase", http_answer(599, "X", ""), true, std::nullopt,
       "the Lorimet daemon answered unexpectedly: HTTP 599 <unknown status code>: "},
  };
  // Each case gets a fresh server and session, because the session flag and the answer differ from
  // case to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(daemon([&](const std::string&) { return c.answer; },
                                 c.session ? std::optional<std::string>("s-1") : std::nullopt));
    auto up = connect(server.port());
    ASSERT_TRUE(up);
    auto got = up->call_tool(tool_params());
    // Each event stream shows that an empty priming event and a notification before the response
    // are skipped. Only the message carrying a result is used. When result and error both appear,
    // the error wins.
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(compact(*got), *c.result);
    } else {
      ASSERT_FALSE(got.has_value());
      // Status texts come from the code, not the reason phrase sent. The 500 sent as "Oops" reads
      // "Internal Server Error", and 599 reads "<unknown status code>".
      EXPECT_EQ(got.error().display(), c.failure);
    }
  }
}

// `code` is the 64-bit value the Mcp error holds, and `mcp` is its stdio form. For example,
// 4294967297 is 2^32+1, so its low 32 bits give 1. 4294967295 is 2^32-1, which gives -1 when read
// as signed.
TEST(Request, ErrorCodesAndTheirMcpForm) {
  const struct {
    const char* error;
    std::int64_t code;
    McpError mcp;
  } cases[] = {
      {R"({"code":-32001,"message":"m"})", -32001, {-32001, "m"}},
      {R"({"code":4294967297,"message":"m"})", 4294967297, {1, "m"}},  // low 32 bits
      {R"({"code":4294967295,"message":"m"})", 4294967295, {-1, "m"}},  // read as signed
      {R"({"code":-1,"message":3})", -1, {-1, "the daemon reported an error"}},
      {R"({"code":18446744073709551615,"message":"m"})", 0, {0, "m"}},  // no 64-bit signed fit
      {R"({"code":1.5,"message":"m"})", 0, {0, "m"}},
      {R"({"message":"m"})", 0, {0, "m"}},
      {"null", 0, {0, "the daemon reported an error"}},
  };
  // A code that does not fit a signed 64-bit integer, is not an integer, or is missing becomes 0.
  // A message that is not a string becomes the generic text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeHttpServer server(daemon([&](const std::string&) {
      return json_answer(std::string(R"({"jsonrpc":"2.0","id":2,"error":)") + c.error + "}");
    }));
    auto up = connect(server.port());
    ASSERT_TRUE(up);
    auto got = up->request("tools/call", tool_params());
    ASSERT_FALSE(got.has_value());
    const auto* mcp = got.error().as<UpstreamError::Mcp>();
    ASSERT_NE(mcp, nullptr);
    EXPECT_EQ(mcp->code, c.code);
    EXPECT_EQ(mcp_error(got.error()), c.mcp);
    // The daemon produced the error, so the message reached it and cannot count as refused unsent.
    EXPECT_FALSE(got.error().refused_unsent());
  }
}

// A message over the daemon's limit is refused unread (413): the caller's parameters are at
// fault, and the text names the limit rather than the HTTP answer.
TEST(Request, AMessageOverTheDaemonsLimitIsInvalidParams) {
  // The 413 body names 4194304 bytes, which is 4 MiB. The error text states the limit itself and
  // maps to invalid params, -32602.
  FakeHttpServer server(daemon([](const std::string&) {
    return http_answer(413, "Payload Too Large", "the request body is larger than 4194304 bytes\n");
  }));
  auto up = connect(server.port());
  ASSERT_TRUE(up);
  auto got = up->call_tool(tool_params());
  ASSERT_FALSE(got.has_value());
  const std::string text = "the request is larger than the Lorimet daemon's limit of 4 MiB";
  EXPECT_EQ(got.error().display(), text);
  EXPECT_EQ(mcp_error(got.error()), (McpError{-32602, text}));
  EXPECT_FALSE(got.error().refused_unsent()) << "sending it again cannot help";
}

// A response followed by a stream the daemon keeps open: the call returns with the response
// and does not wait for the end of the stream.
TEST(Request, AStreamKeptOpenAfterTheResponseDoesNotHoldTheCall) {
  // The shared future lets the first connection keep its stream open until the test has made both
  // calls.
  std::promise<void> released;
  auto release = released.get_future().share();
  FakeHttpServer server(
      [&, first = true](FakeConn& c) mutable {
        if (!std::exchange(first, false)) {
          while (c.read_request()) c.send(json_answer(R"({"result":"next"})"));
          return;
        }
        if (!handshake(c)) return;
        if (!c.read_request()) return;
        // The chunked stream sends the response event but never the closing zero-length chunk, so
        // the connection stays inside the stream.
        c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
        c.send(chunk("data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"here\"}\n\n"));
        release.wait();
      },
      FakeHttpServer::Mode::Concurrent);
  // The stream ends only after the call has returned: a call that waited for it would end at
  // its limit instead, with an error.
  auto up = connect(server.port());
  ASSERT_TRUE(up);
  auto got = up->call_tool(tool_params());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "here");
  // The connection still inside the stream is not reused: the next call opens another.
  auto next = up->call_tool(tool_params());
  // The release comes only after the second call returns. That call therefore had to go over a
  // second connection, because the first one was still blocked.
  released.set_value();
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(*next, "next");
  EXPECT_EQ(server.connections(), 2);
}

TEST(Deadline, AHeadThenNothingFailsAtTheDeadline) {
  std::promise<void> released;
  auto release = released.get_future().share();
  FakeHttpServer server(
      [&](FakeConn& c) {
        if (!handshake(c)) return;
        if (!c.read_request()) return;
        // The head promises 1000 bytes but only "data:" follows. The call waits for more until the
        // 300 ms message limit ends it.
        c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: 1000\r\n\r\ndata:");
        release.wait();
      },
      FakeHttpServer::Mode::Concurrent);
  Upstream::Limits limits;
  limits.message = 300ms;
  auto up = connect(server.port(), limits);
  ASSERT_TRUE(up);
  const auto start = Clock::now();
  auto got = up->call_tool(tool_params());
  const auto took = Clock::now() - start;
  // Releasing after the timing lets the server thread finish, so the server can shut down.
  released.set_value();
  ASSERT_FALSE(got.has_value());
  const std::string text = "cannot reach the Lorimet daemon at " + up->base() + ": it did not answer in time";
  EXPECT_EQ(got.error().display(), text);
  // The request had been written and read before the stall, so the daemon may have acted on it.
  // That is why the delivery is possibly delivered, and why the stdio form is -32603.
  EXPECT_EQ(unreachable(got).delivery, Delivery::PossiblyDelivered);
  EXPECT_FALSE(got.error().refused_unsent());
  EXPECT_EQ(mcp_error(got.error()), (McpError{-32603, text}));
  EXPECT_GE(took, 300ms);  // at the deadline, which the text names, not sooner
}

// By length, the head announces (64 << 20) + 1 = 67108865 bytes, so the answer is refused from the
// head alone. When chunked, 65 chunks of 1 MiB each pass the 64 MiB cap during the read.
TEST(Limits, AnAnswerOverSixtyFourMebibytesIsRefused) {
  // Announced by its length, and streamed in chunks past the cap.
  const std::string big_head = "HTTP/1.1 200 OK\r\ncontent-length: " +
                               std::to_string((std::uint64_t{64} << 20) + 1) + "\r\n\r\n";
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "by length");
    FakeHttpServer server([&](FakeConn& c) {
      if (!handshake(c)) return;
      if (!c.read_request()) return;
      // Only the head is sent, with no body, so the refusal can come only from the announced
      // length.
      if (!chunked) return c.send(big_head);
      c.send("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
      const std::string piece = chunk(std::string(1 << 20, ' '));
      for (int i = 0; i < 65; ++i) c.send(piece);
    });
    auto up = connect(server.port());
    ASSERT_TRUE(up);
    // The daemon answered: it was reached, asked too much of, and asking again cannot help.
    const auto got = up->call_tool(tool_params());
    ASSERT_FALSE(got.has_value());
    const std::string text =
        "the answer is larger than the 64 MiB a Lorimet client reads; ask for less: a `limit`, or "
        "a `prefix`";
    EXPECT_EQ(got.error().display(), text);
    // The daemon did answer, so the message was delivered and sending it again would not help.
    EXPECT_FALSE(got.error().refused_unsent());
    EXPECT_EQ(mcp_error(got.error()), (McpError{-32603, text}));
  }
}

// Nothing listens on the port, so the connect is refused. "os error 111" is the connection-refused
// code on Linux. Nothing was sent, so it counts as not delivered and refused unsent.
TEST(Delivery, RefusedConnectIsNotDelivered) {
  auto up = Upstream::connect(endpoint(free_port()), hello());
  const auto e = unreachable(up);
  EXPECT_EQ(e.delivery, Delivery::NotDelivered);
  EXPECT_TRUE(e.reason.ends_with("(os error 111)")) << e.reason;
  EXPECT_TRUE(!up && up.error().refused_unsent());
}

// The daemon closes a kept connection while it sits idle: the next request notices before
// writing and goes over a new connection.
TEST(Delivery, AnIdleConnectionTheDaemonClosedIsReplaced) {
  // The promise lets the test wait until the first connection has been reset. Only then does it
  // make the call, so the reset really happens while the connection is idle.
  std::promise<void> closed;
  FakeHttpServer server(
      [&, first = true](FakeConn& c) mutable {
        if (std::exchange(first, false)) {
          handshake(c);
          c.reset();  // while idle, between two requests
          closed.set_value();
          return;
        }
        while (auto raw = c.read_request()) c.send(json_answer(R"({"result":"fresh"})"));
      },
      FakeHttpServer::Mode::Concurrent);
  auto up = connect(server.port());
  ASSERT_TRUE(up);
  closed.get_future().wait();
  auto got = up->call_tool(tool_params());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "fresh");
  EXPECT_EQ(server.connections(), 2);
  // There are three requests, initialize, initialized and the call, and two connections. The call
  // was not lost on the dead connection and went only over the new one.
  EXPECT_EQ(server.requests().size(), 3u);
}

// The server reads the call and then resets, so the daemon saw the request. The failure is
// therefore possibly delivered and not refused unsent.
TEST(Delivery, AResetAfterTheRequestWasReadIsPossiblyDelivered) {
  FakeHttpServer server([](FakeConn& c) {
    if (!handshake(c)) return;
    if (c.read_request()) c.reset();
  });
  auto up = connect(server.port());
  ASSERT_TRUE(up);
  auto got = up->call_tool(tool_params());
  EXPECT_EQ(unreachable(got).delivery, Delivery::PossiblyDelivered);
  EXPECT_FALSE(!got && got.error().refused_unsent());
  EXPECT_EQ(server.requests().size(), 3u);
}

// A rejected token or a forgotten session means the daemon refused the message without acting on
// it. So both cases count as refused unsent.
TEST(Delivery, RejectedTokenAndForgottenSessionWereRefused) {
  for (const auto& [answer, kind] :
       {std::pair{http_answer(401, "Unauthorized", ""), "401"},
        std::pair{http_answer(404, "Not Found", ""), "404"}}) {
    SCOPED_TRACE(kind);
    FakeHttpServer server(daemon([&](const std::string&) { return answer; }));
    auto up = connect(server.port());
    ASSERT_TRUE(up);
    auto got = up->call_tool(tool_params());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().refused_unsent());
  }
}

// With no session id from the handshake, close sends no DELETE, and only the two handshake
// requests reach the server.
TEST(Close, WithoutASessionIdSendsNothing) {
  FakeHttpServer server(daemon([](const std::string&) { return kAccepted; }, std::nullopt));
  auto up = connect(server.port());
  ASSERT_TRUE(up);
  up->close();
  EXPECT_EQ(server.requests().size(), 2u);
}

// The server reads the DELETE and then holds the connection open without answering. Only the close
// limit, left at its default, can end the wait.
TEST(Close, ASilentDaemonIsLeftAfterTwoSeconds) {
  FakeHttpServer server([](FakeConn& c) {
    if (!handshake(c)) return;
    if (c.read_request()) c.wait_closed();
  });
  // No other limit could end the wait: a close that waited for any but its own would hang.
  Upstream::Limits limits;
  limits.message = std::chrono::hours(1);
  limits.autopilot = std::chrono::hours(1);
  auto up = connect(server.port(), limits);
  ASSERT_TRUE(up);
  const auto start = Clock::now();
  up->close();
  EXPECT_GE(Clock::now() - start, limits.close);
  // The server received the DELETE, so the time was spent waiting for its answer, not waiting to
  // send.
  EXPECT_EQ(parse(server.requests().back()).method, "DELETE");
  // The id stays stored.
  EXPECT_EQ(up->session_id(), "s-1");
}

TEST(Report, PostsToTheReportRouteAndIsSilentOnFailure) {
  std::promise<void> released;
  auto release = released.get_future().share();
  FakeHttpServer server(
      [&](FakeConn& c) {
        if (!handshake(c)) return;
        if (!c.read_request()) return;
        release.wait();
      },
      FakeHttpServer::Mode::Concurrent);
  // The report's own limit ends the wait: every other is an hour, which would be a hang.
  Upstream::Limits limits;
  // The server never answers the report. With the message and autopilot limits set to an hour,
  // only the 200 ms close limit can end it.
  limits.close = 200ms;
  limits.message = std::chrono::hours(1);
  limits.autopilot = std::chrono::hours(1);
  auto up = connect(server.port(), limits);
  ASSERT_TRUE(up);
  auto body = lorimet::support::json_read::parse(R"({"client":"Ann","namespace":"shop","facts":[]})").value();
  // report returns nothing, so the unanswered request leaves no failure for the caller to see.
  up->report(body);
  released.set_value();
  const Req r = parse(server.requests().back());
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/report");
  // A report carries no Accept, protocol version or session id header. It goes to /report, not the
  // MCP path.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"host", "Content-Type", "Authorization", "content-length"}));
  EXPECT_EQ(r.body, compact(body));
}

// The autopilot route reads a plain JSON body. An event stream or an empty body fails to parse.
// Unlike the MCP path, a 401 is reported as an ordinary HTTP failure, not as a rejected token.
TEST(Autopilot, AnswersAndFailures) {
  const struct {
    const char* name;
    std::string answer;
    std::optional<std::string> value;
    std::string failure = {};
  } cases[] = {
      {"a JSON answer", http_answer(200, "OK", R"({"ok":true})"), R"({"ok":true})"},
      {"200 with an empty body", http_answer(200, "OK", ""), std::nullopt,
       "the Lorimet daemon answered unexpectedly: the answer did not parse: "},
      {"an event stream is no JSON", http_answer(200, "OK", "data: {}\n"), std::nullopt,
       "the Lorimet daemon answered unexpectedly: the answer did not parse: "},
      {"401 has no special meaning", http_answer(401, "Unauthorized", "no"), std::nullopt,
       "the Lorimet daemon answered unexpectedly: HTTP 401 Unauthorized: no"},
      {"403", http_answer(403, "Forbidden", "off"), std::nullopt,
       "the Lorimet daemon answered unexpectedly: HTTP 403 Forbidden: off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(daemon([&](const std::string&) { return c.answer; }));
    auto up = connect(server.port());
    ASSERT_TRUE(up);
    auto got = up->autopilot(Value::object());
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(compact(*got), *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      // starts_with is used because the parser's own detail follows the fixed prefix.
      EXPECT_TRUE(got.error().display().starts_with(c.failure)) << got.error().display();
    }
    const Req r = parse(server.requests().back());
    EXPECT_EQ(r.target, "/autopilot");
    EXPECT_EQ(r.names(), (std::vector<std::string>{"host", "Content-Type", "Authorization", "content-length"}));
    EXPECT_EQ(r.body, "{}");
  }
}

TEST(Autopilot, FailuresNameTheAutopilotAddress) {
  // After the handshake, the server reads nothing more and just waits for the client to close. The
  // 200 ms autopilot limit ends the call.
  FakeHttpServer server([](FakeConn& c) {
    if (!handshake(c)) return;
    c.wait_closed();
  });
  Upstream::Limits limits;
  limits.autopilot = 200ms;
  auto up = connect(server.port(), limits);
  ASSERT_TRUE(up);
  auto got = up->autopilot(Value::object());
  ASSERT_FALSE(got.has_value());
  // The address in the text is the /autopilot URL, not the /mcp base used by MCP calls.
  EXPECT_EQ(got.error().display(), "cannot reach the Lorimet daemon at http://127.0.0.1:" +
                                       std::to_string(server.port()) +
                                       "/autopilot: it did not answer in time");
}

// The token contains CR and LF, so it cannot be a header value. The request is refused while it is
// built, before any connection is opened, as the zero connection count shows.
TEST(Build, ATokenThatIsNoHeaderValueIsRefusedBeforeSending) {
  FakeHttpServer server([](FakeConn& c) { c.wait_closed(); });
  const auto e = unreachable(Upstream::connect(endpoint(server.port(), "to\r\nX-Evil: 1"), hello()));
  EXPECT_TRUE(e.reason.starts_with("cannot build the request: ")) << e.reason;
  EXPECT_EQ(e.delivery, Delivery::NotDelivered);
  EXPECT_EQ(server.connections(), 0);
}

// Calls from several threads at once on one session get distinct ids and share the pool.
TEST(Concurrency, ParallelCallsTakeDistinctIds) {
  // The daemon echoes each request's id as the result, so a call's result is the id it was sent
  // with.
  FakeHttpServer server(
      daemon([](const std::string& raw) {
        const Value id = parse(raw).json()["id"];
        return json_answer(R"({"jsonrpc":"2.0","id":)" + compact(id) + R"(,"result":)" + compact(id) + "}");
      }),
      FakeHttpServer::Mode::Concurrent);
  auto up = connect(server.port());
  ASSERT_TRUE(up);
  constexpr int kThreads = 8, kCalls = 25;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::uint64_t> seen;
  std::atomic<int> failures{0};
  // Eight threads make 25 calls each on the shared session. Each id is recorded under the mutex.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        auto got = up->call_tool(tool_params());
        if (!got) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mu);
        seen.insert(got->get<std::uint64_t>());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // There are 200 distinct ids running from 2 to 201: initialize took 1, and none is repeated or
  // skipped.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kCalls});
  EXPECT_EQ(*seen.begin(), 2u);
  EXPECT_EQ(*seen.rbegin(), std::uint64_t{kThreads * kCalls + 1});
  // The pool reuses connections, so at most one is open per thread.
  EXPECT_LE(server.connections(), kThreads);
}

}  // namespace
