// The route switch: which name runs what, and the graph route's order of checks.
#include <gtest/gtest.h>

#include "tests/brain/value.hpp"
#include "app/brain/routes.hpp"

namespace {

using lorimet::brain::Answer;
using lorimet::brain::Context;
using lorimet::brain::Error;
using lorimet::brain::Query;
namespace json = lorimet::support::json;

Context shop() {
  Context c{lorimet::core::db::Db::build("main"), std::make_shared<lorimet::events::Events>(),
            lorimet::tools::Shared::in_memory(), 4321};
  EXPECT_TRUE(c.db.put("main", "shop:note:a", brain_test::value("x")));
  EXPECT_TRUE(c.db.put("main", "web:note:b", brain_test::value("y")));
  return c;
}

std::expected<std::string, Error> run(const Context& c, std::string_view route, std::string_view query) {
  auto got = lorimet::brain::handle(c, route, Query::parse(query));
  if (!got) return std::unexpected(got.error());
  if (auto* text = std::get_if<lorimet::brain::JsonText>(&*got)) return text->text;
  if (auto* html = std::get_if<lorimet::brain::Html>(&*got)) return html->text;
  return json::compact(std::get<json::Value>(*got));
}

TEST(BrainRoutes, TheSwitch) {
  const auto c = shop();
  // Each name reaches its own route: the first member it answers, or its own refusal.
  struct Case {
    const char* name;
    std::string_view query;
    std::string start;
  } cases[] = {
      {"summary", "", R"({"version":"0.3.0",)"},
      {"attention", "", R"({"namespace":"shop","branch":"main","attention":[)"},
      {"entry", "key=shop:note:a", R"({"key":"shop:note:a",)"},
      {"search", "", R"({"namespace":"shop","branch":"main","query":"",)"},
      {"diff", "a=main&b=main", R"({"a":"main","b":"main","namespace":null,"count":0,)"},
      {"export", "preview=1", R"({"namespace":"shop","branch":"main","at":null,"seq":2,"entries":1,)"},
      {"export", "", "<!doctype html>"},
  };
  for (const auto& k : cases) {
    auto got = run(c, k.name, k.query);
    ASSERT_TRUE(got.has_value()) << k.name << ": " << got.error().message;
    EXPECT_TRUE(got->starts_with(k.start)) << k.name << ": " << got->substr(0, 200);
  }
  EXPECT_EQ(run(c, "entry", ""), std::unexpected(Error{400, "`key` is needed"}));
  for (auto name : {"Graph", "graph/", "", "page"})
    EXPECT_EQ(run(c, name, ""), std::unexpected(Error{404, "no such route"})) << name;
  auto graph = run(c, "graph", "");
  ASSERT_TRUE(graph.has_value());
  EXPECT_NE(graph->find(R"("nodes":[["shop:note:a",7,null,5,32767,1,null,null]])"), std::string::npos) << *graph;
}

TEST(BrainRoutes, GraphChecksBranchThenProjectThenAt) {
  const auto c = shop();
  const auto no_commit = lorimet::core::error::Error(lorimet::core::error::Error::NoCommitAtSeq{"main", 9, 2}).to_string();
  struct Case {
    std::string query;
    std::expected<std::string, Error> want;  // a fragment of the answer, or the refusal
  } cases[] = {
      {"branch=nope&at=x", std::unexpected(Error{404, "there is no branch `nope`"})},
      {"branch=nope&ns=Bad", std::unexpected(Error{404, "there is no branch `nope`"})},
      {"ns=Bad&at=x",
       std::unexpected(Error{400, "`ns`: only lowercase letters, digits, `.`, `_` and `-` are allowed"})},
      {"at=x", std::unexpected(Error{400, "`at` must be a whole number, got `x`"})},
      {"at=9", std::unexpected(Error{404, no_commit})},
      {"at=1", R"("seq":1,"at":1,)"},
      {"at=", R"("seq":2,"at":null,)"},
      {"ns=web", R"("nodes":[["web:note:b",)"},
      {"", R"("nodes":[["shop:note:a",)"},
  };
  for (const auto& k : cases) {
    auto got = run(c, "graph", k.query);
    if (!k.want) {
      EXPECT_EQ(got, k.want) << k.query;
    } else {
      ASSERT_TRUE(got.has_value()) << k.query << ": " << got.error().message;
      EXPECT_NE(got->find(*k.want), std::string::npos) << k.query << ": " << *got;
    }
  }
}

}  // namespace

namespace {

// The keys left after one more write pushes a budgeted store over: what the eviction order
// chose. `between` runs after the store is filled and before that write.
std::vector<std::string> evicted_after(const std::function<void(const Context&)>& between) {
  Context c{lorimet::core::db::Db::build("main"), std::make_shared<lorimet::events::Events>(),
            lorimet::tools::Shared::in_memory(), 4321};
  // Ten entries of 141 accounted bytes each, the project's five oldest; the eleventh passes
  // the budget by one entry.
  c.db.set_budget(1500, 1.0);
  std::vector<std::string> keys;
  // The project's are tasks, so a listing of the board shows too.
  for (auto prefix : {"shop:task", "webs:note"})
    for (int i = 0; i < 5; ++i) {
      keys.push_back(fmt::format("{}:{}", prefix, i));
      EXPECT_TRUE(c.db.put("main", keys.back(), brain_test::value("x")));
    }
  between(c);
  EXPECT_TRUE(c.db.put("main", "webs:note:a", brain_test::value("x")));
  std::vector<std::string> gone;
  for (const auto& key : keys)
    if (!c.db.read("main")->get(key)) gone.push_back(key);
  return gone;
}

TEST(BrainRoutes, ReadsLeaveTheEvictionOrderAlone) {
  const auto untouched = evicted_after([](const Context&) {});
  ASSERT_EQ(untouched, std::vector<std::string>{"shop:task:0"});
  // The check can tell: reads of the store that note access move the project's entries up,
  // one at a time or listed.
  const auto read = evicted_after([](const Context& c) {
    for (int i = 0; i < 100; ++i) (void)c.db.get("main", "shop:task:0");
  });
  ASSERT_NE(read, untouched);
  const auto listed = evicted_after([](const Context& c) { (void)c.db.list("main", "shop:"); });
  ASSERT_NE(listed, untouched);
  // Every route, each a hundred times.
  for (auto [route, query] : {std::pair{"graph", "ns=shop"}, {"summary", ""}, {"attention", ""},
                              {"entry", "key=shop:task:0"}, {"search", "q=x"}, {"diff", "a=main&b=main"},
                              {"export", "preview=1"}}) {
    const auto after = evicted_after([route, query](const Context& c) {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(lorimet::brain::handle(c, route, Query::parse(query)));
    });
    EXPECT_EQ(after, untouched) << route;
  }
}

}  // namespace
