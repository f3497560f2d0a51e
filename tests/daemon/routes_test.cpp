// The daemon's own routes (standard_routes) behind a real guard and server in this process:
// /report recorded and refused over the wire, bodies too large to read, the Brain's documents
// and routes, autopilot's engine behind its route, and /shutdown.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/daemon/guard.hpp"
#include "app/daemon/pool.hpp"
#include "app/daemon/routes.hpp"
#include "app/daemon/server.hpp"
#include "tests/common/pin_policy.hpp"
#include "tests/common/published.hpp"
#include "tests/daemon/raw_http.hpp"

using namespace lorimet;
using namespace lorimet::daemon;
using lorimet_test::RawHttp;
using namespace std::chrono_literals;

namespace routes_test {
namespace {

// Registered as a global environment during static initialization, so the policy path is pinned
// before any test runs.
const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(
    new guards_test::PinPolicy("/nonexistent/lorimet-routes-test/policy.toml"));

// Two different 64-character tokens: the guard gets kToken as the full token and kRead as the read
// token, and /report asked with kRead is refused 401.
const std::string kToken(64, 'd');
const std::string kRead(64, 'r');

// A whole daemon inside the test process: a real server on a port the system picks, the standard
// routes behind a Guard, and a two-thread pool for blocking jobs.
struct Daemon {
  StopSignal stop;
  std::shared_ptr<events::Events> events = std::make_shared<events::Events>();
  std::shared_ptr<tools::Shared> shared = tools::Shared::in_memory();
  std::shared_ptr<Pool> pool = std::make_shared<Pool>(2);
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;

  // Listening on port 0 lets the system choose; port() then gives the real number, which the
  // services and the guard are built with.
  explicit Daemon(Limits limits = {}) {
    auto s = Server::listen(0, limits);
    if (!s) throw std::runtime_error(s.error());
    server = std::move(*s);
    port = server->port();
    const Services services{
        .db = lorimet::core::db::Db::build("main"),
        .store = nullptr,
        .events = events,
        .shared = shared,
        .port = port,
        .session_timeout = 1,
        .stop = stop,
        .blocking = [pool = pool](std::function<void()> job) { return pool->post(std::move(job)); },
        .blocking_threads = 2,
    };
    // The same stop signal goes to the guard twice and to the server, so /shutdown firing it is
    // seen by the destructor's sequence as well.
    Guard guard{kToken, kRead, port, std::make_shared<Clock>(), stop, events,
                std::make_shared<Routes>(standard_routes(services)), stop};
    // The server passes each request head to guard.screen before the body is read, and the full
    // request to guard.call. That is how the token check can come ahead of any body-size refusal.
    server->start([guard](Request&& r, Respond respond) { guard.call(std::move(r), respond); }, stop,
                     [guard](const Request& head) { return guard.screen(head); });
  }
  // Fires stop, waits until no new connections are taken, closes the pool, and only then finishes
  // the server with no grace time.
  ~Daemon() {
    stop.fire();
    server->wait_accepting_ended();
    pool->close();
    server->finish(0ms);
  }

  // Opens one fresh connection per request. It returns nothing when the request could not be sent.
  std::optional<lorimet_test::Answer> ask(std::string_view method, std::string_view target,
                                          std::string_view body = {}, std::string_view token = kToken) {
    RawHttp c(port);
    if (!c.send(RawHttp::request(method, target, port, token, body))) return std::nullopt;
    return c.answer();
  }
};

// "STALE" does not count, so two facts are recorded and only "c" is listed as stale.
TEST(StandardRoutes, ReportIsRecordedAndPublished) {
  Daemon d;
  auto sub = d.events->subscribe();
  auto a = d.ask("POST", "/report",
                 R"({"client":"cli","namespace":"web","facts":[["a","fresh"],["b","STALE"],["c","stale"]]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("content-type"), "application/json");
  EXPECT_EQ(a->body, R"({"recorded":2})");
  EXPECT_EQ(d.shared->sidecar.stale_facts("web"), std::vector<std::string>{"c"});
  EXPECT_EQ(lorimet_test::published(sub).size(), 2u);

  // A GET with a cut-off body reaches the route and fails to parse there: the route itself does
  // not check the method.
  a = d.ask("GET", "/report", "{\"facts\":");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, "the report did not parse\n");
  // A POST with the read token is turned away 401 by the guard, and nothing further is published.
  a = d.ask("POST", "/report", "null", kRead);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);
  EXPECT_TRUE(lorimet_test::published(sub).empty());
}

// With a 1000-byte limit and a 1001-byte body, each route refuses in its own form: /report in
// plain text, /autopilot and /cli with a JSON error, and /brain/summary with the server's own 413.
// Every one of them closes the connection.
TEST(StandardRoutes, BodiesTooLargeToRead) {
  Limits limits;
  limits.body_bytes = 1000;
  Daemon d(limits);
  const std::string big(1001, 'x');
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/report", 400, "the report could not be read\n"},
      {"/autopilot", 400, R"({"error":"the request could not be read: the request body is larger than 1000 bytes"})"},
      {"/cli", 400, R"({"error":"the request could not be read: the request body is larger than 1000 bytes"})"},
      {"/brain/summary", 413, "the request body is larger than 1000 bytes\n"},
  };
  for (const auto& c : cases) {
    // Sent whole with its length, with a length and no body yet, and chunked.
    const std::string heads[] = {
        RawHttp::request("POST", c.target, d.port, kToken, big),
        fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100000000\r\n"
                    "Expect: 100-continue\r\nAuthorization: Bearer {}\r\n\r\n",
                    c.target, d.port, kToken),
        fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n3e9\r\n{}\r\n",
                    c.target, d.port, kToken, big),
    };
    for (const auto& head : heads) {
      RawHttp client(d.port);
      ASSERT_TRUE(client.send(head));
      auto a = client.answer();
      ASSERT_TRUE(a) << c.target;
      EXPECT_EQ(a->status, c.status) << c.target << "\n" << head.substr(0, 80);
      EXPECT_EQ(a->body, c.body) << c.target;
      EXPECT_EQ(a->header("connection"), "close") << c.target;
      EXPECT_TRUE(client.closed_by_peer(60s)) << c.target;  // a hang only
    }
  }
  // A token is still needed before anything is said about the body.
  RawHttp client(d.port);
  // The token is empty here, so the guard's 401 comes before anything about the oversized body.
  ASSERT_TRUE(client.send(RawHttp::request("POST", "/report", d.port, "", big)));
  auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);
}

// A GET of a document (app.js, app.css) needs no token. Other /brain paths need at least the read
// token, accept only GET (405 otherwise) and check their query parameters. Unknown paths get 404,
// even with the full token.
TEST(StandardRoutes, TheBrainsDocumentsAndRoutes) {
  Daemon d;
  const std::string read(kRead);
  const std::string no_token = "this lorimet daemon needs the token from its endpoint file\n";
  struct Case {
    std::string method, target, token;
    int status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"GET", "/brain?light", "", 200, ""},
      {"GET", "/brain/app.js?v=1", "", 200, ""},
      {"POST", "/brain/app.js", "", 405, "the Brain only answers GET\n"},
      {"GET", "/brain/summary?x=1", read, 200, ""},
      {"GET", "/brain/entry", read, 400, R"({"error":"`key` is needed"})"},
      {"GET", "/brain/diff?a=main", read, 400, R"({"error":"`b` is needed"})"},
      {"GET", "/brain/export?preview=0", read, 200, ""},
      {"POST", "/brain/summary", read, 405, "the Brain only answers GET: nothing here changes memory\n"},
      {"GET", "/brain/nothing", kToken, 404, "no such route\n"},
      {"GET", "/brain/graph?ns=shop", read, 200, ""},
      {"GET", "/brain/graph?at=x", read, 400, R"({"error":"`at` must be a whole number, got `x`"})"},
      {"GET", "/brain/graph?branch=nope&at=x", read, 404, R"({"error":"there is no branch `nope`"})"},
  };
  // Nothing but the three exact paths is a document: near misses and the embedded files' own
  // names go on to the token check and the route table.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Trailing slashes, doubled or dot segments, encoded dots, and the names of files that are not
  // documents are each tried twice: with no token they get 401, and with the read token 404.
  for (auto path : {"/brain/", "/brain/app.css.map", "/brain/app.js/", "/brain//app.js", "/brain/./app.js",
                    "/brain/%2e%2e/app.js", "/brain/index.html", "/brain/brain.css", "/brain/brain.js",
                    "/brain/prompts.toml", "/brain/secret_rules.toml"}) {
    all.push_back({"GET", path, "", 401, no_token});
    all.push_back({"GET", path, read, 404, "no such route\n"});
  }
  for (const auto& c : all) {
    auto a = d.ask(c.method, c.target, {}, c.token);
    ASSERT_TRUE(a) << c.method << " " << c.target;
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.target << ": " << a->body;
    if (!c.body.empty()) { EXPECT_EQ(a->body, c.body) << c.method << " " << c.target; }
    // Every answer under /brain carries the page headers, except the 405 of a document and the
    // guard's own 401.
    const bool page = c.status != 401 && !(c.status == 405 && c.token.empty());
    EXPECT_EQ(a->header("cache-control").has_value(), page) << c.method << " " << c.target;
  }
  // A document's tag is the same each time; a matching If-None-Match still gets it whole.
  auto first = d.ask("GET", "/brain/app.css", {}, "");
  ASSERT_TRUE(first);
  const auto tag = first->header("etag").value_or("");
  EXPECT_EQ(tag.size(), 66u);
  RawHttp c(d.port);
  // The tag from the first answer is sent back in If-None-Match, and the answer is still 200 with
  // the full body and the same tag, not 304.
  ASSERT_TRUE(c.send(RawHttp::request("GET", "/brain/app.css", d.port, "", {}, "If-None-Match: " + tag + "\r\n")));
  auto again = c.answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->header("etag"), tag);
  EXPECT_EQ(again->body, first->body);
  EXPECT_FALSE(again->body.empty());
  EXPECT_EQ(again->header("content-type"), "text/css; charset=utf-8");
  // The export's file comes as a download the page names, with the page headers.
  auto file = d.ask("GET", "/brain/export", {}, read);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(file->header("content-disposition"), "attachment");
  EXPECT_EQ(file->header("cache-control"), "no-store");
  EXPECT_TRUE(file->body.starts_with("<!doctype html>")) << file->body.substr(0, 100);
}

// GET is refused 405 by the route itself. A POST with an unknown action reaches the engine, whose
// refusal names that action.
TEST(StandardRoutes, AutopilotReachesItsEngine) {
  Daemon d;
  auto a = d.ask("GET", "/autopilot");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 405);
  EXPECT_EQ(a->body, "autopilot takes POST\n");
  a = d.ask("POST", "/autopilot", R"({"action":"report"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, R"({"error":"`report` is not an autopilot action"})");
}

// Three stops: an answered POST; a GET carrying a body whose client closes before reading the
// answer; and a body over the limit.
TEST(StandardRoutes, ShutdownStopsEvenWhenTheClientHangsUpFirst) {
  {
    Daemon d;
    auto a = d.ask("POST", "/shutdown");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "stopping\n");
    EXPECT_TRUE(d.stop.fired());
  }
  {
    Daemon d;
    RawHttp c(d.port);
    ASSERT_TRUE(c.send(RawHttp::request("GET", "/shutdown", d.port, kToken, "ignored")));
    c.close();
    // The 10 s deadline only turns a hang into a failure, because no answer is read here.
    EXPECT_TRUE(d.stop.wait_until(std::chrono::steady_clock::now() + 10s));
  }
  {
    // Nor does a body too large to read keep it from stopping.
    Limits limits;
    limits.body_bytes = 10;
    Daemon d(limits);
    // A 100-byte body against a 10-byte limit is not read, yet /shutdown still answers "stopping"
    // and fires the stop.
    auto a = d.ask("POST", "/shutdown", std::string(100, 'x'));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "stopping\n");
    EXPECT_TRUE(d.stop.fired());
  }
}

}  // namespace

}  // namespace routes_test
