// /report called directly: which elements of a report count, what is recorded for whom, and
// the two refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/daemon/report_route.hpp"
#include "tests/common/published.hpp"

using namespace lorimet;
using namespace lorimet::daemon;
using support::json::Value;

namespace {

// Each test gets a fresh sidecar and bus, and the subscription is taken when the fixture is built,
// so it sees every event the route publishes during the test.
struct ReportFixture : ::testing::Test {
  upkeep::sidecar::Sidecar car;
  events::Events bus;
  events::Subscription sub = bus.subscribe();

  // The request has no headers and no read error (the nullopt), and goes straight to take_report
  // with no server or guard in between.
  Response report(std::string body) {
    Request r{"POST", "/report", {}, std::move(body), std::nullopt};
    return take_report(car, &bus, r);
  }
};

// For n = 2 this gives
// {"client":"tester","namespace":"proj","facts":[["k0","fresh"],["k1","fresh"]]}: a comma goes
// before every element except the first.
std::string facts_body(std::size_t n) {
  std::string body = R"({"client":"tester","namespace":"proj","facts":[)";
  for (std::size_t i = 0; i < n; ++i) body += fmt::format(R"({}["k{}","fresh"])", i ? "," : "", i);
  return body + "]}";
}

// 1500 facts are sent, but the answer, the counter and the events all stop at 1000, and the events
// keep the array's order: k0 first, k999 last.
TEST_F(ReportFixture, OnlyTheFirstThousandChecksAreLookedAt) {
  const auto a = report(facts_body(1500));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.body, R"({"recorded":1000})");
  EXPECT_EQ(car.stats("proj")["projects"]["proj"]["tester"]["facts_fresh"], 1000u);
  const auto events = lorimet_test::published(sub);
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front().key, "k0");
  EXPECT_EQ(events.back().key, "k999");
}

// Only three of the eleven elements count: an array whose first item is a string and whose second
// is exactly "fresh", "stale" or "unverified". Items after the status, as in "b", do not spoil it.
// An upper-case status, a numeric key, a bare string, a short or empty array, null, a null status
// and an object are passed over.
TEST_F(ReportFixture, ElementsThatDoNotCountAreSkipped) {
  const auto a = report(R"({"client":"ann","namespace":"p","facts":[
      ["a","FRESH"], [1,"fresh"], ["b","stale","more",{"x":[1]}], "c", ["d"], [], null,
      ["e",null], ["f","unverified"], {"key":"g","status":"fresh"}, ["h","fresh"]]})");
  EXPECT_EQ(a.body, R"({"recorded":3})");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : lorimet_test::published(sub)) {
    EXPECT_EQ(e.operation, "fact");
    EXPECT_EQ(e.namespace_, "p");
    got.emplace_back(e.key.value_or(""), e.detail.value_or(""));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"b", "stale"}, {"f", "unverified"}, {"h", "fresh"}}));
  // Each status has its own counter in the client's row, and stale_facts lists only the stale key.
  const Value row = car.stats("p")["projects"]["p"]["ann"];
  EXPECT_EQ(row["facts_fresh"], 1u);
  EXPECT_EQ(row["facts_stale"], 1u);
  EXPECT_EQ(row["facts_unverified"], 1u);
  EXPECT_EQ(car.stale_facts("p"), std::vector<std::string>{"b"});
}

// A client that is not a string becomes "unknown client". A namespace that is not a string or
// fails the name check ("Bad Name", "-p") falls back to "default". An empty client string is kept
// as it is.
TEST_F(ReportFixture, WhoAndWhereDefaultWhenMissingOrUnusable) {
  struct Case {
    std::string head;  // members before "facts"
    std::string client;
    std::string namespace_;
  } cases[] = {
      {"", "unknown client", "default"},
      {R"("client":5,"namespace":["p"],)", "unknown client", "default"},
      {R"("client":"bob","namespace":"Bad Name",)", "bob", "default"},
      {R"("client":"bob","namespace":"-p",)", "bob", "default"},
      {R"("namespace":"ok.p","client":"",)", "", "ok.p"},
  };
  for (const auto& c : cases) {
    // Empties the subscription first, so the events read below belong to this case alone.
    lorimet_test::published(sub);
    const auto a = report("{" + c.head + R"("facts":[["k","stale"]]})");
    EXPECT_EQ(a.body, R"({"recorded":1})") << c.head;
    const auto events = lorimet_test::published(sub);
    ASSERT_EQ(events.size(), 1u) << c.head;
    EXPECT_EQ(events[0].namespace_, c.namespace_) << c.head;
    // The first two cases share the "unknown client" row under "default", which is why its stale
    // count below is 2.
    EXPECT_TRUE(car.stats(c.namespace_)["projects"][c.namespace_].contains(c.client)) << c.head;
  }
  // The raw name is what the counters are kept under; "unknown client" is shown as it is.
  EXPECT_EQ(car.stats("default")["projects"]["default"]["unknown client"]["facts_stale"], 2u);
}

// Valid JSON that is not an object, or whose facts member is missing, null, an object or empty, is
// still answered 200 with nothing recorded. Whitespace around the value is accepted.
TEST_F(ReportFixture, JsonWithoutUsableFactsRecordsNothing) {
  for (const std::string body : {"null", "[]", "3", R"("facts")", "{}", R"({"facts":null})",
                                 R"({"facts":{"a":"fresh"}})", R"({"facts":[]})", " \n{\"x\":1} \n"}) {
    const auto a = report(body);
    EXPECT_EQ(a.status, 200u) << body;
    EXPECT_EQ(a.body, R"({"recorded":0})") << body;
  }
  EXPECT_TRUE(lorimet_test::published(sub).empty());
  // No project row was made at all, not even under "default".
  EXPECT_EQ(car.stats(std::nullopt)["projects"], Value::object());
}

// Every body here gets the same plain-text 400: empty or blank input, an unclosed object, a second
// value after the first, a trailing comma, a duplicated member (at the top or nested), arrays
// nested 200 deep, and a key holding a byte that is not valid UTF-8.
TEST_F(ReportFixture, RefusalsRecordNothing) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::string> bodies = {
      "", "   ", "{", "nope",
      R"({"facts":[["a","fresh"]]} {})",
      R"({"facts":[["a","fresh"],]})",
      R"({"client":"a","client":"b","facts":[["a","fresh"]]})",
      R"({"facts":[["a","fresh",{"k":1,"k":2}]]})",
      R"({"facts":[["a","fresh"]],"d":)" + deep + "}",
      "{\"facts\":[[\"a\xff\",\"fresh\"]]}",
  };
  for (const auto& body : bodies) {
    const auto a = report(body);
    EXPECT_EQ(a.status, 400u) << body;
    EXPECT_EQ(a.body, "the report did not parse\n") << body;
    EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
  }
  // Not read: a body the server stopped reading, or one past the route's own limit (when the
  // server was given a larger one).
  const Request unread{"POST", "/report", {}, "", "the request body is larger than 67108864 bytes"};
  std::string at_limit = R"({"facts":[["a","fresh"]]})";
  // Padding with spaces keeps the JSON valid: a body of exactly kRouteBodyLimit bytes is recorded
  // (the last line), and one byte more is refused.
  at_limit.resize(kRouteBodyLimit, ' ');
  const Request past{"POST", "/report", {}, at_limit + " ", std::nullopt};
  for (const Request* r : {&unread, &past}) {
    const auto a = take_report(car, &bus, *r);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, "the report could not be read\n");
  }
  // Neither kind of refusal published anything.
  EXPECT_TRUE(lorimet_test::published(sub).empty());
  EXPECT_EQ(report(std::move(at_limit)).body, R"({"recorded":1})");
}

}  // namespace
