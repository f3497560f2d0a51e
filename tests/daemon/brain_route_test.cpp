// The Brain's data routes with an injected handler: name before method, the query as read, the
// handler's answers and failures, and the page headers on every answer.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/daemon/brain_route.hpp"
#include "tests/daemon/route_services.hpp"

using namespace lorimet;
using namespace lorimet::daemon;
using support::json::Value;

namespace {

void expect_page_headers(const Response& a, const std::string& what) {
  EXPECT_EQ(a.header("content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
            "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
      << what;
  EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(a.header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(a.header("cache-control"), "no-store") << what;
}

struct FakeBrain {
  std::vector<std::string> routes;
  std::vector<std::map<std::string, std::string, std::less<>>> queries;
  std::uint16_t port = 0;
  std::function<std::expected<brain::Answer, brain::Error>()> reply = [] {
    return brain::Answer{Value{{"ok", true}}};
  };

  BrainHandler as_handler() {
    return [this](std::string_view route, const brain::Context& context, const brain::Query& query) {
      routes.emplace_back(route);
      queries.push_back(query.all());
      port = context.port;
      return reply();
    };
  }
};

Response ask(FakeBrain& handler, std::string method, std::string target, bool pool = true) {
  const auto services = lorimet_test::route_services(pool);
  return lorimet_test::answer_of(
      [&](Request&& req, Respond respond) {
        serve_brain(services, handler.as_handler(), std::move(req), std::move(respond));
      },
      Request{std::move(method), std::move(target), {}, ""});
}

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
  EXPECT_EQ(h.routes, (std::vector<std::string>{"summary", "export"}));
  ASSERT_EQ(h.queries.size(), 2u);
  EXPECT_EQ(h.queries[0], (std::map<std::string, std::string, std::less<>>{{"x", "1"}}));
  EXPECT_TRUE(h.queries[1].empty());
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
    if (c.name == "html") {
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(a.header("content-disposition"), "attachment");
    } else {
      EXPECT_EQ(a.header("content-type"), "application/json") << c.name;
    }
  }
  FakeBrain idle;
  const auto a = ask(idle, "GET", "/brain/summary", false);
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"error":"the route did not finish: the daemon is stopping"})");
  expect_page_headers(a, "pool closed");
  EXPECT_TRUE(idle.routes.empty());
}

TEST(BrainRoute, TheDaemonsHandlerIsNotBuiltYet) {
  const auto services = lorimet_test::route_services();
  const auto a = lorimet_test::answer_of(
      [&](Request&& req, Respond respond) {
        serve_brain(services, brain::handle, std::move(req), std::move(respond));
      },
      Request{"GET", "/brain/summary", {}, ""});
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, R"({"error":"the Brain is not built yet"})");
  expect_page_headers(a, "stub");
  EXPECT_FALSE(brain_static_asset("/brain", "GET"));
  EXPECT_FALSE(brain_static_asset("/brain/app.js", "GET"));
}

}  // namespace
