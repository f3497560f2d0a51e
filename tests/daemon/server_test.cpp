// The HTTP server in this process, behind a real guard: what goes over the wire (persistent
// connections, 100-continue, Connection: close, limits, time limits) and the event stream as a
// watcher sees it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon/guard.hpp"
#include "app/daemon/server.hpp"
#include "tests/daemon/raw_http.hpp"

using namespace lorimet;
using namespace lorimet::daemon;
using lorimet_test::RawHttp;

namespace {

const std::string kToken(64, 'd');
const std::string kRead(64, 'r');

struct Served {
  StopSignal stop;
  std::shared_ptr<events::Events> events = std::make_shared<events::Events>();
  std::shared_ptr<Clock> clock = std::make_shared<Clock>();
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<int>> cli_calls = std::make_shared<std::atomic<int>>(0);

  // `cli` replaces the /cli route, which by default echoes the request.
  explicit Served(Limits limits = {}, Handler cli = {}) {
    auto s = Server::listen(0, limits);
    if (!s) throw std::runtime_error(s.error());
    server = std::move(*s);
    port = server->port();
    Routes routes;
    routes.cli = cli ? std::move(cli) : Handler([calls = cli_calls](Request&& r, Respond respond) {
      ++*calls;
      respond(text(200, fmt::format("{} {} [{}]\n", r.method, r.target, r.body)));
    });
    routes.report = [events = events](Request&& r, Respond respond) {
      auto e = events::Event::about("tester", std::nullopt);
      e.key = r.body;
      events->publish(std::move(e));
      respond(text(200, "published\n"));
    };
    Guard guard{kToken, kRead, port, clock, stop, events, std::make_shared<Routes>(routes), stop};
    server->start([guard](Request&& r, Respond respond) { guard.call(std::move(r), respond); }, stop,
                     [guard](const Request& head) { return guard.screen(head); });
  }
  ~Served() {
    stop.fire();
    server->wait_accepting_ended();
    server->finish(std::chrono::milliseconds(0));
  }

  std::string req(std::string_view method, std::string_view target, std::string_view body = {},
                  std::string_view extra = {}, std::string_view token = kToken) const {
    return RawHttp::request(method, target, port, token, body, extra);
  }
};

// How long a test waits for what must happen: only a hang takes this long. A test of one time
// limit sets every other limit far above it, so that an end within it can only come from the
// limit under test.
constexpr std::chrono::seconds kHang{60};
constexpr std::chrono::hours kNever{1};

// Waits (polling: the count has no notification) until `pred` holds, up to `within`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Server, PersistentConnectionAndClose) {
  Served s;
  RawHttp c(s.port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(s.req("POST", "/cli?x", "one")));
  auto a = c.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "POST /cli?x [one]\n");
  EXPECT_EQ(a->header("content-type"), "text/plain; charset=utf-8");
  // Two requests in one write: both answered, in order, on the same connection.
  ASSERT_TRUE(c.send(s.req("POST", "/cli", "two") + s.req("GET", "/cli", "three")));
  a = c.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /cli [two]\n");
  a = c.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /cli [three]\n");
  ASSERT_TRUE(c.send(s.req("GET", "/cli", "", "Connection: close\r\n")));
  a = c.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer(kHang));
}

TEST(Server, ExpectContinue) {
  Served s;
  RawHttp c(s.port);
  const std::string head = fmt::format(
      "POST /cli HTTP/1.1\r\nHost: localhost:{}\r\nAuthorization: Bearer {}\r\n"
      "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n",
      s.port, kToken);
  ASSERT_TRUE(c.send(head));
  auto cont = c.answer();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.send("body"));
  auto a = c.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /cli [body]\n");
}

TEST(Server, Limits) {
  Limits limits;
  limits.body_bytes = 1000;
  limits.header_bytes = 2048;
  limits.head_timeout = std::chrono::milliseconds(300);
  limits.request_line_timeout = kNever;
  limits.idle_timeout = kNever;
  Served s(limits);
  {
    // (/cli, /report and /autopilot answer an unread body in their own form.)
    RawHttp c(s.port);
    ASSERT_TRUE(c.send(s.req("POST", "/mcp", std::string(1001, 'x'))));
    auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, "the request body is larger than 1000 bytes\n");
  }
  {
    RawHttp c(s.port);
    ASSERT_TRUE(c.send(s.req("POST", "/cli", "", "X-Long: " + std::string(3000, 'y') + "\r\n")));
    auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 431);
  }
  {
    // A head that never completes: closed after the head time limit.
    RawHttp c(s.port);
    ASSERT_TRUE(c.send("GET /cli HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(c.closed_by_peer(kHang));
  }
}

TEST(Server, ConnectionLimitHoldsTheRestInTheQueue) {
  Limits limits;
  limits.max_connections = 2;
  limits.accept_pause = std::chrono::milliseconds(20);
  Served s(limits);
  RawHttp a(s.port), b(s.port);
  ASSERT_TRUE(a.send(s.req("GET", "/cli", "a")));
  ASSERT_TRUE(b.send(s.req("GET", "/cli", "b")));
  ASSERT_TRUE(a.answer());
  ASSERT_TRUE(b.answer());
  RawHttp c(s.port);
  ASSERT_TRUE(c.send(s.req("GET", "/cli", "c")));
  EXPECT_FALSE(c.answer(std::chrono::milliseconds(300))) << "a third connection waits";
  a.close();
  auto got = c.answer(std::chrono::seconds(5));
  ASSERT_TRUE(got) << "and is served once one closes";
  EXPECT_EQ(got->body, "GET /cli [c]\n");
}

// A head that announces a body of 60 MiB, without sending a byte of it.
std::string big_head(std::string_view host_port, std::string_view token,
                     std::string_view target = "/cli", std::string_view extra = {}) {
  std::string r = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", target, host_port);
  if (!token.empty()) r += fmt::format("Authorization: Bearer {}\r\n", token);
  r += extra;
  r += fmt::format("Content-Length: {}\r\n\r\n", 60u << 20);
  return r;
}

TEST(Server, HeadsAreJudgedBeforeTheirBodies) {
  Served s;
  const std::string port = std::to_string(s.port);
  struct Case {
    std::string name;
    std::string head;
    int status;
    std::string_view body;
  };
  const std::vector<Case> cases = {
      {"no token", big_head(port, ""), 401, texts::kToken},
      {"wrong token", big_head(port, std::string(64, 'x')), 401, texts::kToken},
      {"read token off a view path", big_head(port, kRead), 401, texts::kReadOnly},
      {"another port", big_head("1", kToken), 403, texts::kHost},
      {"waiting for 100-continue", big_head(port, "", "/mcp", "Expect: 100-continue\r\n"), 401,
       texts::kToken},
  };
  for (const auto& c : cases) {
    RawHttp conn(s.port);
    ASSERT_TRUE(conn.send(c.head)) << c.name;
    // Answered although no byte of the body was sent (waiting for it would end in a close).
    auto a = conn.answer(kHang);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->body, c.body) << c.name;
    EXPECT_EQ(a->header("connection"), "close") << c.name;
    EXPECT_TRUE(conn.closed_by_peer(kHang)) << c.name;
  }
  EXPECT_EQ(*s.cli_calls, 0);

  // The same head with the token is let on: the server waits for the body.
  RawHttp conn(s.port);
  ASSERT_TRUE(conn.send(big_head(port, kToken)));
  EXPECT_FALSE(conn.answer(std::chrono::milliseconds(300)));
}

TEST(Server, ARefusedClientStillSendingReadsItsAnswer) {
  // A client that sends its whole body without waiting: the answer comes first and the
  // connection is not reset under it.
  Served s;
  RawHttp conn(s.port);
  const std::string body(2u << 20, 'x');
  ASSERT_TRUE(conn.send(fmt::format("POST /cli HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n",
                                    s.port, body.size())));
  std::thread sender([&] { conn.send(body); });
  auto a = conn.answer(std::chrono::seconds(5));
  sender.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(*s.cli_calls, 0);
}

TEST(Server, ConnectionsWithoutATokenGetLittleTime) {
  Limits limits;
  limits.request_line_timeout = std::chrono::milliseconds(300);
  limits.head_timeout = kNever;
  limits.idle_timeout = kNever;
  Served s(limits);
  struct Case {
    std::string name;
    std::string sent;
  };
  for (const Case& c : std::vector<Case>{{"silent", ""}, {"half a request line", "POST /cl"}}) {
    RawHttp conn(s.port);
    ASSERT_TRUE(conn.send(c.sent)) << c.name;
    EXPECT_TRUE(conn.closed_by_peer(kHang)) << c.name;
  }
  // A connection that has shown the token keeps the idle time between requests.
  RawHttp trusted(s.port);
  ASSERT_TRUE(trusted.send(s.req("POST", "/cli", "one")));
  ASSERT_TRUE(trusted.answer());
  EXPECT_FALSE(trusted.closed_by_peer(std::chrono::milliseconds(900)));
  ASSERT_TRUE(trusted.send(s.req("POST", "/cli", "two")));
  auto a = trusted.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /cli [two]\n");
}

TEST(Server, ASlowBodyIsClosedAtTheMinimumRate) {
  Limits limits;
  limits.body_grace = std::chrono::milliseconds(200);
  limits.body_min_rate = 200;  // bytes a second
  limits.head_timeout = kNever;
  limits.request_line_timeout = kNever;
  limits.idle_timeout = kNever;
  Served s(limits);
  const std::string head = fmt::format(
      "POST /cli HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: 100\r\n\r\n",
      s.port, kToken);
  struct Case {
    std::string name;
    std::chrono::milliseconds between;  // ten bytes at a time
    bool answered;
  };
  for (const Case& c : std::vector<Case>{{"a trickle", std::chrono::milliseconds(250), false},
                                         {"a steady pace", std::chrono::milliseconds(20), true}}) {
    RawHttp conn(s.port);
    ASSERT_TRUE(conn.send(head)) << c.name;
    bool sent = true;
    for (int i = 0; i < 10 && sent; ++i) {
      std::this_thread::sleep_for(c.between);
      sent = conn.send(std::string(10, 'b'));
    }
    auto a = conn.answer(kHang);
    EXPECT_EQ(a.has_value(), c.answered) << c.name;
    if (!c.answered) {
      EXPECT_TRUE(conn.closed_by_peer(kHang)) << c.name;
    }
  }
  EXPECT_EQ(*s.cli_calls, 1);
}

TEST(Server, AFullTableMakesRoomForATrustedRequest) {
  Limits limits;
  limits.max_connections = 4;
  // The idle connections never end by themselves meanwhile: only their eviction makes room.
  limits.request_line_timeout = kNever;
  limits.head_timeout = kNever;
  limits.idle_timeout = kNever;
  Served s(limits);
  std::vector<std::unique_ptr<RawHttp>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawHttp>(s.port));
    ASSERT_TRUE(eventually([&] { return s.server->connections() == idle.size(); }, kHang));
  }
  // Idle connections in the listen queue beyond the table take their turn too.
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawHttp>(s.port));
  RawHttp trusted(s.port);
  ASSERT_TRUE(trusted.send(s.req("POST", "/cli", "in")));
  auto a = trusted.answer(kHang);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /cli [in]\n");
  // The oldest went first.
  EXPECT_TRUE(idle.front()->closed_by_peer(kHang));
  EXPECT_LE(s.server->connections(), 4u);
}

TEST(Server, AnAnswerLargerThanTheSocketBuffersLetsTheThreadServeOthers) {
  // One I/O thread; a 24 MiB answer (far more than the socket buffers hold) is left unread, so
  // its write must stop part way. Meanwhile another connection gets two answers. Then the large
  // one is read whole and in order (each line holds its number, so a lost or repeated slice
  // shows where), and its connection takes the next request.
  constexpr std::size_t kLines = 24 * 1024 * 1024 / 16;
  std::string big;
  big.reserve(kLines * 16);
  for (std::size_t i = 0; i < kLines; ++i) big += fmt::format("line {:010}\n", i);
  Limits limits;
  limits.io_threads = 1;
  Served s(limits, [&big](Request&& r, Respond respond) {
    respond(text(200, r.target == "/cli?big" ? big : fmt::format("{} [{}]\n", r.target, r.body)));
  });
  RawHttp large(s.port), other(s.port);
  ASSERT_TRUE(large.ok());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(large.send(s.req("GET", "/cli?big")));
  ASSERT_TRUE(large.arriving(std::chrono::seconds(10)));
  for (const std::string body : {"one", "two"}) {
    ASSERT_TRUE(other.send(s.req("POST", "/cli", body)));
    const auto a = other.answer();
    ASSERT_TRUE(a) << body;
    EXPECT_EQ(a->body, fmt::format("/cli [{}]\n", body));
  }
  const auto a = large.answer(std::chrono::seconds(60));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  ASSERT_EQ(a->body.size(), big.size());
  const auto differ = std::ranges::mismatch(a->body, big).in1 - a->body.begin();
  EXPECT_EQ(static_cast<std::size_t>(differ), big.size())
      << "from byte " << differ << ": " << a->body.substr(static_cast<std::size_t>(differ), 32);
  ASSERT_TRUE(large.send(s.req("POST", "/cli", "after")));
  const auto next = large.answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/cli [after]\n");
}

TEST(Server, EventStream) {
  Served s;
  s.events->publish(events::Event::about("early", std::nullopt));
  RawHttp w(s.port);
  ASSERT_TRUE(w.send(s.req("GET", "/events", "", "", kRead)));
  auto head = w.answer();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "application/x-ndjson");
  EXPECT_EQ(head->header("cache-control"), "no-store");
  EXPECT_EQ(head->header("transfer-encoding"), "chunked");
  auto hello = w.next_chunk();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello,
            fmt::format(R"({{"schema":1,"kind":"hello","version":"0.3.0","port":{},"clients":[]}})"
                        "\n",
                        s.port));
  // Published while the watcher is not reading: still sent, one line per chunk.
  RawHttp p(s.port);
  ASSERT_TRUE(p.send(s.req("POST", "/report", "k1") + s.req("POST", "/report", "k2")));
  ASSERT_TRUE(p.answer());
  ASSERT_TRUE(p.answer());
  auto one = w.next_chunk();
  auto two = w.next_chunk();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->find(R"("key":"k1")"), std::string::npos) << *one;
  EXPECT_NE(two->find(R"("key":"k2")"), std::string::npos) << *two;
  EXPECT_EQ(one->find("early"), std::string::npos);

  // A second watcher; stopping ends both streams with their last chunk.
  RawHttp w2(s.port);
  ASSERT_TRUE(w2.send(s.req("GET", "/events")));
  ASSERT_TRUE(w2.answer());
  ASSERT_TRUE(w2.next_chunk());
  s.stop.fire();
  EXPECT_EQ(w.next_chunk(), std::optional<std::string>(""));
  EXPECT_EQ(w2.next_chunk(), std::optional<std::string>(""));
  EXPECT_TRUE(w.closed_by_peer(kHang));
}

TEST(Server, WatcherThatLeavesReleasesItsSubscription) {
  Served s;
  RawHttp w(s.port);
  ASSERT_TRUE(w.send(s.req("GET", "/events")));
  ASSERT_TRUE(w.answer());
  ASSERT_TRUE(w.next_chunk());
  EXPECT_EQ(s.events->subscribers(), 1u);
  w.close();
  EXPECT_TRUE(eventually([&] { return s.events->subscribers() == 0; }, std::chrono::seconds(1)));
  EXPECT_TRUE(eventually([&] { return s.server->connections() == 0; }, std::chrono::seconds(1)));
}

// A stream whose every pull throws.
struct ThrowingStream : BodyStream {
  Pull pull(std::string&) override { throw std::runtime_error("the bus went away"); }
  void set_waker(std::function<void()>) override {}
};

// A fault the server survives is answered, never left hanging, and the daemon's log (its
// standard error) says what happened: a service or a head screen that throws, an answer whose
// head cannot be made (a status over 999 throws as it is set), a stream that throws.
TEST(Server, FaultsAreAnsweredAndLogged) {
  const auto boom = [] { throw std::runtime_error("boom"); };
  struct Case {
    std::string name;
    Handler service;
    Screen screen;
    int status;                // of the answer
    std::optional<std::string> body;  // none: a chunked body, which ends at once
    std::string log;
  };
  const std::vector<Case> cases = {
      {"service", [&](Request&&, Respond) { boom(); }, {}, 500, "the request failed\n",
       "lorimet: a request failed: boom; it is answered 500\n"},
      {"screen", [](Request&&, Respond respond) { respond(text(200, "never\n")); },
       [&](const Request&) -> Screened {
         boom();
         return {};
       },
       500, "the request failed\n", "lorimet: a request's head could not be judged: boom; it is answered 500\n"},
      {"answer", [](Request&&, Respond respond) { respond(text(1000, "never\n")); }, {}, 500,
       "the request failed\n",
       "lorimet: a connection failed: invalid status-code; its request is answered 500 and it is closed\n"},
      {"stream",
       [](Request&&, Respond respond) {
         Response r;
         r.stream = std::make_shared<ThrowingStream>();
         respond(std::move(r));
       },
       {}, 200, std::nullopt, "lorimet: an event stream failed: the bus went away; it ends here\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listening = Server::listen(0, {});
    ASSERT_TRUE(listening) << listening.error();
    Server& server = **listening;
    StopSignal stop;
    ::testing::internal::CaptureStderr();
    server.start(c.service, stop, c.screen);
    RawHttp client(server.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(RawHttp::request("GET", "/x", server.port(), "", "", "")));
    const auto answer = client.answer();
    const std::optional<std::string> last = c.body ? std::nullopt : client.next_chunk();
    stop.fire();
    server.wait_accepting_ended();
    server.finish(std::chrono::milliseconds(0));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.body) EXPECT_EQ(answer->body, *c.body);
    else EXPECT_EQ(last, std::optional<std::string>(""));
    EXPECT_EQ(log, c.log);
  }
}

TEST(Server, ListenFailureNamesThePort) {
  auto first = Server::listen(0);
  ASSERT_TRUE(first);
  const auto port = (*first)->port();
  auto second = Server::listen(port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            fmt::format("cannot listen on 127.0.0.1:{}: Address already in use (os error 98)", port));
}

}  // namespace
