// The request guard called directly (no sockets): the Host check, static pages, activity, the
// tokens and the route table; and the event stream's body pulled by hand.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app/daemon/event_stream.hpp"
#include "app/daemon/guard.hpp"
#include "app/daemon/serve.hpp"
#include "tests/common/pin_policy.hpp"

using namespace lorimet;
using namespace lorimet::daemon;

namespace guard_test {
namespace {

// The guard asks the machine policy about Brain paths: none here, whatever the machine has.
const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(
    new guards_test::PinPolicy("/nonexistent/lorimet-guard-test/policy.toml"));

// kToken is the full token and kRead the read-only one. Both are 64 characters long and differ in
// every byte, so a table case shows which of the two the guard took. kPort is the only port that a
// Host header may name.
const std::string kToken(64, 'a');
const std::string kRead(64, 'b');
constexpr std::uint16_t kPort = 41234;

// Takes the string by value and returns a copy whose last character is replaced. This gives a
// same-length token that differs only at its end, so a guard that compared just a prefix would let
// it through.
std::string with_last(std::string t, char c) {
  t.back() = c;
  return t;
}

// A route that answers "<name>\n" and remembers the request.
Handler echo(std::string name, std::vector<std::string>* hits) {
  // The lambda captures the name and the hits pointer by value, so the vector must outlive the
  // routes. A GET to /cli records "cli GET /cli", and the body lets a test see which slot
  // answered.
  return [name, hits](Request&& r, Respond respond) {
    hits->push_back(name + " " + r.method + " " + r.target);
    respond(text(200, name + "\n"));
  };
}

// Each test gets a fresh guard wired to the echo routes. A test that changes a slot must install a
// new Routes in guard.routes, because the guard holds its own copy.
struct GuardFixture : ::testing::Test {
  std::vector<std::string> hits;
  Guard guard;
  Routes routes;

  GuardFixture() {
    // Answers only /brain/app.js and ignores the method. Any other path returns nullopt, which
    // hands the request on to the token check and the route table.
    routes.static_asset = [](std::string_view path, std::string_view method) -> std::optional<Response> {
      if (path != "/brain/app.js") return std::nullopt;
      return text(200, "// app\n");
    };
    routes.brain = echo("brain", &hits);
    routes.cli = echo("cli", &hits);
    routes.report = echo("report", &hits);
    routes.autopilot = echo("autopilot", &hits);
    routes.mcp = echo("mcp", &hits);
    // The guard is built only after every slot is filled, because make_shared<Routes>(routes)
    // copies the table as it stands at that moment.
    guard = Guard{kToken, kRead, kPort, std::make_shared<Clock>(), StopSignal(),
                  std::make_shared<events::Events>(), std::make_shared<Routes>(routes), StopSignal()};
  }

  // Expects the guard to answer synchronously through the Respond it is given. If the responder
  // never ran, the test fails here and a default Response comes back, so the caller's checks still
  // run.
  Response call(std::string method, std::string target, Headers headers) {
    std::optional<Response> got;
    guard.call(Request{std::move(method), std::move(target), std::move(headers), "", std::nullopt},
               Respond([&](Response r) { got = std::move(r); }));
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : Response{};
  }
  // The short form is a GET with a valid Host header. An empty token leaves out the Authorization
  // header altogether rather than sending an empty bearer.
  Response call(std::string target, std::string token = kToken) {
    Headers h{{"Host", fmt::format("127.0.0.1:{}", kPort)}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return call("GET", std::move(target), std::move(h));
  }

  // True when the request moved the clock's last activity.
  bool touches(const std::function<void()>& request) {
    // The clock counts whole milliseconds: let one pass so that a touch shows.
    const auto before = guard.clock->last_ms();
    // Spins for 2 ms so that at least one whole-millisecond boundary passes. Otherwise a touch in
    // the same millisecond as the last one would leave last_ms unchanged and read as no activity.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    request();
    // Looks at the last-activity time only. The busy count is checked separately by the tests that
    // care about it.
    return guard.clock->last_ms() != before;
  }
};

TEST_F(GuardFixture, HostTable) {
  const auto port = std::to_string(kPort);
  struct Case {
    std::vector<std::string> hosts;
    bool passes;
  } cases[] = {
      {{"127.0.0.1:" + port}, true},
      {{"localhost:" + port}, true},
      {{"LOCALHOST:" + port}, true},
      {{" 127.0.0.1:" + port + " "}, true},
      {{"\t127.0.0.1:" + port}, true},
      {{"[::1]:" + port}, false},
      {{"127.0.0.1"}, false},
      {{"127.0.0.1:" + std::to_string(kPort + 1)}, false},
      {{}, false},
      {{"127.0.0.1:" + port + "\xc3\xa9"}, false},
      {{"localhost\xe2\x80\x8b:" + port}, false},
      {{"127.0.0.1:" + port + "\r"}, false},
      {{"127.0.0.1:" + port, "127.0.0.1:" + port}, false},
      {{"evil.example:" + port}, false},
  };
  // Every case carries a valid token and asks for /cli, so the Host header alone decides the
  // outcome.
  for (const auto& c : cases) {
    Headers h;
    for (const auto& v : c.hosts) h.emplace_back("Host", v);
    h.emplace_back("Authorization", "Bearer " + kToken);
    bool touched = false;
    Response r;
    touched = touches([&] { r = call("GET", "/cli", h); });
    const std::string shown = c.hosts.empty() ? "(none)" : c.hosts[0];
    if (c.passes) {
      EXPECT_EQ(r.status, 200u) << shown;
      EXPECT_EQ(r.body, "cli\n") << shown;
      EXPECT_TRUE(touched) << shown;
    } else {
      // A refused Host gets a fixed 403 plain-text answer, and the clock is not touched.
      EXPECT_EQ(r.status, 403u) << shown;
      EXPECT_EQ(r.body, "this lorimet daemon answers only to 127.0.0.1\n") << shown;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(touched) << shown << ": a refused Host is not activity";
    }
  }
  // Zero here means every request that was counted as busy was also released once it was answered.
  EXPECT_EQ(guard.clock->busy(), 0u);
}

TEST_F(GuardFixture, StaticPagesNeedNoTokenAndAreNoActivity) {
  Response r;
  // No Authorization header is sent, yet the static page is served and not counted as activity.
  EXPECT_FALSE(touches([&] { r = call("/brain/app.js", ""); }));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "// app\n");
  // A bad Host still comes first.
  r = call("GET", "/brain/app.js", {{"Host", "example.com"}});
  EXPECT_EQ(r.status, 403u);
  // The static page and the bad-Host request both end without reaching the route table.
  EXPECT_TRUE(hits.empty());
}

// The scheme name is case-insensitive but must be followed by exactly one space. The token is
// compared exactly, case included, and only one Authorization header is allowed. The read token is
// accepted on /brain paths and /events. Elsewhere it gets its own 401 text. Paths that match no
// entry exactly, such as /CLI, /shutdown/ or bare /brain, fall through to the mcp slot.
TEST_F(GuardFixture, TokenTable) {
  const std::string need = "this lorimet daemon needs the token from its endpoint file\n";
  const std::string reads = "this token only reads; the daemon's own token is needed here\n";
  const auto host = std::pair<std::string, std::string>("Host", fmt::format("127.0.0.1:{}", kPort));
  struct Case {
    std::string path;
    std::vector<std::string> authorization;
    unsigned status;
    std::string body;
  } cases[] = {
      // The scheme's name in any case, as HTTP has it; the token exactly.
      {"/cli", {"bearer " + kToken}, 200, "cli\n"},
      {"/cli", {"BEARER " + kToken}, 200, "cli\n"},
      {"/cli", {"bEaReR " + kRead}, 401, reads},
      {"/brain/x", {"bearer " + kRead}, 200, "brain\n"},
      {"/cli", {"bearer " + with_last(kToken, 'c')}, 401, need},
      {"/cli", {"BEARER " + kToken.substr(1)}, 401, need},
      {"/cli", {"bearer " + std::string(64, 'A')}, 401, need},
      {"/cli", {"Bearer" + kToken}, 401, need},
      {"/cli", {"Basic " + kToken}, 401, need},
      {"/cli", {"Bearer\t" + kToken}, 401, need},
      {"/cli", {"Bearer " + kToken + " "}, 401, need},
      {"/cli", {"Bearer  " + kToken}, 401, need},
      {"/cli", {"Bearer "}, 401, need},
      {"/cli", {}, 401, need},
      {"/cli", {"Bearer " + with_last(kToken, 'c')}, 401, need},
      {"/cli", {"Bearer c" + kToken.substr(1)}, 401, need},
      {"/cli", {"Bearer " + kToken.substr(1)}, 401, need},
      {"/cli", {"Bearer " + kToken + "\xc3\xa9"}, 401, need},
      {"/cli", {"Bearer " + kToken, "Bearer " + kToken}, 401, need},
      {"/cli", {"Bearer " + kToken}, 200, "cli\n"},
      {"/cli", {"Bearer " + kRead}, 401, reads},
      {"/report", {"Bearer " + kRead}, 401, reads},
      {"/autopilot", {"Bearer " + kRead}, 401, reads},
      {"/shutdown", {"Bearer " + kRead}, 401, reads},
      {"/mcp", {"Bearer " + kRead}, 401, reads},
      {"/brain", {"Bearer " + kRead}, 200, "mcp\n"},  // no static page here: the route table's
      {"/brain/x", {"Bearer " + kRead}, 200, "brain\n"},
      {"/brain/summary?a=b", {"Bearer " + kRead}, 200, "brain\n"},
      {"/brain/x", {"Bearer " + with_last(kRead, 'c')}, 401, need},
      {"/events", {"Bearer " + kRead}, 200, ""},
      {"/report", {"Bearer " + kToken}, 200, "report\n"},
      {"/autopilot", {"Bearer " + kToken}, 200, "autopilot\n"},
      {"/mcp", {"Bearer " + kToken}, 200, "mcp\n"},
      {"/shutdown/", {"Bearer " + kToken}, 200, "mcp\n"},
      {"/CLI", {"Bearer " + kToken}, 200, "mcp\n"},
      {"/events/", {"Bearer " + kToken}, 200, "mcp\n"},
  };
  // Every case is sent as POST, so the method plays no part in these outcomes.
  for (const auto& c : cases) {
    Headers h;
    h.push_back(host);
    for (const auto& a : c.authorization) h.emplace_back("Authorization", a);
    const auto r = call("POST", c.path, h);
    const std::string shown = c.path + " " + (c.authorization.empty() ? "(none)" : c.authorization[0]);
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.body, c.body) << shown;
  }
  // /shutdown with the read token is refused, and /shutdown/ goes to mcp, so the stop signal is
  // never fired.
  EXPECT_FALSE(guard.stop.fired());
  EXPECT_EQ(guard.clock->busy(), 0u);
}

// The query string is ignored when matching. The guard answers /shutdown itself, so no route
// records a hit.
TEST_F(GuardFixture, ShutdownFiresTheStopSignalWhileRouting) {
  auto r = call("/shutdown?x=1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "stopping\n");
  EXPECT_TRUE(guard.stop.fired());
  EXPECT_TRUE(hits.empty());
}

// Firing stop alone does not refuse requests; only refusing does. After that, every routed path
// gets 503 with the kNotRun header.
TEST_F(GuardFixture, OnceStoppingNothingNewRuns) {
  guard.stop.fire();
  EXPECT_EQ(call("/cli").status, 200u) << "until the endpoint is withdrawn, requests still run";
  hits.clear();
  guard.refusing.fire();
  for (const char* path : {"/cli", "/mcp", "/report", "/autopilot", "/events", "/brain/summary"}) {
    auto r = call(path);
    EXPECT_EQ(r.status, 503u) << path;
    EXPECT_EQ(r.body, kNotRunText) << path;
    EXPECT_EQ(r.header(kNotRun), "stopping") << path;
  }
  EXPECT_TRUE(hits.empty());
  // The guard's own refusals come first; a repeated /shutdown still says it is stopping.
  EXPECT_EQ(call("/cli", "").status, 401u);
  EXPECT_EQ(call("/shutdown").body, "stopping\n");
  // screen gives the guard's own answer without calling any route. Here that answer is the 503 for
  // a request that is otherwise valid.
  Screened s = guard.screen(Request{"POST", "/cli", {{"Host", fmt::format("127.0.0.1:{}", kPort)},
                                                     {"Authorization", "Bearer " + kToken}}, "", std::nullopt});
  ASSERT_TRUE(s.answer);
  EXPECT_EQ(s.answer->status, 503u);
}

// Outside the view paths, a request counts as activity even when its token is refused or absent.
// /events and /brain paths never count, whatever their token.
TEST_F(GuardFixture, ActivityIsCountedOutsideViewPathsOnly) {
  EXPECT_TRUE(touches([&] { call("/mcp", with_last(kToken, 'x')); })) << "a refused token still counts";
  EXPECT_TRUE(touches([&] { call("/mcp", ""); }));
  EXPECT_FALSE(touches([&] { call("/events"); }));
  EXPECT_FALSE(touches([&] { call("/events", "wrong"); }));
  EXPECT_FALSE(touches([&] { call("/brain/summary"); }));
  EXPECT_FALSE(touches([&] { call("/brain", ""); }));
}

// The handler keeps a copy of Respond without answering. Until that copy is called, the request
// stays busy and no response arrives. Calling it later touches the clock and drops busy back to
// zero.
TEST_F(GuardFixture, CountedRequestHoldsTheClockUntilAnswered) {
  std::optional<Respond> held;
  routes.cli = [&](Request&&, Respond respond) { held = respond; };
  guard.routes = std::make_shared<Routes>(routes);
  std::optional<Response> got;
  guard.call(Request{"POST", "/cli", {{"Host", fmt::format("localhost:{}", kPort)}, {"Authorization", "Bearer " + kToken}}, "", std::nullopt},
             Respond([&](Response r) { got = std::move(r); }));
  EXPECT_EQ(guard.clock->busy(), 1u);
  EXPECT_FALSE(got);
  EXPECT_TRUE(touches([&] { (*held)(text(200, "late\n")); }));
  EXPECT_EQ(guard.clock->busy(), 0u);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "late\n");
}

// An exception becomes a 500 JSON error that carries its message. A handler that lets its Respond
// go uncalled still yields a synchronous 500, the "dropped" one. A null slot fails the same way as
// a throwing handler.
TEST_F(GuardFixture, FailingAndMissingHandlers) {
  routes.cli = [](Request&&, Respond) { throw std::runtime_error("boom"); };
  routes.report = [](Request&&, Respond) {};  // drops the request
  routes.mcp = nullptr;
  guard.routes = std::make_shared<Routes>(routes);
  auto r = call("/cli");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"the request failed: boom"})");
  r = call("/report");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"the request did not finish: it was dropped"})");
  // A slot left empty is a handler that fails, not a crash, and the request still ends.
  r = call("/mcp");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"the request failed)")) << r.body;
  EXPECT_EQ(guard.clock->busy(), 0u);
}

// Header lookup ignores case, since both spellings find the value that text and json_response set.
// JSON numbers keep their decimal part, as 1.0.
TEST(Answers, TextAndJson) {
  auto t = text(404, "no such route\n");
  EXPECT_EQ(t.status, 404u);
  EXPECT_EQ(t.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.body, "no such route\n");
  auto j = json_response(422, support::json::Value{{"error", "x"}, {"a", 1.0}});
  EXPECT_EQ(j.header("content-type"), "application/json");
  EXPECT_EQ(j.body, R"({"error":"x","a":1.0})");
}

// Products that would overflow 64 bits clamp to UINT64_MAX instead of wrapping. UINT64_MAX/1000 +
// 1 is the first input whose product is too large.
TEST(Clock, SecondsSaturate) {
  EXPECT_EQ(seconds_to_ms(2), 2000u);
  EXPECT_EQ(seconds_to_ms(UINT64_MAX / 1000), UINT64_MAX / 1000 * 1000);
  EXPECT_EQ(seconds_to_ms(UINT64_MAX / 1000 + 1), UINT64_MAX);
  EXPECT_EQ(seconds_to_ms(UINT64_MAX), UINT64_MAX);
  Clock c;
  // A new clock starts as active, so its idle time is near zero.
  EXPECT_LT(c.idle_ms(), 1000u);
  EXPECT_EQ(name(Stopped::Idle), "Idle");
  EXPECT_EQ(name(Stopped::Asked), "Asked");
  EXPECT_EQ(name(Stopped::Abandoned), "Abandoned");
}

// ---- the event stream's body, pulled by hand ----

struct StreamFixture : ::testing::Test {
  // Each test gets its own bus and its own stop signal.
  std::shared_ptr<events::Events> events = std::make_shared<events::Events>();
  StopSignal stop;

  // Sets a key so that each streamed line can be picked out by a plain substring search.
  static events::Event keyed(std::string key) {
    auto e = events::Event::about("tester", std::nullopt);
    e.key = std::move(key);
    return e;
  }
};

// The stream subscribes when it is created: "before" is never sent, while "after" follows the
// hello. Each piece is a single newline-terminated line. Publishing wakes a waiting stream, and
// firing stop wakes it and ends it.
TEST_F(StreamFixture, HelloFirstThenOnlyLaterEvents) {
  events->publish(keyed("before"));
  auto r = event_stream(events, 4321, stop);
  events->publish(keyed("after"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  ASSERT_TRUE(r.stream);
  int woken = 0;
  r.stream->set_waker([&] { ++woken; });
  std::string piece;
  ASSERT_EQ(r.stream->pull(piece), BodyStream::Pull::piece);
  EXPECT_EQ(piece, R"({"schema":1,"kind":"hello","version":"0.3.0","port":4321,"clients":[]})"
                   "\n");
  ASSERT_EQ(r.stream->pull(piece), BodyStream::Pull::piece);
  EXPECT_NE(piece.find(R"("key":"after")"), std::string::npos) << piece;
  EXPECT_EQ(piece.find('\n'), piece.size() - 1);
  EXPECT_EQ(r.stream->pull(piece), BodyStream::Pull::wait);
  events->publish(keyed("later"));
  EXPECT_GE(woken, 1);
  ASSERT_EQ(r.stream->pull(piece), BodyStream::Pull::piece);
  EXPECT_NE(piece.find(R"("key":"later")"), std::string::npos);
  EXPECT_EQ(r.stream->pull(piece), BodyStream::Pull::wait);
  const int before = woken;
  stop.fire();
  EXPECT_GT(woken, before);
  EXPECT_EQ(r.stream->pull(piece), BodyStream::Pull::end);
}

TEST_F(StreamFixture, HelloListsConnectedClients) {
  // The clients joined before the stream opened must appear in its hello line.
  events->joined("claude-code", "web");
  auto r = event_stream(events, 1, stop);
  std::string piece;
  r.stream->set_waker([] {});
  ASSERT_EQ(r.stream->pull(piece), BodyStream::Pull::piece);
  EXPECT_NE(piece.find(R"("clients":[{"client":)"), std::string::npos) << piece;
  EXPECT_NE(piece.find(R"("namespace":"web"}])"), std::string::npos) << piece;
}

TEST_F(StreamFixture, FarBehindReadsTheOldestStillHeldWithNoMarker) {
  auto r = event_stream(events, 1, stop);
  r.stream->set_waker([] {});
  // 1500 events are published before any pull, which is more than the bus holds.
  for (int i = 0; i < 1500; ++i) events->publish(keyed(std::to_string(i)));
  std::string piece;
  ASSERT_EQ(r.stream->pull(piece), BodyStream::Pull::piece);  // hello
  ASSERT_EQ(r.stream->pull(piece), BodyStream::Pull::piece);
  // The reader gets the oldest event the bus still holds, with no gap marker. The count n starts
  // at 1 for the event already pulled, so the total equals kCapacity.
  const auto oldest = 1500 - events::Events::kCapacity;
  EXPECT_NE(piece.find(fmt::format(R"("key":"{}")", oldest)), std::string::npos) << piece;
  std::size_t n = 1;
  while (r.stream->pull(piece) == BodyStream::Pull::piece) ++n;
  EXPECT_EQ(n, events::Events::kCapacity);
}

// Once the creation has registered one subscriber, dropping the test's pointer to the bus ends the
// stream at the next pull. Destroying a stream's body removes its subscription.
TEST_F(StreamFixture, EndsWhenTheBusClosesAndReleasesItsSubscription) {
  auto r = event_stream(events, 1, stop);
  r.stream->set_waker([] {});
  EXPECT_EQ(events->subscribers(), 1u);
  std::string piece;
  r.stream->pull(piece);
  std::weak_ptr<events::Events> weak = events;
  events.reset();
  EXPECT_EQ(r.stream->pull(piece), BodyStream::Pull::end);
  auto again = std::make_shared<events::Events>();
  auto r2 = event_stream(again, 1, stop);
  r2.stream->set_waker([] {});
  EXPECT_EQ(again->subscribers(), 1u);
  r2.stream.reset();
  EXPECT_EQ(again->subscribers(), 0u);
}

}  // namespace

}  // namespace guard_test
