// MCP over streamable HTTP: the service alone (its session table, the blocking pool, streams,
// the session cap, expiry), and a daemon with the production routes serving it on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <thread>

#include "app/daemon/mcp_http.hpp"
#include "app/daemon/routes.hpp"
#include "app/persist/lock.hpp"
#include "app/persist/store.hpp"
#include "support/json_read.hpp"
#include "tests/common/test_files.hpp"
#include "tests/daemon/raw_http.hpp"
#include "tests/daemon/route_services.hpp"

using namespace lorimet;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = support::json::Value;

namespace {

// Every POST on the wire must carry both media types in Accept; TransportRules shows that
// accepting only application/json is answered 406.
constexpr std::string_view kPostHeaders =
    "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";

// Doubled braces are literal braces for fmt. `capabilities` is spliced in unquoted, so it must
// already be JSON text, for example the default "{}".
std::string initialize(int id = 1, std::string_view capabilities = "{}") {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{{"name":"tester","version":"1"}}}}}})",
      id, capabilities);
}
// It has no id, so it is a notification: the service answers it 202 with an empty body and runs
// nothing.
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// `tool` and `arguments` are spliced in unescaped. `arguments` must be a JSON object written out,
// such as R"({"key":"k"})".
std::string call(int id, std::string_view tool, std::string_view arguments) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                     id, tool, arguments);
}

// An event-stream answer read the way clients read it: the first `data:` line with a non-empty
// payload, parsed.
json first_data(std::string_view body) {
  // Lines end at '\n' with an optional '\r'. For "event: message\r\ndata: {...}\r\n\r\n", the
  // event line is skipped and the data line is parsed.
  while (!body.empty()) {
    const auto end = body.find('\n');
    auto line = body.substr(0, end);
    // With no newline left, the rest is the last line and the body is emptied, which ends the loop
    // after this pass.
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // A `data:` line holding only blanks carries nothing, so the search goes on to later lines.
    if (line.empty()) continue;
    auto v = support::json_read::parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    // A payload that does not parse has already been recorded as a failure; the caller gets a
    // default value and its own checks fail with it.
    return v ? *v : json();
  }
  ADD_FAILURE() << "no data line in " << body;
  return json();
}

// True only for exactly 32 lowercase hex digits. An absent header, upper-case letters or another
// length all give false.
bool hex32(const std::optional<std::string>& id) {
  return id && id->size() == 32 && id->find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// The service alone, with a blocking pool the test runs by hand.

class Direct : public ::testing::Test {
 protected:
  // The services come first because the service takes the session factory, the hand-run pool and
  // the shared stop signal from them.
  void make(daemon::McpOptions options) {
    make_services();
    service_ = std::make_unique<daemon::McpService>(daemon::session_factory(*services_), services_->blocking,
                                                   stop_, options);
  }
  // The daemon's own MCP route on these services, with the options the daemon gives it.
  void make_route() {
    // Once route_ is set, send() goes through the route and service_ stays null, so a test uses
    // make() or make_route(), never both.
    make_services();
    route_ = daemon::mcp_route(*services_);
  }

  // The answer, if the service gave one before the pool ran.
  std::shared_ptr<std::optional<daemon::Response>> send(std::string method, std::string body,
                                                       daemon::Headers headers = {}) {
    // The target is always /mcp. The caller's headers come first and the transport headers are
    // appended after them.
    daemon::Request r;
    r.method = std::move(method);
    r.target = "/mcp";
    r.body = std::move(body);
    r.headers = std::move(headers);
    // POST gets both media types and GET gets the event stream, so these requests pass the
    // transport checks. DELETE gets neither.
    if (r.method == "POST") {
      r.headers.emplace_back("Content-Type", "application/json");
      r.headers.emplace_back("Accept", "application/json, text/event-stream");
    } else if (r.method == "GET") {
      r.headers.emplace_back("Accept", "text/event-stream");
    }
    // The responder may run later inside a pooled job, so the result slot is shared with it. An
    // empty optional means "not answered yet".
    auto got = std::make_shared<std::optional<daemon::Response>>();
    daemon::Respond respond([got](daemon::Response a) { *got = std::move(a); });
    // An empty Handler means make() built a bare service, which is then used directly.
    if (route_) {
      route_(std::move(r), std::move(respond));
    } else {
      service_->handle(std::move(r), std::move(respond));
    }
    return got;
  }

  // The queue is swapped out under the lock and the jobs run outside it. A job that posts more
  // work therefore does not block on mutex_, and its new jobs wait for the next call. The count is
  // this pass only.
  std::size_t run_jobs() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    return jobs.size();
  }

  // Sends, runs the pool, returns the answer.
  daemon::Response answered(std::string method, std::string body, daemon::Headers headers = {}) {
    // Only one pass of the pool runs, which is enough for the single job a request posts.
    auto got = send(std::move(method), std::move(body), std::move(headers));
    run_jobs();
    EXPECT_TRUE(got->has_value());
    return got->value_or(daemon::Response{});
  }

  // On a missing session id, a failure is recorded and "" is returned, so the test's later
  // requests fail instead of crashing.
  std::string open_session(std::string_view capabilities = "{}") {
    auto r = answered("POST", initialize(1, capabilities));
    auto id = r.header("mcp-session-id");
    EXPECT_TRUE(id.has_value());
    return id ? std::string(*id) : "";
  }

  // Drains the subscription without blocking until no event is ready, keeping arrival order. Tests
  // call it once to discard the "connected" events of sessions they opened.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (;;) {
      auto next = events_.try_next();
      if (next.state != events::Subscription::State::event) return out;
      out.push_back(next.event->event.kind);
    }
  }

  // Every job is accepted and queued for run_jobs. The subscription is taken before any service
  // exists, so no connect or disconnect event is missed.
  void make_services() {
    services_.emplace(lorimet_test::route_services());
    services_->stop = stop_;
    services_->blocking = [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      return true;
    };
    events_ = services_->events->subscribe();
  }

  // Members are destroyed in reverse order. route_ and service_ therefore go before the queue,
  // mutex and services they post into, and any event a dying service emits reaches events_.
  daemon::StopSignal stop_;
  std::optional<daemon::Services> services_;
  events::Subscription events_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::unique_ptr<daemon::McpService> service_;
  daemon::Handler route_;
};

// Through the bare service, each request that needs work is queued as exactly one pool job and
// only answered once that job runs.
TEST_F(Direct, RequestsAreAnsweredOnTheBlockingPoolOnly) {
  make({});
  auto init = send("POST", initialize());
  EXPECT_FALSE(init->has_value()) << "initialize waits for the pool";
  EXPECT_EQ(run_jobs(), 1u);
  ASSERT_TRUE(init->has_value());
  // The assert above makes the response present. An initialize answer must carry the session id
  // used by the next request.
  const std::string id(*(*init)->header("mcp-session-id"));

  auto put = send("POST", call(2, "lorimet_put", R"({"key":"k","value":"v"})"), {{"Mcp-Session-Id", id}});
  EXPECT_FALSE(put->has_value()) << "a tool call never runs on the thread that received it";
  run_jobs();
  ASSERT_TRUE(put->has_value());
  EXPECT_EQ((*put)->status, 200u);
  EXPECT_EQ(first_data((*put)->body)["result"]["isError"], false);

  // Notifications are answered at once: there is nothing to run.
  auto note = send("POST", std::string(kInitialized), {{"Mcp-Session-Id", id}});
  // No run_jobs here: an answer that is already present proves it was given on the calling thread.
  ASSERT_TRUE(note->has_value());
  EXPECT_EQ((*note)->status, 202u);
  EXPECT_TRUE((*note)->body.empty());
}

// The daemon's own route answers a call that only reads memory inside the call that received
// it, so a read is answered while every blocking thread is held up; everything else still
// waits for the pool.
TEST_F(Direct, QuickReadsAreAnsweredWhereTheyArrive) {
  // make_route gives the daemon's own route, whose quick-read path the bare service used elsewhere
  // in these tests does not have.
  make_route();
  const std::string id = open_session();
  const daemon::Headers in{{"Mcp-Session-Id", id}};
  auto put = send("POST", call(2, "lorimet_put", R"({"key":"k","value":"v"})"), in);
  EXPECT_FALSE(put->has_value()) << "a write waits for the pool";
  run_jobs();

  struct Case {
    std::string body;
    bool at_once;
  };
  // A get is answered inline whether the key exists, is absent or is missing. A list, a search,
  // array-shaped params or a prompt that happens to share the tool's name all go to the pool.
  const Case cases[] = {
      {call(3, "lorimet_get", R"({"key":"k"})"), true},
      {call(4, "lorimet_get", R"({"key":"absent"})"), true},
      {call(5, "lorimet_get", "{}"), true},  // refused quickly: no key
      {call(6, "lorimet_list", "{}"), false},
      {call(7, "lorimet_search", R"({"query":"v"})"), false},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":["lorimet_get"]})", false},
      {R"({"jsonrpc":"2.0","id":9,"method":"prompts/get","params":{"name":"lorimet_get"}})", false},
  };
  for (const auto& c : cases) {
    auto got = send("POST", c.body, in);
    EXPECT_EQ(got->has_value(), c.at_once) << c.body;
    // Zero jobs run means the answer was given inline. One job means it waited for the pool.
    EXPECT_EQ(run_jobs(), c.at_once ? 0u : 1u) << c.body;
    ASSERT_TRUE(got->has_value()) << c.body;
    EXPECT_EQ((*got)->status, 200u) << c.body;
  }
  // No pool pass: the inline read sees the value the pool-run put stored earlier.
  auto get = send("POST", call(10, "lorimet_get", R"({"key":"k"})"), in);
  ASSERT_TRUE(get->has_value());
  EXPECT_EQ(first_data((*get)->body)["result"]["structuredContent"]["value"], "v");
}

// Two places and an hour of keep-alive, so only eviction, never expiry, can end a session here.
TEST_F(Direct, AFullTableEndsTheSessionIdleLongest) {
  daemon::McpOptions options;
  options.max_sessions = 2;
  options.keep_alive = 1h;
  make(options);
  const auto a = open_session();
  const auto b = open_session();
  // Discards the two "connected" events, so that `seen` holds only what opening c causes.
  kinds();
  // b was used longest ago (a is pinged after it): it goes when c opens.
  std::this_thread::sleep_for(5ms);  // two uses in one millisecond would tie
  // The ping on a makes b the least recently used session.
  EXPECT_EQ(answered("POST", R"({"jsonrpc":"2.0","id":6,"method":"ping"})", {{"Mcp-Session-Id", a}}).status, 200u);
  // Opening c on a full table ends b. The count stays at 2, and one connect and one disconnect are
  // emitted in no fixed order, hence the sort.
  const auto c = open_session();
  EXPECT_EQ(service_->sessions(), 2u);
  auto seen = kinds();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"connected", "disconnected"}));
  const auto gone = answered("POST", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", {{"Mcp-Session-Id", b}});
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "Not Found: Session not found");
  for (const auto& live : {a, c})
    EXPECT_EQ(answered("POST", R"({"jsonrpc":"2.0","id":8,"method":"ping"})", {{"Mcp-Session-Id", live}}).status, 200u);
}

// A 50 ms keep-alive with an hourly reaper: any removal seen here comes from the request itself
// and not from the reaper.
TEST_F(Direct, AnExpiredSessionIsGoneBeforeTheReaperRuns) {
  daemon::McpOptions options;
  options.keep_alive = 50ms;
  options.reap_every = 1h;
  make(options);
  const auto id = open_session();
  kinds();
  std::this_thread::sleep_for(60ms);  // the keep-alive running out is what is tested
  // The expired session still counts until something looks it up.
  EXPECT_EQ(service_->sessions(), 1u) << "the reaper has not run";
  // The lookup finds the session past its keep-alive, removes it and answers 404. The count then
  // drops to zero with a single "disconnected".
  EXPECT_EQ(answered("POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {{"Mcp-Session-Id", id}}).status, 404u);
  EXPECT_EQ(service_->sessions(), 0u);
  EXPECT_EQ(kinds(), std::vector<std::string>{"disconnected"});
}

// Pulls the stream once; `woken` counts the waker's calls.
struct Pulled {
  // `woken` is shared with the waker lambda, so the counter lives as long as the stream holds the
  // waker.
  std::shared_ptr<daemon::BodyStream> stream;
  std::shared_ptr<std::atomic<int>> woken = std::make_shared<std::atomic<int>>(0);
  explicit Pulled(std::shared_ptr<daemon::BodyStream> s) : stream(std::move(s)) {
    stream->set_waker([w = woken] { ++*w; });
  }
  // `out`, when given, gets a copy of the piece. Callers that only need the pull state pass
  // nothing.
  daemon::BodyStream::Pull pull(std::string* out = nullptr) {
    std::string piece;
    auto p = stream->pull(piece);
    if (out) *out = piece;
    return p;
  }
};

// Each session has at most one GET stream. It ends when the session is deleted or the stop signal
// fires, and either one calls the waker.
TEST_F(Direct, OneStreamPerSessionEndingWithTheSessionOrTheStop) {
  make({});
  const auto id = open_session();
  kinds();
  auto get = answered("GET", "", {{"Mcp-Session-Id", id}});
  ASSERT_EQ(get.status, 200u);
  EXPECT_EQ(get.header("content-type"), "text/event-stream");
  ASSERT_TRUE(get.stream);
  Pulled stream(get.stream);
  std::string piece;
  // The first pull yields a keep-alive comment. Nothing else is queued, so the second pull asks
  // the caller to wait for the waker.
  EXPECT_EQ(stream.pull(&piece), daemon::BodyStream::Pull::piece);
  EXPECT_EQ(piece, ": keep-alive\n\n") << "only comments travel on it";
  EXPECT_EQ(stream.pull(), daemon::BodyStream::Pull::wait);

  // A second GET while the first stream is open is refused 409.
  EXPECT_EQ(answered("GET", "", {{"Mcp-Session-Id", id}}).status, 409u);
  // DELETE ends the session, wakes the stream and ends it, and emits one disconnect. A second
  // DELETE finds no session and gets 404.
  auto deleted = answered("DELETE", "", {{"Mcp-Session-Id", id}});
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_GE(stream.woken->load(), 1);
  EXPECT_EQ(stream.pull(), daemon::BodyStream::Pull::end);
  EXPECT_EQ(kinds(), std::vector<std::string>{"disconnected"}) << "exactly one, at DELETE";
  EXPECT_EQ(answered("DELETE", "", {{"Mcp-Session-Id", id}}).status, 404u);

  // A stream whose connection went away frees the place for the next one.
  const auto other = open_session();
  {
    // The response, and with it the stream, is dropped at the end of this scope. That frees the
    // session's single stream place, so the next GET gets 200.
    auto first = answered("GET", "", {{"Mcp-Session-Id", other}});
    ASSERT_TRUE(first.stream);
  }
  auto again = answered("GET", "", {{"Mcp-Session-Id", other}});
  ASSERT_EQ(again.status, 200u);
  Pulled open(again.stream);
  EXPECT_EQ(open.pull(), daemon::BodyStream::Pull::piece);
  // Firing the shared stop signal wakes the open stream and ends it, with no DELETE.
  stop_.fire();
  EXPECT_GE(open.woken->load(), 1);
  EXPECT_EQ(open.pull(), daemon::BodyStream::Pull::end);
}

// Destroying the service emits one "disconnected" for each session still open.
TEST_F(Direct, TheServiceEndingEndsEverySession) {
  make({});
  open_session();
  open_session();
  kinds();
  service_.reset();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"disconnected", "disconnected"}));
}

// ---------------------------------------------------------------------------------------------
// A daemon with the production routes, in this process (so the sanitizers see both sides).

class Daemon {
 public:
  // Opens the store without fsync and runs the daemon on its own thread. The constructor then
  // polls the lock file for the published port and token. If the store fails to open, no thread
  // starts and port stays 0.
  explicit Daemon(const fs::path& dir, std::uint64_t session_timeout = 1800) : dir_(dir) {
    persist::Options options;
    options.fsync = persist::wal::FsyncPolicy::Never;
    auto opened = persist::Store::open(dir, options);
    EXPECT_TRUE(opened.has_value());
    if (!opened) return;
    // Captures `this` only to set stopped_, which becomes true when daemon::run returns a value.
    thread_ = std::thread([db = opened->db, store = opened->store, session_timeout, this]() mutable {
      daemon::Settings settings;
      settings.routes = daemon::standard_routes;
      stopped_ = daemon::run(std::move(db), std::move(store), 0, session_timeout, 0, settings).has_value();
    });
    // Polls every 5 ms for up to 20 s and returns once the endpoint has both a port and a token.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto e = persist::lock::read_endpoint(dir); e && e->port && e->token) {
        port = *e->port;
        token = *e->token;
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the daemon did not publish its port";
  }
  ~Daemon() { stop(); }

  // Asks the daemon to shut down over HTTP with its token, reads the reply, then joins. With no
  // joinable thread it does nothing, so the destructor after an explicit stop is harmless.
  void stop() {
    if (!thread_.joinable()) return;
    lorimet_test::RawHttp c(port);
    c.send(lorimet_test::RawHttp::request("POST", "/shutdown", port, token));
    c.answer();
    thread_.join();
    EXPECT_TRUE(stopped_);
  }

  // A readable endpoint in the lock file counts as still running.
  // PathsNoRuleNamesReachTheMcpService uses this to show that /shutdown/ did not stop it.
  bool running() const { return persist::lock::read_endpoint(dir_).has_value(); }

  // One request on a fresh connection.
  std::optional<lorimet_test::Answer> ask(std::string_view method, std::string_view target,
                                          std::string_view headers, std::string_view body = {}) {
    // A fresh connection for each request, closed when `c` goes out of scope. A failed send gives
    // nullopt.
    lorimet_test::RawHttp c(port);
    if (!c.send(lorimet_test::RawHttp::request(method, target, port, token, body, headers))) return std::nullopt;
    return c.answer();
  }

  // Returns "" when the initialize was not answered, so the caller's next requests fail instead of
  // crashing.
  std::string open_session() {
    auto a = ask("POST", "/mcp", kPostHeaders, initialize());
    EXPECT_TRUE(a && a->status == 200);
    return a ? a->header("mcp-session-id").value_or("") : "";
  }

  std::uint16_t port = 0;
  std::string token;

 private:
  fs::path dir_;
  std::thread thread_;
  bool stopped_ = false;
};

// `answer` empty means the body is not compared. `headers` are spliced into the request as
// written, each ending in CRLF.
struct Row {
  std::string_view name;
  std::string_view method;
  std::string headers;  // besides Host, Authorization and Content-Length
  std::string body;
  bool in_session;
  unsigned status;
  std::string_view answer;  // the exact body, when not empty
};

TEST(McpOverHttp, TransportRules) {
  Daemon daemon(lorimet_test::fresh_test_dir("mcp-http"));
  const auto session = daemon.open_session();
  const std::string in = "Mcp-Session-Id: " + session + "\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  const std::string post(kPostHeaders);

  const std::vector<Row> rows = {
      {"initialized notification", "POST", post + in, std::string(kInitialized), true, 202, ""},
      {"content type not JSON", "POST", "Content-Type: text/plain\r\nAccept: application/json, text/event-stream\r\n",
       ping, true, 415, "Unsupported Media Type: Content-Type must be application/json"},
      {"no content type", "POST", "Accept: application/json, text/event-stream\r\n", ping, true, 415, ""},
      {"JSON with a charset", "POST",
       "Content-Type: Application/JSON; charset=utf-8\r\nAccept: application/json, text/event-stream\r\n", ping,
       true, 200, ""},
      {"accepts only JSON", "POST", "Content-Type: application/json\r\nAccept: application/json\r\n", ping, true,
       406, "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"no Accept", "POST", "Content-Type: application/json\r\n", ping, true, 406, ""},
      {"event stream refused by q=0", "POST",
       "Content-Type: application/json\r\nAccept: application/json, text/event-stream;q=0\r\n", ping, true, 406, ""},
      {"wildcard Accept", "POST", "Content-Type: application/json\r\nAccept: */*\r\n", ping, true, 200, ""},
      {"GET without the event stream", "GET", "Accept: application/json\r\n" + in, "", true, 406,
       "Not Acceptable: Client must accept text/event-stream"},
      {"GET without a session", "GET", "Accept: text/event-stream\r\n", "", false, 400,
       "Bad Request: Mcp-Session-Id header is required"},
      {"DELETE without a session", "DELETE", "", "", false, 400, ""},
      {"unknown protocol version", "POST", post + in + "MCP-Protocol-Version: 2099-01-01\r\n", ping, true, 400,
       "Bad Request: Unsupported MCP-Protocol-Version: 2099-01-01"},
      {"known protocol version", "POST", post + in + "MCP-Protocol-Version: 2025-03-26\r\n", ping, true, 200, ""},
      {"other method", "PUT", post + in, ping, true, 405, "Method Not Allowed: MCP takes GET, POST and DELETE"},
      {"body over 4 MiB", "POST", post + in, std::string((4u << 20) + 1, ' '), true, 413,
       "the request body is larger than 4194304 bytes\n"},
      {"unknown session", "POST", post + "Mcp-Session-Id: 0123456789abcdef0123456789abcdef\r\n", ping, true, 404,
       "Not Found: Session not found"},
      {"not JSON", "POST", post + in, "{nope", true, 400, ""},
  };
  // Every row runs on the same daemon and the same session. None of them ends the session, so rows
  // do not affect each other.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = daemon.ask(row.method, "/mcp", row.headers, row.body);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, static_cast<int>(row.status)) << a->body;
    if (!row.answer.empty()) { EXPECT_EQ(a->body, row.answer); }
    // A 202 acknowledges a notification and must have no body.
    if (row.status == 202) { EXPECT_TRUE(a->body.empty()); }
    if (row.status == 405) { EXPECT_EQ(a->header("allow"), "GET, POST, DELETE"); }
    // The parse error comes back as plain JSON. Prefixing "data: " lets first_data read it, and
    // -32700 is JSON-RPC's parse-error code.
    if (row.body == "{nope") {
      EXPECT_EQ(a->header("content-type"), "application/json");
      EXPECT_EQ(first_data("data: " + a->body)["error"]["code"], -32700);
    }
  }
}

// Inside a session, answers come as event streams. Outside one, answers are plain JSON, and GET
// streams end with the session.
TEST(McpOverHttp, SessionsOnTheWire) {
  Daemon daemon(lorimet_test::fresh_test_dir("mcp-http"));
  auto init = daemon.ask("POST", "/mcp", kPostHeaders, initialize());
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->status, 200);
  EXPECT_EQ(init->header("content-type"), "text/event-stream");
  const auto id = init->header("mcp-session-id");
  EXPECT_TRUE(hex32(id)) << id.value_or("none");
  const auto result = first_data(init->body)["result"];
  EXPECT_EQ(result["serverInfo"]["name"], "lorimet");
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  // A second initialize on the same daemon gets an id of its own, different from the first.
  EXPECT_NE(daemon.open_session(), *id) << "every initialize opens its own session";

  const std::string in = fmt::format("{}Mcp-Session-Id: {}\r\n", kPostHeaders, *id);
  auto put = daemon.ask("POST", "/mcp", in, call(2, "lorimet_put", R"({"key":"k","value":"v"})"));
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->header("content-type"), "text/event-stream");
  EXPECT_EQ(first_data(put->body)["result"]["structuredContent"]["stored"], true);

  // Outside a session: a plain JSON body from a fresh server object.
  auto get = daemon.ask("POST", "/mcp", kPostHeaders, call(3, "lorimet_get", R"({"key":"k"})"));
  // Without a session header, the request is answered as plain JSON with no session id. It still
  // reads the value the session stored, because the store is shared.
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->header("content-type"), "application/json");
  EXPECT_FALSE(get->header("mcp-session-id"));
  auto read = support::json_read::parse(get->body);
  ASSERT_TRUE(read.has_value()) << get->body;
  EXPECT_EQ((*read)["result"]["structuredContent"]["value"], "v");

  // A GET stream on a keep-alive connection ends (last chunk) when the session is deleted.
  lorimet_test::RawHttp stream(daemon.port);
  // The stream gets its own connection, so the 409 and DELETE below travel on others while it
  // stays open.
  stream.send(lorimet_test::RawHttp::request("GET", "/mcp", daemon.port, daemon.token, {},
                                             fmt::format("Accept: text/event-stream\r\nMcp-Session-Id: {}\r\n", *id)));
  auto head = stream.answer();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // Chunks are read one at a time. The first is the keep-alive comment, and after DELETE the next
  // is the empty last chunk.
  EXPECT_EQ(stream.next_chunk(), ": keep-alive\n\n");
  EXPECT_EQ(daemon.ask("GET", "/mcp", fmt::format("Accept: text/event-stream\r\nMcp-Session-Id: {}\r\n", *id))->status,
            409);
  EXPECT_EQ(daemon.ask("DELETE", "/mcp", fmt::format("Mcp-Session-Id: {}\r\n", *id))->status, 200);
  EXPECT_EQ(stream.next_chunk(), "");
  // Reuses the POST headers and the id of the deleted session, which is now unknown.
  auto after = daemon.ask("POST", "/mcp", in, R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  EXPECT_EQ(after->status, 404);
  EXPECT_EQ(after->body, "Not Found: Session not found");
}

// The paths other than the ones the routes claim reach the MCP service. Each POSTed initialize
// opens a session, and any other method gets the MCP 405.
TEST(McpOverHttp, PathsNoRuleNamesReachTheMcpService) {
  Daemon daemon(lorimet_test::fresh_test_dir("mcp-http"));
  for (std::string_view path : {"/", "/mcp/", "/anything/else?x=1", "/shutdown/", "/CLI", "/events/"}) {
    SCOPED_TRACE(path);
    auto a = daemon.ask("POST", path, kPostHeaders, initialize());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_TRUE(hex32(a->header("mcp-session-id")));
    auto refused = daemon.ask("PATCH", path, "");
    EXPECT_EQ(refused->status, 405);
    EXPECT_EQ(refused->body, "Method Not Allowed: MCP takes GET, POST and DELETE");
  }
  // Checked after the loop: posting to "/shutdown/" must not have stopped the daemon.
  EXPECT_TRUE(daemon.running()) << "/shutdown/ is not /shutdown";
}

// A session timeout of 0 keeps a session for one second from its last use.
TEST(McpOverHttp, SessionTimeoutZeroKeepsASessionForOneSecond) {
  Daemon daemon(lorimet_test::fresh_test_dir("mcp-http"), 0);
  const auto id = daemon.open_session();
  const auto opened = std::chrono::steady_clock::now();
  const std::string in = fmt::format("{}Mcp-Session-Id: {}\r\n", kPostHeaders, id);
  // Every probe here is itself a request, which would keep the session alive: wait first.
  std::this_thread::sleep_for(500ms);
  // The ping at 500 ms succeeds and is itself a use, which restarts the session's second.
  EXPECT_EQ(daemon.ask("POST", "/mcp", in, R"({"jsonrpc":"2.0","id":2,"method":"ping"})")->status, 200)
      << "still there before its second is up";
  const auto touched = std::chrono::steady_clock::now();
  int status = 200;
  // Each probe waits 1.1 s, longer than the second, so the first one normally sees 404. The 60 s
  // bound only ends a hang.
  while (status == 200 && std::chrono::steady_clock::now() - opened < 60s) {  // a hang only
    std::this_thread::sleep_for(1100ms);
    status = daemon.ask("POST", "/mcp", in, R"({"jsonrpc":"2.0","id":3,"method":"ping"})")->status;
  }
  EXPECT_EQ(status, 404);
  // Expiry is measured from the last successful use, not from opening.
  EXPECT_GE(std::chrono::steady_clock::now() - touched, 1s);
}

// Many clients at once, each in its own session on its own keep-alive connection.
TEST(McpOverHttp, SixteenClientsTwoHundredToolCallsEach) {
  // 16 clients of 200 calls each must all succeed: 3200 good answers.
  Daemon daemon(lorimet_test::fresh_test_dir("mcp-http"));
  constexpr int kClients = 16, kCalls = 200;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value so each thread keeps its own client number. The rest is shared by
    // reference and outlives the threads through the join below.
    clients.emplace_back([&, c] {
      lorimet_test::RawHttp conn(daemon.port);
      // Every request of a client goes over one keep-alive connection, with a 60 s wait for each
      // answer.
      auto send = [&](std::string_view headers, const std::string& body) {
        conn.send(lorimet_test::RawHttp::request("POST", "/mcp", daemon.port, daemon.token, body, headers));
        return conn.answer(60s);
      };
      auto init = send(kPostHeaders, initialize());
      // Any failure makes the thread return early, which leaves `good` short and fails the final
      // check.
      if (!init || init->status != 200) return;
      const std::string in = fmt::format("{}Mcp-Session-Id: {}\r\n", kPostHeaders, *init->header("mcp-session-id"));
      // The notification's 202 is read only to keep request and answer in step on the connection.
      send(in, std::string(kInitialized));
      for (int i = 0; i < kCalls; ++i) {
        // Calls pair up through i / 2. With c = 3, call 0 puts "c3-0" = "0" and call 1 gets "c3-0"
        // and expects "0".
        const auto key = fmt::format("c{}-{}", c, i / 2);
        auto a = i % 2 == 0 ? send(in, call(i, "lorimet_put", fmt::format(R"({{"key":"{}","value":"{}"}})", key, i)))
                            : send(in, call(i, "lorimet_get", fmt::format(R"({{"key":"{}"}})", key)));
        if (!a || a->status != 200) return;
        auto answer = first_data(a->body);
        if (answer["id"] != i || answer["result"]["isError"] != false) return;
        // Each odd call must read back the value its even partner wrote, which is i - 1 as a
        // string.
        if (i % 2 == 1 && answer["result"]["structuredContent"]["value"] != std::to_string(i - 1)) return;
        ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kCalls);
}

}  // namespace
