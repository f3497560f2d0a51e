// The Brain's data routes with an injected handler: name before method, the query as read, the
// handler's answers and failures, and the page headers on every answer; the Brain's share of the
// blocking pool; its documents as the guard answers them.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <stdexcept>

#include "app/daemon/brain_route.hpp"
#include "app/daemon/guard.hpp"
#include "app/daemon/pool.hpp"
#include "app/daemon/pool_share.hpp"
#include "app/daemon/routes.hpp"
#include "tests/common/pin_policy.hpp"
#include "tests/daemon/route_services.hpp"

using namespace lorimet;
using namespace lorimet::daemon;
using support::json::Value;

namespace brain_route_test {
namespace {

// Registered as a global environment before main runs, built with a policy path under
// /nonexistent; the pointer is never read.
const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(
    new guards_test::PinPolicy("/nonexistent/lorimet-brain-route-test/policy.toml"));

// Every Brain data answer, including 404, 405, 503 and failures, must carry these four headers;
// `what` labels which request failed.
void expect_page_headers(const Response& a, const std::string& what) {
  EXPECT_EQ(a.header("content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
            "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
      << what;
  EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(a.header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(a.header("cache-control"), "no-store") << what;
}

// Stands in for the Brain handler: it records each route name, the query as a map, and the port
// from the context, then answers through `reply`, which defaults to {"ok":true}.
struct FakeBrain {
  std::vector<std::string> routes;
  std::vector<std::map<std::string, std::string, std::less<>>> queries;
  std::uint16_t port = 0;
  std::function<std::expected<brain::Answer, brain::Error>()> reply = [] {
    return brain::Answer{Value{{"ok", true}}};
  };

  // The handler captures `this`, so the FakeBrain must outlive the route that holds it.
  BrainHandler as_handler() {
    return [this](const brain::Context& context, std::string_view route, const brain::Query& query) {
      routes.emplace_back(route);
      queries.push_back(query.all());
      port = context.port;
      return reply();
    };
  }
};

// Fresh services for each request; `pool` false gives a pool that takes no jobs.
Response ask(FakeBrain& handler, std::string method, std::string target, bool pool = true) {
  const auto services = lorimet_test::route_services(pool);
  return lorimet_test::answer_of(brain_route(services, handler.as_handler()),
                                 Request{std::move(method), std::move(target), {}, "", std::nullopt});
}

// The name is checked before the method: POST to an unknown name gets 404, and 405 comes only for
// a known name. A trailing slash, a deeper path, an empty name and a change of case are all
// unknown.
TEST(BrainRoute, NameThenMethodThenTheHandler) {
  FakeBrain h;
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET", "/brain/summary?x=1", 200, R"({"ok":true})"},
      {"GET", "/brain/export", 200, R"({"ok":true})"},
      {"GET", "/brain/summary/", 404, "no such route\n"},
      {"GET", "/brain/summary/deeper", 404, "no such route\n"},
      {"GET", "/brain/", 404, "no such route\n"},
      {"GET", "/brain/Summary", 404, "no such route\n"},
      {"POST", "/brain/nothing", 404, "no such route\n"},
      {"POST", "/brain/summary", 405, "the Brain only answers GET: nothing here changes memory\n"},
      {"HEAD", "/brain/graph", 405, "the Brain only answers GET: nothing here changes memory\n"},
  };
  for (const auto& c : cases) {
    const auto a = ask(h, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    expect_page_headers(a, c.method + " " + c.target);
  }
  // Only the two GETs on known names reach the handler, which gets the name without "/brain/" and
  // without the query.
  EXPECT_EQ(h.routes, (std::vector<std::string>{"summary", "export"}));
  ASSERT_EQ(h.queries.size(), 2u);
  // "?x=1" is read as {"x":"1"}; no query gives an empty map.
  EXPECT_EQ(h.queries[0], (std::map<std::string, std::string, std::less<>>{{"x", "1"}}));
  EXPECT_TRUE(h.queries[1].empty());
  // The context's port is the one route_services sets, the same 4321 the guard test puts in its
  // Host header.
  EXPECT_EQ(h.port, 4321);
}

TEST(BrainRoute, TheHandlersAnswers) {
  struct Case {
    std::string name;
    std::function<std::expected<brain::Answer, brain::Error>()> reply;
    unsigned status;
    std::string body;
  } cases[] = {
      {"html", [] { return brain::Answer{brain::Html{"<p>hi</p>"}}; }, 200, "<p>hi</p>"},
      {"refusal", [] { return std::unexpected(brain::Error{422, "no entry `k`"}); }, 422,
       R"({"error":"no entry `k`"})"},
      {"status 99", [] { return std::unexpected(brain::Error{99, "odd"}); }, 500, R"({"error":"odd"})"},
      {"status 1000", [] { return std::unexpected(brain::Error{1000, "odd"}); }, 500, R"({"error":"odd"})"},
      {"throws", []() -> std::expected<brain::Answer, brain::Error> { throw std::runtime_error("boom"); },
       500, R"({"error":"the route did not finish: boom"})"},
  };
  for (const auto& c : cases) {
    FakeBrain h;
    h.reply = c.reply;
    const auto a = ask(h, "GET", "/brain/entry?key=a");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    expect_page_headers(a, c.name);
    // An Html answer goes out as text/html with an attachment disposition; every other answer,
    // failures included, is JSON.
    if (c.name == "html") {
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(a.header("content-disposition"), "attachment");
    } else {
      EXPECT_EQ(a.header("content-type"), "application/json") << c.name;
    }
  }
  // With a pool that takes no jobs the answer is 503 with the not-run header and the page headers,
  // and the handler never runs.
  FakeBrain idle;
  const auto a = ask(idle, "GET", "/brain/summary", false);
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, kNotRunText);
  EXPECT_EQ(a.header(kNotRun), "stopping");
  expect_page_headers(a, "pool closed");
  EXPECT_TRUE(idle.routes.empty());
}

// The share is the smaller of half the pool and a quarter of the cores, rounded down, but at least
// one. For example, pool 64 and 16 cores: 32 against 4 gives 4; pool 4 and 64 cores: 2 against 16
// gives 2; pool 64 and 7 cores: 1.
TEST(BrainRoute, TheShareIsHalfThePoolAndAQuarterOfTheCoresAtMost) {
  struct Case {
    std::size_t pool, cores, share;
  };
  const Case cases[] = {
      // The daemon's pool of 64 on machines of every size: the cores decide.
      {64, 1, 1}, {64, 2, 1}, {64, 6, 1}, {64, 7, 1}, {64, 8, 2}, {64, 16, 4}, {64, 128, 32}, {64, 256, 32},
      // A small pool on many cores: half the pool decides.
      {4, 64, 2}, {3, 64, 1}, {2, 64, 1}, {1, 64, 1},
      // Never none, whatever is known.
      {0, 0, 1}, {0, 64, 1}, {64, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PoolShare::for_busy_jobs(c.pool, c.cores), c.share) << "pool " << c.pool << ", cores " << c.cores;
}

TEST(BrainRoute, JobsTakeNoMoreThanTheirShare) {
  // A real four-thread pool: the Brain's jobs run at most `share` at a time, and a job of
  // another kind still finds a thread while the rest of them wait.
  struct Case {
    std::size_t cores;
    int share;
  };
  // With four threads, 8 cores give min(2, 2) = 2 and 4 cores give min(2, 1) = 1.
  for (const auto c : {Case{8, 2}, Case{4, 1}}) {
    SCOPED_TRACE(testing::Message() << "4 threads, " << c.cores << " cores");
    Pool pool(4);
    auto services = lorimet_test::route_services();
    // The route's blocking jobs go to the real four-thread pool, and blocking_threads and
    // usable_cores are the inputs the share is worked out from.
    services.blocking = [&pool](std::function<void()> job) { return pool.post(std::move(job)); };
    services.blocking_threads = 4;
    services.usable_cores = c.cores;

    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0, answered = 0;
    bool release = false, other = false;
    // Each handler counts itself as running, records the peak in `most`, and blocks until
    // `release`, so the jobs that get in stay in.
    auto route = brain_route(services, [&](const brain::Context&, std::string_view, const brain::Query&) {
      std::unique_lock lk(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      --running;
      return std::expected<brain::Answer, brain::Error>(brain::Answer{Value{{"ok", true}}});
    });
    // Twenty-four requests, far more than the share or the pool's four threads.
    constexpr int kRequests = 24;
    std::vector<unsigned> statuses;
    // Whatever way the case ends, the held jobs are let go and the pool's threads are gone
    // before the lock and condition they use are.
    struct Finish {
      // An ASSERT failure returns early from the loop body; the destructor still releases the held
      // jobs and closes the pool.
      std::function<void()> run;
      ~Finish() { run(); }
    } finish{[&] {
      {
        std::lock_guard lk(mu);
        release = true;
      }
      cv.notify_all();
      pool.close();
    }};
    for (int i = 0; i < kRequests; ++i)
      route(Request{"GET", "/brain/graph", {}, "", std::nullopt}, Respond([&](Response r) {
              std::lock_guard lk(mu);
              statuses.push_back(r.status);
              ++answered;
              cv.notify_all();
            }));
    constexpr auto kPatience = std::chrono::seconds(30);
    {
      std::unique_lock lk(mu);
      // Wait until exactly `share` handlers are running before testing what else can run.
      ASSERT_TRUE(cv.wait_for(lk, kPatience, [&] { return running == c.share; }));
    }
    // A job of another kind is not stuck behind the waiting Brain jobs. It sets its flag under
    // the lock, so the wake-up cannot fall between the waiter's look at the flag and its sleep.
    ASSERT_TRUE(pool.post([&] {
      std::lock_guard lk(mu);
      other = true;
      cv.notify_all();
    }));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, kPatience, [&] { return other; }));
      // Running is still `share` after the other job ran, so a thread left free did not let
      // another Brain job in.
      EXPECT_EQ(running, c.share);
      release = true;
      cv.notify_all();
      // After the release every one of the 24 requests is answered, the waiting ones as the
      // running ones finish.
      ASSERT_TRUE(cv.wait_for(lk, kPatience, [&] { return answered == kRequests; }));
    }
    // The peak never went past the share.
    EXPECT_EQ(most, c.share);
    EXPECT_EQ(statuses, std::vector<unsigned>(kRequests, 200u));
  }
}

TEST(BrainRoute, HandlersRunNicerThanTheDaemonUnderTheIdlePolicy) {
  // The handler's thread is not the pool's (here, the caller's): its niceness is the caller's
  // plus ten, at most 19, its policy the idle one, and the caller's own are untouched.
  auto services = lorimet_test::route_services();
  struct Scheduling {
    int niceness = 0;
    int policy = -1;
    bool operator==(const Scheduling&) const = default;
  };
  // Reads the calling thread's niceness by its thread id, and its scheduling policy. errno is
  // cleared first because getpriority can return -1 as a real niceness, so only errno shows a
  // failure.
  const auto scheduling = [] {
    Scheduling s;
    errno = 0;
    s.niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    EXPECT_EQ(errno, 0);
    sched_param param{};
    EXPECT_EQ(::pthread_getschedparam(::pthread_self(), &s.policy, &param), 0);
    return s;
  };
  const Scheduling mine = scheduling();
  // If the caller already ran under SCHED_IDLE, the check on the handler's policy would prove
  // nothing.
  ASSERT_NE(mine.policy, SCHED_IDLE);
  Scheduling theirs = mine;
  auto route = brain_route(services, [&](const brain::Context&, std::string_view, const brain::Query&) {
    theirs = scheduling();
    return std::expected<brain::Answer, brain::Error>(brain::Answer{Value{{"ok", true}}});
  });
  const auto a = lorimet_test::answer_of(route, Request{"GET", "/brain/graph", {}, "", std::nullopt});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"ok":true})");
  // For example, a caller at niceness 0 gives the handler 10, and a caller at 15 gives 19, not 25.
  EXPECT_EQ(theirs.niceness, std::min(mine.niceness + 10, 19));
  EXPECT_EQ(theirs.policy, SCHED_IDLE);
  // After the answer the caller's thread has its own niceness and policy back.
  EXPECT_EQ(scheduling(), mine);
}

TEST(BrainRoute, WaitingJobsAreAnsweredWhenThePoolCloses) {
  Pool pool(2);  // a share of one
  auto services = lorimet_test::route_services();
  services.blocking = [&pool](std::function<void()> job) { return pool.post(std::move(job)); };
  services.blocking_threads = 2;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  std::vector<std::string> bodies;
  auto route = brain_route(services, [&](const brain::Context&, std::string_view, const brain::Query&) {
    std::unique_lock lk(mu);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return std::expected<brain::Answer, brain::Error>(brain::Answer{Value{{"ok", true}}});
  });
  // With a share of one, the first job runs and blocks while the other 49 wait for their turn.
  for (int i = 0; i < 50; ++i)
    route(Request{"GET", "/brain/summary", {}, "", std::nullopt}, Respond([&](Response r) {
            std::lock_guard lk(mu);
            bodies.push_back(r.body);
          }));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return started; }));
  }
  // close() waits for the running job, and that job is released only from this thread, so the
  // close runs on a thread of its own.
  std::thread closing([&] { pool.close(); });
  // close() waits for the running job; once the pool refuses new jobs, let it finish.
  while (pool.post([] {})) std::this_thread::yield();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  closing.join();
  // Every request is answered: the one that ran with {"ok":true}, and the 49 that were waiting
  // with the not-run text.
  ASSERT_EQ(bodies.size(), 50u);
  EXPECT_EQ(bodies.front(), R"({"ok":true})");
  // The others never ran: refused so, for their clients to ask the next daemon.
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), std::string(kNotRunText)), 49);
}

TEST(BrainRoute, DocumentsThroughTheGuard) {
  // Two different 64-character strings, the second of which is presented as the bearer for the
  // data route.
  const std::string token(64, 'd'), read(64, 'r');
  const auto services = lorimet_test::route_services();
  Guard guard{token, read, services.port, std::make_shared<Clock>(), StopSignal(), services.events,
              std::make_shared<Routes>(standard_routes(services)), StopSignal()};
  // Each request carries a loopback Host with the test port, and an Authorization header only when
  // a token is given.
  auto call = [&](std::string method, std::string target, std::string presented = {}) {
    Headers h{{"Host", "127.0.0.1:4321"}};
    if (!presented.empty()) h.emplace_back("Authorization", "Bearer " + presented);
    std::optional<Response> got;
    guard.call(Request{std::move(method), std::move(target), std::move(h), "", std::nullopt},
               Respond([&](Response r) { got = std::move(r); }));
    // A default Response if the guard never responded, so the checks fail instead of reading an
    // empty optional.
    return got.value_or(Response{});
  };
  auto names = [](const Response& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.first);
    return out;
  };
  // The documents are served without any token; a query or fragment on the path does not change
  // the answer, which carries exactly these six headers in this order.
  for (auto target : {"/brain", "/brain?light", "/brain/app.css", "/brain/app.js?x=1#y"}) {
    const auto r = call("GET", target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(names(r), (std::vector<std::string>{"content-type", "etag", "content-security-policy",
                                                  "x-content-type-options", "referrer-policy", "cache-control"}))
        << target;
  }
  // Any method but GET on a document gets 405 with only a content-type, without the page headers.
  for (auto [method, target] : {std::pair{"HEAD", "/brain"}, {"POST", "/brain/app.js"}, {"PUT", "/brain/app.css"}}) {
    const auto r = call(method, target);
    EXPECT_EQ(r.status, 405u) << method << " " << target;
    EXPECT_EQ(r.body, "the Brain only answers GET\n");
    EXPECT_EQ(names(r), std::vector<std::string>{"content-type"});
  }
  // The data route, asked with the second token, answers JSON with the page headers.
  const auto data = call("GET", "/brain/graph", read);
  EXPECT_EQ(data.status, 200u);
  EXPECT_EQ(data.header("content-type"), "application/json");
  expect_page_headers(data, "graph");
}

}  // namespace

}  // namespace brain_route_test
