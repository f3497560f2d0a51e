// /autopilot with an injected engine: the method and policy refusals that come before the
// body, the body's refusals, and how the engine's reply, error or exception is answered.
// What depends on the machine policy runs in a child process with its own policy file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/daemon/autopilot_route.hpp"
#include "app/guard/policy.hpp"
#include "tests/common/guards_test_support.hpp"
#include "tests/common/pin_policy.hpp"
#include "tests/daemon/route_services.hpp"

using namespace lorimet;
using namespace lorimet::daemon;
using support::json::Value;

namespace {

// Registered as a global environment before main runs, built with a policy path under
// /nonexistent; the policy-off test gets a real policy file only through the child's environment.
// The pointer is never read, and keeping it lets the call run at namespace scope.
const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(
    new guards_test::PinPolicy("/nonexistent/lorimet-autopilot-route-test/policy.toml"));

// Stands in for the autopilot engine: it records every request that reaches it and answers through
// `reply`, which a test may swap for a failure or a throw.
struct Engine {
  std::vector<std::string> seen;  // the requests, as compact JSON
  // The default answer wraps the request under "echo", so a body of {"n":[1,2]} comes back as
  // {"echo":{"n":[1,2]}}, which is what the 200 cases compare.
  std::function<std::expected<Value, autopilot_engine::Failure>(const Value&)> reply =
      [](const Value& v) { return Value{{"echo", v}}; };

  // The returned engine captures `this`, so this Engine must outlive every call of it; `ask` uses
  // it only within one call.
  AutopilotEngine as_engine() {
    return [this](const Value& request) {
      // The request is recorded before `reply` runs, so `seen` also counts requests whose reply
      // fails or throws.
      seen.push_back(support::json::compact(request));
      return reply(request);
    };
  }
};

// Builds a request for /autopilot with no headers. `fault`, when set, goes in the request's last
// field with an empty body, which is how the tests hand the route the server's reason for not
// reading a body.
Response ask(const Services& services, Engine& engine, std::string method, std::string body,
             std::optional<std::string> fault = std::nullopt) {
  Request r{std::move(method), "/autopilot", {}, std::move(body), std::move(fault)};
  return lorimet_test::answer_of(
      [&](Request&& req, Respond respond) {
        run_autopilot(services, engine.as_engine(), std::move(req), std::move(respond));
      },
      std::move(r));
}

TEST(AutopilotRoute, RepliesAndRefusals) {
  const auto services = lorimet_test::route_services();
  Engine engine;
  // Method matching is case-sensitive ("post" gets 405), and an empty body or a repeated key is
  // refused with 400 before the engine is asked.
  struct Case {
    std::string method;
    std::string body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"POST", R"({"action":"settle","n":[1,2]})", 200, R"({"echo":{"action":"settle","n":[1,2]}})"},
      {"POST", "null", 200, R"({"echo":null})"},
      {"GET", R"({"action":"settle"})", 405, "autopilot takes POST\n"},
      {"post", "{}", 405, "autopilot takes POST\n"},
      {"PUT", "{}", 405, "autopilot takes POST\n"},
      {"POST", "", 400, R"({"error":"the request did not parse: EOF while parsing a value at line 1 column 0"})"},
      {"POST", "{\"a\":1,\"a\":2}", 400, R"({"error":"the request did not parse: duplicate field `a` at line 1 column 10"})"},
  };
  // One Engine serves every case, so `seen` builds up across them and is checked once after the
  // loop.
  for (const auto& c : cases) {
    const auto a = ask(services, engine, c.method, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.body;
  }
  EXPECT_EQ(engine.seen, (std::vector<std::string>{R"({"action":"settle","n":[1,2]})", "null"}))
      << "only the two valid POSTs reach the engine";

  // Not read: a body the server stopped reading, or one past the route's own limit (when the
  // server was given a larger one).
  const std::string unread =
      R"({"error":"the request could not be read: the request body is larger than 67108864 bytes"})";
  auto a = ask(services, engine, "POST", "", "the request body is larger than 67108864 bytes");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, unread);
  // "{}" padded with spaces to exactly kRouteBodyLimit bytes. One more byte is refused with the
  // same text as the server's own fault naming 67108864 bytes; exactly at the limit the trailing
  // spaces parse.
  std::string at_limit = "{}";
  at_limit.resize(kRouteBodyLimit, ' ');
  a = ask(services, engine, "POST", at_limit + " ");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, unread);
  // Neither over-limit request reached the engine: the count is still the two valid POSTs.
  EXPECT_EQ(engine.seen.size(), 2u);
  a = ask(services, engine, "POST", std::move(at_limit));
  EXPECT_EQ(a.body, R"({"echo":{}})");
}

TEST(AutopilotRoute, EngineErrorsKeepTheirCodeWhenHttpCanCarryIt) {
  const auto services = lorimet_test::route_services();
  // Codes from 100 to 999 pass through as the HTTP status; 99, 1000, 0 and 70000 do not fit that
  // range and become 400, with the engine's text kept either way.
  struct Case {
    unsigned code;
    unsigned status;
  } cases[] = {{409, 409}, {503, 503}, {100, 100}, {999, 999}, {99, 400}, {1000, 400}, {0, 400},
               {70000, 400}};
  for (const auto& c : cases) {
    // A fresh Engine for each case, since `reply` captures that case's code by reference.
    Engine engine;
    engine.reply = [&](const Value&) {
      return std::unexpected(autopilot_engine::Failure{c.code, "nothing to settle"});
    };
    const auto a = ask(services, engine, "POST", "{}");
    EXPECT_EQ(a.status, c.status) << c.code;
    EXPECT_EQ(a.body, R"({"error":"nothing to settle"})") << c.code;
    EXPECT_EQ(a.header("content-type"), "application/json");
  }
}

TEST(AutopilotRoute, UnfinishedJobsAnswer500AndUnrunOnes503) {
  Engine engine;
  engine.reply = [](const Value&) -> std::expected<Value, autopilot_engine::Failure> {
    throw std::runtime_error("the engine fell over");
  };
  auto a = ask(lorimet_test::route_services(), engine, "POST", "{}");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"error":"the request did not finish: the engine fell over"})");

  Engine idle;
  // Services built with `false` give a pool that takes no jobs: the route answers 503 with the
  // not-run header and the engine is never called.
  a = ask(lorimet_test::route_services(false), idle, "POST", "{}");
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, kNotRunText);
  EXPECT_EQ(a.header(kNotRun), "stopping");
  EXPECT_TRUE(idle.seen.empty());
}

TEST(AutopilotRoute, TheDaemonsEngineAnswers) {
  const auto services = lorimet_test::route_services();
  auto post = [&](std::string body) {
    return lorimet_test::answer_of(
        [&](Request&& req, Respond respond) {
          run_autopilot(services, daemon::autopilot_engine(services), std::move(req), std::move(respond));
        },
        Request{"POST", "/autopilot", {}, std::move(body), std::nullopt});
  };
  // The daemon's own engine refuses a body with no action with 400; a status of namespace "shop"
  // on a store with nothing in it answers with every list empty.
  auto a = post("{}");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, R"({"error":"the request names no action"})");
  a = post(R"({"action":"status","namespace":"shop"})");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"namespace":"shop","open":[],"kept_forks":[],"orphans":[],"journal":[]})");
}

// In a child whose machine policy switches autopilot off, or cannot be read.
TEST(AutopilotRoute, PolicyOffRefusesBeforeTheBody) {
  // Runs only as the child that PolicyOffInAChild starts with a policy file and
  // EXPECT_REFUSAL_START in its environment.
  GUARDS_CHILD_ONLY();
  ASSERT_FALSE(guard::policy::allows(guard::policy::Feature::Autopilot));
  const auto services = lorimet_test::route_services();
  Engine engine;
  // The method is checked before the policy: a GET still gets 405, not 403.
  const auto get = ask(services, engine, "GET", "{}");
  EXPECT_EQ(get.status, 405u);
  EXPECT_EQ(get.body, "autopilot takes POST\n");
  // The policy is checked before the body is parsed, so even "not json" gets 403 and not 400.
  for (const std::string body : {"{}", "not json"}) {
    const auto a = ask(services, engine, "POST", body);
    EXPECT_EQ(a.status, 403u);
    EXPECT_EQ(a.body, support::json::compact(Value{{"error", guard::policy::refusal(guard::policy::Feature::Autopilot)}}));
  }
  // A body the server did not read is also met with 403, so the policy comes before the read fault
  // as well.
  const auto big = ask(services, engine, "POST", "", "the request body is larger than 67108864 bytes");
  EXPECT_EQ(big.status, 403u);
  EXPECT_TRUE(engine.seen.empty());
  // Which refusal: the child's environment says.
  const char* expect = std::getenv("EXPECT_REFUSAL_START");
  ASSERT_NE(expect, nullptr);
  EXPECT_TRUE(guard::policy::refusal(guard::policy::Feature::Autopilot).starts_with(expect))
      << guard::policy::refusal(guard::policy::Feature::Autopilot);
}

// The parent runs the child once for each policy file and skips itself when it is the child, so
// the child does not start children of its own.
TEST(AutopilotRoute, PolicyOffInAChild) {
  if (guards_test::in_child()) GTEST_SKIP();
  guards_test::TempDir dir;
  // One file switches autopilot off and gets a refusal naming the machine policy; the other leaves
  // the value out, cannot be read, and gets a refusal that names the policy file.
  struct Case {
    std::string file;
    std::string refusal_start;
  } cases[] = {
      {"autopilot = false\n", "Autopilot is switched off by the machine policy at "},
      {"autopilot = \n", "the policy file "},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same file name in one TempDir before its child starts.
    const auto path = dir.write("policy.toml", c.file);
    guards_test::run_child("AutopilotRoute.PolicyOffRefusesBeforeTheBody",
                           {{"LORIMET_TEST_MACHINE_FILE", path.string()},
                            {"EXPECT_REFUSAL_START", c.refusal_start}});
  }
}

}  // namespace
