// The daemon client against scripted servers that send exactly the bytes each case needs.
#include "app/daemon/client/daemon.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon/client/lines.hpp"
#include "support/json_read.hpp"
#include "tests/common/fake_http.hpp"

namespace {

using lorimet::daemon::client::Daemon;
using lorimet::daemon::client::LineBuffer;
using lorimet::persist::lock::Endpoint;
using lorimet::support::json::Value;
using lorimet_test::chunk;
using lorimet_test::chunked_head;
using lorimet_test::FakeConn;
using lorimet_test::FakeHttpServer;
using lorimet_test::http_answer;
using lorimet_test::kChunkEnd;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The token used unless a case supplies its own: 64 bytes of 'a'. Its length is why the injected
// carriage return below is reported at offset 64.
const std::string kToken(64, 'a');

// Builds an Endpoint whose port and token may each be absent, so Daemon::create's checks can be
// driven case by case. The token defaults to kToken.
Endpoint endpoint(std::optional<std::uint16_t> port, std::optional<std::string> token = kToken) {
  Endpoint e;
  e.port = port;
  e.token = std::move(token);
  return e;
}

// A refused creation records a non-fatal failure, but the dereference that follows still assumes a
// Daemon was made. Callers therefore pass only a present port and token, which the first test
// shows create accepts.
Daemon daemon_on(std::uint16_t port, std::string token = kToken) {
  auto d = Daemon::create(endpoint(port, std::move(token)));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// A port nothing listens on: bound, then released.
std::uint16_t free_port() {
  // The probe server lives only inside the braces, so its port is released when it is destroyed
  // before the number is returned.
  std::uint16_t port = 0;
  { FakeHttpServer probe([](FakeConn&) {}); port = probe.port(); }
  return port;
}

// Replaces only the first "{P}", which suffices because each expected text names the port at most
// once. For example, "on port {P}: end of stream" with port 4123 becomes "on port 4123: end of
// stream".
std::string replace_port(std::string text, std::uint16_t port) {
  if (auto at = text.find("{P}"); at != std::string::npos) text.replace(at, 3, std::to_string(port));
  return text;
}

TEST(DaemonClient, CreateChecksThePortBeforeTheToken) {
  // A missing port is reported even when the token is missing too, so the port is checked first.
  // Only a present port and a present token yield a Daemon.
  struct Case {
    std::optional<std::uint16_t> port;
    std::optional<std::string> token;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "the endpoint file names no port"},
      {std::nullopt, kToken, "the endpoint file names no port"},
      {4000, std::nullopt, "the endpoint file carries no token"},
      {4000, kToken, ""},
  };
  for (const auto& c : cases) {
    auto d = Daemon::create(endpoint(c.port, c.token));
    if (c.error.empty()) {
      ASSERT_TRUE(d.has_value());
      // port() gives back the endpoint's port unchanged.
      EXPECT_EQ(d->port(), 4000);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error(), c.error);
    }
  }
}

// 64 MiB is 67108864 bytes. Both over-cap cases below must produce this exact text: one declares a
// length one byte past the cap, and one crosses the cap as chunks arrive.
constexpr const char kTooLarge[] =
    "the answer is larger than the 64 MiB a command reads; ask for less: a `--limit`, or a key prefix";

TEST(DaemonClient, PostWithinTurnsEveryAnswerIntoAValueOrOneText) {
  const std::string e_acute = "\xc3\xa9";
  // long_body is one invalid byte plus 499 two-byte characters, 500 characters in all.
  std::string long_body = "\xff";  // an invalid byte shows as one U+FFFD character
  for (int i = 0; i < 499; ++i) long_body += e_acute;
  // The expected text shows only the first 200 characters: the replacement character plus 199 é.
  // The shown body is therefore cut by characters, never in the middle of one.
  std::string long_shown = "\xef\xbf\xbd";
  for (int i = 0; i < 199; ++i) long_shown += e_acute;

  struct Case {
    std::string name;
    FakeHttpServer::Script script;
    // Passed to post_within as the limit. status and value are checked only when error is empty.
    std::chrono::milliseconds limit;
    std::string error;  // "{P}" stands for the port; empty: success
    int status = 0;
    std::string value = {};  // compact JSON
  };
  // 21 is exactly the length of {"a":"0123456789abc"}: 1 brace, 3 for "a", 1 colon, 15 for the
  // quoted digits and letters, 1 brace.
  const std::string head_of_21 =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 21\r\n\r\n";
  // A 401 becomes a fixed text about the token, while a 422 is a success carrying its status and
  // body. Only some statuses are turned into errors. The milliseconds::max case expects an
  // ordinary success, so a limit too large to add to the current time must not break the call.
  const std::vector<Case> cases = {
      {"401 with JSON", FakeHttpServer::answer(http_answer(401, "Unauthorized", R"({"error":"no"})")),
       std::chrono::seconds(5), "the daemon rejected the token; it may have been restarted"},
      {"422 with an error member",
       FakeHttpServer::answer(http_answer(422, "Unprocessable Entity", R"({"error":"x"})")),
       std::chrono::seconds(5), "", 422, R"({"error":"x"})"},
      {"200 OK as text", FakeHttpServer::answer(http_answer(200, "OK", "OK", "text/plain")),
       std::chrono::seconds(5),
       "the daemon answered HTTP 200 with something that is not JSON (expected value at line 1 "
       "column 1): OK"},
      {"500 characters of text",
       FakeHttpServer::answer(http_answer(500, "Internal Server Error", long_body, "text/plain")),
       std::chrono::seconds(5),
       "the daemon answered HTTP 500 with something that is not JSON (expected value at line 1 "
       "column 1): " + long_shown},
      {"a limit too long to add to the clock",
       FakeHttpServer::answer(http_answer(200, "OK", "{}")),
       std::chrono::milliseconds::max(), "", 200, "{}"},
      {"chunked JSON",
       FakeHttpServer::answer(chunked_head(200, "OK") + chunk(R"({"recorded")") + chunk(":3}") +
                              std::string(kChunkEnd)),
       std::chrono::seconds(5), "", 200, R"({"recorded":3})"},
      {"body until the connection ends",
       FakeHttpServer::answer("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n[1,2]"),
       std::chrono::seconds(5), "", 200, "[1,2]"},
      {"no head within the limit",
       [](FakeConn& c) {
         // The request is read and the connection held open with no answer, so only the limit can
         // end the call.
         c.read_request();
         c.wait_closed();
       },
       std::chrono::seconds(1), "the daemon did not answer in time"},
      {"head in time, body trickling for 3 s",
       [&](FakeConn& c) {
         // The head arrives at once, then each of the 21 body bytes 150 ms apart, about 3.15 s
         // against a 1 s limit. Success here shows that, once the head is in, post_within's limit
         // bounds the gaps between arrivals, not the whole body.
         c.read_request();
         c.send(head_of_21);
         const std::string body = R"({"a":"0123456789abc"})";
         for (char ch : body) {
           std::this_thread::sleep_for(std::chrono::milliseconds(150));
           c.send(std::string(1, ch));
         }
       },
       std::chrono::seconds(1), "", 200, R"({"a":"0123456789abc"})"},
      {"body stalls after the head",
       [&](FakeConn& c) {
         // Four body bytes arrive and then nothing. The error names the 300 ms limit as the gap
         // that ended the read.
         c.read_request();
         c.send(head_of_21 + "{\"a\"");
         c.wait_closed();
       },
       std::chrono::milliseconds(300), "the answer could not be read: nothing arrived for 300 ms"},
      {"body cut mid-way", FakeHttpServer::answer(head_of_21 + R"({"a":)"),
       std::chrono::seconds(5), "the answer could not be read: partial message"},
      // The daemon answered, with more than a command takes in: asked too much of, not unreached.
      {"body over the cap by its length",
       FakeHttpServer::answer("HTTP/1.1 200 OK\r\ncontent-length: 67108865\r\n\r\n{"),
       std::chrono::seconds(5), kTooLarge},
      {"body over the cap as it arrives",
       [](FakeConn& c) {
         // No length is declared: 65 chunks of 1 MiB each make 68157440 bytes, past the 64 MiB
         // cap. The cap must therefore be enforced while the body is read.
         c.read_request();
         c.send("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
         const std::string piece = chunk(std::string(1 << 20, ' '));
         for (int i = 0; i < 65; ++i) c.send(piece);
         c.wait_closed();
       },
       std::chrono::seconds(5), kTooLarge},
      {"closed without an answer", [](FakeConn& c) { c.read_request(); },
       std::chrono::seconds(5), "cannot reach the daemon on port {P}: end of stream"},
      {"closed inside the head", FakeHttpServer::answer("HTTP/1.1 200 OK\r\ncontent-le"),
       std::chrono::seconds(5), "cannot reach the daemon on port {P}: partial message"},
      {"reset before the head", [](FakeConn& c) { c.read_request(); c.reset(); },
       std::chrono::seconds(5),
       "cannot reach the daemon on port {P}: Connection reset by peer (os error 104)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and port, and "{P}" in the expected text is filled from that
    // port.
    FakeHttpServer server(c.script);
    const auto start = Clock::now();
    // Every case posts an empty object to "/report"; only the server's script varies.
    auto got = daemon_on(server.port()).post_within("/report", Value::object(), c.limit);
    const auto took = Clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(lorimet::support::json::compact(got->value), c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), replace_port(c.error, server.port()));
    }
    // Given up at the limit, not sooner (the text says it was the limit that ended it).
    if (c.error == "the daemon did not answer in time") {
      EXPECT_GE(took, c.limit);
    }
  }
}

// What became of a request that failed: surely not seen (it may go to another daemon), or
// sent and not answered (it may have been carried out), or answered.
TEST(DaemonClient, AFailedPostTellsWhetherTheRequestMayHaveBeenCarriedOut) {
  // unsent means the request surely reached no daemon. unanswered means it was sent but no whole
  // answer came back, so it may have been carried out. timed_out means the limit ended the wait.
  struct Case {
    std::string name;
    FakeHttpServer::Script script;  // none: nothing listens
    bool unsent, unanswered, timed_out;
  };
  const std::string head_of_21 =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 21\r\n\r\n";
  // Nothing listening is the only unsent case. A reset, a close or a cut body after sending all
  // count as unanswered. A 401 and an over-cap body count as answered, with every flag false,
  // since the daemon did reply.
  const std::vector<Case> cases = {
      {"nothing listening", nullptr, true, false, false},
      {"no head within the limit",
       [](FakeConn& c) {
         c.read_request();
         c.wait_closed();
       },
       false, true, true},
      {"closed without an answer", [](FakeConn& c) { c.read_request(); }, false, true, false},
      {"reset before the head", [](FakeConn& c) { c.read_request(); c.reset(); }, false, true,
       false},
      {"body cut mid-way", FakeHttpServer::answer(head_of_21 + R"({"a":)"), false, true, false},
      {"401", FakeHttpServer::answer(http_answer(401, "Unauthorized", "{}")), false, false, false},
      {"body over the cap",
       FakeHttpServer::answer("HTTP/1.1 200 OK\r\ncontent-length: 67108865\r\n\r\n{"), false,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeHttpServer> server;
    // A null script leaves server empty, and free_port then supplies a port nobody listens on.
    if (c.script) server.emplace(c.script);
    const std::uint16_t port = server ? server->port() : free_port();
    auto got = daemon_on(port).post_telling("/cli", Value::object(), std::chrono::seconds(1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().unsent, c.unsent);
    EXPECT_EQ(got.error().unanswered, c.unanswered);
    EXPECT_EQ(got.error().timed_out, c.timed_out);
    // not_run stays false for every one of these failures.
    EXPECT_FALSE(got.error().not_run);
  }
}

TEST(DaemonClient, PostAllWithinBoundsTheWholeAnswer) {
  const std::string body = R"({"a":"0123456789abc"})";
  // Every gap is short, the whole takes about 3 s: had the limit bounded only the gaps, the
  // answer would have come whole.
  auto trickle = [&](FakeConn& c) {
    if (!c.read_request()) return;
    const std::string answer = http_answer(200, "OK", body);
    // Sends the head alone, that is, the whole answer minus its body bytes.
    if (!c.try_send(answer.substr(0, answer.size() - body.size()))) return;
    for (char ch : body) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (!c.try_send(std::string(1, ch))) return;
    }
  };
  {
    FakeHttpServer server(trickle);
    const auto start = Clock::now();
    auto got = daemon_on(server.port()).post_all_within("/autopilot", Value::object(),
                                                        std::chrono::seconds(1));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "the daemon did not answer in time");
    // The call gives up at the limit, not sooner, even though every gap between bytes is only 150
    // ms.
    EXPECT_GE(took, std::chrono::seconds(1));
  }
  // The same body sent at once fits within the same limit, so the failure above comes from the
  // pacing alone.
  FakeHttpServer quick(FakeHttpServer::answer(http_answer(200, "OK", body)));
  auto got = daemon_on(quick.port()).post_all_within("/autopilot", Value::object(),
                                                     std::chrono::seconds(1));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(lorimet::support::json::compact(got->value), body);
}

TEST(DaemonClient, NothingListeningNamesThePort) {
  const std::uint16_t port = free_port();
  auto d = daemon_on(port);
  // post and stream_lines must report a refused connection with the same text, including the port.
  const std::string want =
      "cannot reach the daemon on port " + std::to_string(port) + ": Connection refused (os error 111)";
  auto posted = d.post("/cli", Value::object());
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error(), want);
  auto streamed = d.stream_lines("/events", [](std::string_view, const Value&) { return true; });
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error(), want);
}

TEST(DaemonClient, TheServerSeesOneRequestPerCallInTheExpectedForm) {
  // The script answers every request on a connection until read_request fails, so a client reusing
  // one connection would still be served. The count of three checked below comes from the client.
  FakeHttpServer server([](FakeConn& c) {
    while (c.read_request()) c.send(http_answer(200, "OK", R"({"recorded":1})"));
  });
  auto d = daemon_on(server.port());
  Value body = Value::object();
  body["zeta"] = 1;
  body["alpha"] = Value::array({"x", true});
  ASSERT_TRUE(d.post("/cli", body).has_value());
  ASSERT_TRUE(d.post("/report", Value::object()).has_value());
  ASSERT_TRUE(d.stream_lines("/events", [](std::string_view, const Value&) { return true; }));

  // Headers go in this order: host, content-type, authorization, then content-length when there is
  // a body.
  const std::string host = "host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string auth = "authorization: Bearer " + kToken + "\r\n";
  // Members keep the order they were set, zeta before alpha, rather than being sorted.
  const std::string posted = R"({"zeta":1,"alpha":["x",true]})";
  // The GET for the stream still carries content-type, but it has neither content-length nor a
  // body.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{
                "POST /cli HTTP/1.1\r\n" + host + "content-type: application/json\r\n" + auth +
                    "content-length: " + std::to_string(posted.size()) + "\r\n\r\n" + posted,
                "POST /report HTTP/1.1\r\n" + host + "content-type: application/json\r\n" + auth +
                    "content-length: 2\r\n\r\n{}",
                "GET /events HTTP/1.1\r\n" + host + "content-type: application/json\r\n" + auth +
                    "\r\n",
            }));
  // A fresh connection for each request, even though the server would have kept one open.
  EXPECT_EQ(server.connections(), 3);
}

TEST(DaemonClient, BytesThatCannotGoIntoARequestAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string token, path, error;
  };
  // Offsets count from zero. The carriage return follows the 64-byte kToken, so it is at 64. The
  // space in "to ken" is at 2. In "tok\xc3\xa9", the first byte of é is at 3, so even valid UTF-8
  // is refused in a token. In the paths, the space after "/cli" is at 4, DEL is at 1, and a path
  // without a leading slash has its own text.
  const std::vector<Case> cases = {
      {kToken + "\r\nx-evil: 1", "/cli", "invalid byte 0x0d in the token at offset 64"},
      {"to ken", "/cli", "invalid byte 0x20 in the token at offset 2"},
      {"tok\xc3\xa9", "/cli", "invalid byte 0xc3 in the token at offset 3"},
      {kToken, "/cli HTTP/1.0\r\n", "invalid byte 0x20 in the path at offset 4"},
      {kToken, "/\x7f", "invalid byte 0x7f in the path at offset 1"},
      {kToken, "cli", "the path does not begin with \"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.token);
    // The server only waits, so any connection would be counted. The count must stay 0, which
    // shows the bytes are checked before connecting.
    FakeHttpServer server([](FakeConn& c) { c.wait_closed(); });
    auto d = daemon_on(server.port(), c.token);
    const std::string want = "cannot build the request: " + c.error;
    auto posted = d.post(c.path, Value::object());
    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error(), want);
    auto streamed = d.stream_lines(c.path, [](std::string_view, const Value&) { return true; });
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error(), want);
    EXPECT_EQ(server.connections(), 0);
  }
  // Port 1 never matters here, because both requests are refused while they are being built. The
  // space in "GET /" is at offset 3, and an empty method has its own text.
  auto d = daemon_on(1);
  EXPECT_EQ(d.request("GET /", "/x", "").error(), "cannot build the request: invalid byte 0x20 in the method at offset 3");
  EXPECT_EQ(d.request("", "/x", "").error(), "cannot build the request: an empty method");
}

// --- stream_lines -----------------------------------------------------------------------------

struct Seen {
  std::vector<std::string> lines;
  // The handler returns go_on after recording each line. Passing false asks the stream to stop
  // after the first line.
  lorimet::daemon::client::LineHandler handler(bool go_on = true) {
    // The lambda captures this, so the Seen must outlive the stream call; every test keeps it on
    // the stack around that call.
    return [this, go_on](std::string_view line, const Value&) {
      lines.emplace_back(line);
      return go_on;
    };
  }
};

TEST(DaemonClient, StreamHandsOnEachWholeJsonLineInOrder) {
  const std::string hello = R"({"schema":1,"kind":"hello","version":"0.3.0","port":1,"clients":[]})";
  const std::string event = R"({"kind":"event","n":1})";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // Blank lines and text that is not JSON are skipped. A last line with no newline is never handed
  // on. A carriage return stays part of its line. An invalid byte inside a string becomes U+FFFD.
  // One line spread over several chunks is joined.
  const std::vector<Case> cases = {
      {"hello, blank, words, event",
       {hello + "\n\nplain words\n" + event + "\n"}, {hello, event}},
      {"an unfinished last line is dropped", {hello + "\n" + event}, {hello}},
      {"a carriage return stays", {hello + "\r\n", event + "\n"}, {hello + "\r", event}},
      {"invalid UTF-8 inside a string is read lossily",
       {"{\"k\":\"\xff\"}\n"}, {"{\"k\":\"\xef\xbf\xbd\"}"}},
      {"one line in many chunks", {"{\"ki", "nd\":", "1}", "\n"}, {R"({"kind":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each piece becomes its own chunk, and kChunkEnd closes the answer normally.
    std::string answer = chunked_head(200, "OK");
    for (const auto& piece : c.chunks) answer += chunk(piece);
    answer += kChunkEnd;
    FakeHttpServer server(FakeHttpServer::answer(answer));
    Seen seen;
    auto got = daemon_on(server.port()).stream_lines("/events", seen.handler());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(seen.lines, c.want);
  }
}

TEST(DaemonClient, StreamLineSplitAcrossTwoFramesIsHandedOnOnceWhole) {
  const std::string hello = R"({"kind":"hello"})";
  const std::string event = R"({"kind":"event","n":1})";
  // cut runs up to the full length. At the last value the first frame holds the whole event, and
  // only the newline comes in the second.
  for (std::size_t cut = 1; cut <= event.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The second half is only sent once the hello line (sent with the first half) was handed
    // on, so the two halves arrive in different reads.
    std::promise<void> hello_seen;
    auto seen_future = hello_seen.get_future();
    FakeHttpServer server([&](FakeConn& c) {
      c.read_request();
      c.send(chunked_head(200, "OK") + chunk(hello + "\n" + event.substr(0, cut)));
      // The server holds the second half until the handler has seen hello, forcing the halves into
      // separate reads.
      seen_future.wait();
      c.send(chunk(event.substr(cut) + "\n") + std::string(kChunkEnd));
    });
    std::vector<std::string> lines;
    auto got = daemon_on(server.port()).stream_lines("/events", [&](std::string_view line, const Value&) {
      lines.emplace_back(line);
      if (lines.size() == 1) hello_seen.set_value();
      return true;
    });
    // If the stream failed before any line, the promise is fulfilled here so the server thread is
    // not left waiting. The handler set it only when a line arrived.
    if (lines.empty()) hello_seen.set_value();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(lines, (std::vector<std::string>{hello, event}));
  }
}

TEST(DaemonClient, StreamStopsAtOnceWhenTheHandlerSaysStop) {
  // The server never ends the answer: only dropping the connection lets it go on.
  FakeHttpServer server([](FakeConn& c) {
    c.read_request();
    // Both lines come in one chunk. The handler's false after the first means the second is never
    // handed on.
    c.send(chunked_head(200, "OK") + chunk("{\"kind\":\"hello\"}\n{\"n\":2}\n"));
    // The server waits for the client to close, so the call returning at all shows the client
    // dropped the connection itself.
    c.wait_closed();
  });
  Seen seen;
  auto got = daemon_on(server.port()).stream_lines("/events", seen.handler(false));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(seen.lines, (std::vector<std::string>{R"({"kind":"hello"})"}));
}

TEST(DaemonClient, StreamFailuresAreOneText) {
  // One byte over LineBuffer's line limit, which the expected text gives as 16777216 bytes.
  const std::string huge(LineBuffer::kMaxLine + 1, 'x');
  struct Case {
    std::string name;
    FakeHttpServer::Script script;
    std::string error;
    std::vector<std::string> lines = {};  // handed on before the failure
  };
  // The status text uses the reason phrase for the code, not the server's ("Nope" still shows as
  // Unauthorized). 599 and 309 get no phrase. In "closed inside a chunk", the chunk declares 0x20
  // (32) bytes but only 8 arrive. In every case, lines completed before the failure are still
  // handed on.
  const std::vector<Case> cases = {
      {"403", FakeHttpServer::answer(http_answer(403, "Forbidden", R"({"error":"x"})")),
       "the daemon answered HTTP 403 Forbidden"},
      {"401", FakeHttpServer::answer(http_answer(401, "Nope", "")),
       "the daemon answered HTTP 401 Unauthorized"},
      {"a code without a reason phrase", FakeHttpServer::answer(http_answer(599, "Odd", "")),
       "the daemon answered HTTP 599"},
      {"an unregistered code", FakeHttpServer::answer(http_answer(309, "Odd", "")),
       "the daemon answered HTTP 309"},
      {"reset mid-body",
       [](FakeConn& c) {
         c.read_request();
         // One whole line, then part of a second, then a reset. Only the whole line reaches the
         // handler.
         c.send(chunked_head(200, "OK") + chunk("{\"n\":1}\n{\"n\""));
         c.reset();
       },
       "the stream broke: Connection reset by peer (os error 104)", {R"({"n":1})"}},
      {"closed inside a chunk",
       FakeHttpServer::answer(chunked_head(200, "OK") + "20\r\n{\"n\":1}\n"),
       "the stream broke: partial message", {R"({"n":1})"}},
      {"a line without end",
       [&](FakeConn& c) {
         c.read_request();
         c.send(chunked_head(200, "OK") + chunk("{\"n\":1}\n") + chunk(huge));
         c.wait_closed();
       },
       "the stream broke: a line is longer than 16777216 bytes", {R"({"n":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(c.script);
    Seen seen;
    auto got = daemon_on(server.port()).stream_lines("/events", seen.handler());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(seen.lines, c.lines);
  }
}

// What the real daemon does with "/events" and "/report", in miniature: the stream gets the
// hello line, then one event per fact reported while it is open. One Daemon serves both
// calls from two threads.
TEST(DaemonClient, AReportPostedFromAnotherThreadReachesTheOpenStream) {
  // The stream connection and the report connection share this state under mu. pending holds event
  // lines not yet sent, and stream_done lets the stream's script finish.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pending;  // event lines for the stream
  bool stream_done = false;
  // Concurrent mode serves the stream and the report on two connections at once.
  FakeHttpServer server(
      [&](FakeConn& c) {
        auto req = c.read_request();
        if (!req) return;
        if (req->starts_with("GET /events ")) {
          c.send(chunked_head(200, "OK") + chunk("{\"kind\":\"hello\",\"clients\":[]}\n"));
          std::unique_lock lock(mu);
          // Each wake sends every pending line and clears the queue. The loop ends only when woken
          // with nothing pending, that is, once stream_done is set.
          for (;;) {
            cv.wait(lock, [&] { return !pending.empty() || stream_done; });
            if (pending.empty()) break;
            for (const auto& line : pending) c.send(chunk(line + "\n"));
            pending.clear();
          }
          c.wait_closed();
          return;
        }
        // The body starts after the blank line. Each fact's first element becomes the key of one
        // event line.
        const std::string body = req->substr(req->find("\r\n\r\n") + 4);
        const Value facts = lorimet::support::json_read::parse(body).value()["facts"];
        {
          std::lock_guard lock(mu);
          for (const auto& f : facts)
            pending.push_back(R"({"kind":"fact","key":)" + f[0].dump() + "}");
        }
        // Notifies after the lock is released, so the stream thread can take it at once.
        cv.notify_all();
        c.send(http_answer(200, "OK", "{\"recorded\":" + std::to_string(facts.size()) + "}"));
      },
      FakeHttpServer::Mode::Concurrent);
  // const: stream_lines and post are both called on this one object from two threads.
  const Daemon d = daemon_on(server.port());

  std::promise<void> hello_seen;
  std::vector<std::string> lines;
  std::expected<void, std::string> streamed;
  // Returning false on the fourth line, hello plus three facts, ends the stream. Without that the
  // server would keep it open.
  std::thread watcher([&] {
    streamed = d.stream_lines("/events", [&](std::string_view line, const Value&) {
      lines.emplace_back(line);
      if (lines.size() == 1) hello_seen.set_value();
      return lines.size() < 4;
    });
    if (lines.empty()) hello_seen.set_value();
  });
  // The report is posted only after hello arrives, so the stream is surely open when the facts are
  // recorded.
  hello_seen.get_future().wait();
  Value report = Value::object();
  report["client"] = "test";
  report["facts"] = Value::parse(R"([["a","confirmed"],["b","stale"],["c","confirmed"]])");
  auto posted = d.post("/report", report);
  // The watcher ends on its own through the handler's stop. Only after that is stream_done set,
  // letting the server's stream thread leave its loop.
  watcher.join();
  {
    std::lock_guard lock(mu);
    stream_done = true;
  }
  cv.notify_all();

  ASSERT_TRUE(posted.has_value()) << posted.error();
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->value["recorded"], 3);
  ASSERT_TRUE(streamed.has_value()) << streamed.error();
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"kind":"hello","clients":[]})",
                                             R"({"kind":"fact","key":"a"})",
                                             R"({"kind":"fact","key":"b"})",
                                             R"({"kind":"fact","key":"c"})"}));
}

// --- the line buffer on its own ------------------------------------------------------------

std::vector<std::string> split_in_two(LineBuffer& lb, std::string_view text, std::size_t cut) {
  // Pushes text in two pieces, each of which must succeed. It returns every line handed on across
  // both, while an unfinished tail stays in lb.
  std::vector<std::string> out;
  auto take = [&](std::string_view line) {
    out.emplace_back(line);
    return true;
  };
  EXPECT_TRUE(lb.push(text.substr(0, cut), take).value());
  EXPECT_TRUE(lb.push(text.substr(cut), take).value());
  return out;
}

TEST(LineBuffer, EveryCutGivesTheSameLines) {
  // Every cut from 0 to the full length is tried, including an empty first or second piece. The
  // carriage return stays in "cd\r".
  const std::string text = "ab\n\ncd\r\nefg";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    LineBuffer lb;
    EXPECT_EQ(split_in_two(lb, text, cut), (std::vector<std::string>{"ab", "", "cd\r"}));
    // The unfinished tail "efg" is kept, not handed on.
    EXPECT_EQ(lb.rest(), "efg");
  }
}

TEST(LineBuffer, ALineOverTheLimitFailsWhateverTheFraming) {
  for (std::size_t cut = 0; cut <= 9; ++cut) {
    SCOPED_TRACE(cut);
    // A limit of 4 bytes: "abcd" is exactly 4 and passes, while "abcde" is 5 and fails.
    LineBuffer lb(4);
    std::vector<std::string> got;
    auto take = [&](std::string_view line) {
      got.emplace_back(line);
      return true;
    };
    const std::string text = "abcd\nabcde\n";
    auto first = lb.push(std::string_view(text).substr(0, cut), take);
    // If the first push already failed, its result stands in for the second, so the checks cover
    // whichever push failed.
    auto second = first ? lb.push(std::string_view(text).substr(cut), take) : first;
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "a line is longer than 4 bytes");
    // "abcd" is handed on before the failure whatever the cut.
    EXPECT_EQ(got, (std::vector<std::string>{"abcd"}));
  }
}

}  // namespace
