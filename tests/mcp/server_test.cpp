// The MCP server object through the protocol session: identity adoption at `initialize`, the
// server information, the tool list, tool calls and their outcomes, and the prompts.
#include "app/mcp/server.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/events/events.hpp"
#include "app/mcp/instructions.hpp"
#include "app/mcp/prompts.hpp"
#include "app/tools/table.hpp"
#include "support/json_read.hpp"
#include "tests/common/mcp_answer.hpp"
#include "tests/common/published.hpp"

namespace {

namespace mcp = lorimet::mcp;
namespace dispatch = lorimet::tools::dispatch;
namespace events = lorimet::events;
namespace json = lorimet::support::json;
using mcp::Value;

struct ServerTest : ::testing::Test {
  lorimet::core::db::Db db = lorimet::core::db::Db::build("main");
  std::shared_ptr<events::Events> bus = std::make_shared<events::Events>();
  events::Subscription watch = bus->subscribe();
  std::shared_ptr<dispatch::Session> session = [&] {
    auto s = dispatch::Session::create(db);
    s->events = bus;
    return s;
  }();
  mcp::ServerSession protocol{std::make_shared<mcp::LorimetServer>(session)};
  int next_id = 1;

  Value request(std::string_view method, const Value& params) {
    std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) +
                       R"(,"method":")" + std::string(method) + '"';
    if (!params.is_null()) text += ",\"params\":" + json::compact(params);
    return lorimet_test::answer_of(protocol.receive(text + "}"));
  }
  Value initialize(const Value& identity, std::string_view client_info_name = "Claude Code") {
    Value params{{"protocolVersion", "2025-06-18"},
                 {"capabilities", Value::object()},
                 {"clientInfo", {{"name", client_info_name}, {"version", "1"}}}};
    if (!identity.is_null()) params["capabilities"]["experimental"] = {{"lorimet/session", identity}};
    return request("initialize", params);
  }
  Value call(const Value& params) { return request("tools/call", params); }
  std::vector<events::Event> published() { return lorimet_test::published(watch); }
};

TEST_F(ServerTest, InitializeAdoptsTheAnnouncedIdentity) {
  // 64 bytes of every kind of character a namespace may hold.
  const std::string ns64 = [] {
    std::string s = "a";
    while (s.size() < 63) s += "b._-9"[s.size() % 5];
    return s + "z";
  }();
  const std::string e200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\u00e9";
    return s;
  }();
  const std::string e128 = e200.substr(0, 256);
  struct Case {
    std::string label;
    Value identity;  // null: no experimental capabilities
    std::string client_info;
    std::optional<std::string> writer;
    std::string namespace_;
    std::optional<std::string> session_id;  // nullopt: the session keeps its own
  };
  const Case cases[] = {
      {"no capability", nullptr, "Claude Code", "Claude Code", "default", std::nullopt},
      {"client trimmed", {{"client", "  Ann  "}}, "x", "Ann", "default", std::nullopt},
      {"200 characters keep 128", {{"client", e200}}, "x", e128, "default", std::nullopt},
      {"blank client", {{"client", " \t "}}, "Info", "Info", "default", std::nullopt},
      {"client not text", {{"client", 5}}, "Info", "Info", "default", std::nullopt},
      {"both blank", {{"client", ""}}, "  ", std::nullopt, "default", std::nullopt},
      {"capital", {{"namespace", "Shop"}}, "x", "x", "default", std::nullopt},
      {"space", {{"namespace", "my shop"}}, "x", "x", "default", std::nullopt},
      {"empty", {{"namespace", ""}}, "x", "x", "default", std::nullopt},
      {"65 bytes", {{"namespace", std::string(65, 'a')}}, "x", "x", "default", std::nullopt},
      {"leading dot", {{"namespace", ".shop"}}, "x", "x", "default", std::nullopt},
      {"trailing dash", {{"namespace", "shop-"}}, "x", "x", "default", std::nullopt},
      {"64 bytes", {{"namespace", ns64}}, "x", "x", ns64, std::nullopt},
      {"numeric", {{"namespace", 7}, {"session", 8}}, "x", "x", "default", std::nullopt},
      {"session trimmed", {{"session", "  s-1 "}}, "x", "x", "default", "s-1"},
      {"blank session", {{"session", "   "}}, "x", "x", "default", std::nullopt},
      {"100 → 64", {{"session", std::string(100, 'q')}}, "x", "x", "default", std::string(64, 'q')},
      {"all three", {{"namespace", "shop"}, {"client", "Ann"}, {"session", "s"}}, "x", "Ann", "shop", "s"},
  };
  for (const auto& c : cases) {
    auto s = dispatch::Session::create(db);
    const std::string own_id = s->who().second;
    mcp::ServerSession p(std::make_shared<mcp::LorimetServer>(s));
    Value params{{"protocolVersion", "2025-11-25"},
                 {"capabilities", Value::object()},
                 {"clientInfo", {{"name", c.client_info}, {"version", "1"}}}};
    if (!c.identity.is_null()) params["capabilities"]["experimental"] = {{"lorimet/session", c.identity}};
    Value answer = lorimet_test::answer_of(p.receive(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" +
                                   json::compact(params) + "}"));
    EXPECT_EQ(s->writer(), c.writer) << c.label;
    EXPECT_EQ(s->namespace_(), c.namespace_) << c.label;
    EXPECT_EQ(s->who().second, c.session_id.value_or(own_id)) << c.label;
    EXPECT_EQ(answer["result"]["instructions"], mcp::instructions(c.namespace_)) << c.label;
  }
}

TEST_F(ServerTest, OtherCaseOfTheCapabilityKeyIsNotTheIdentity) {
  Value params{{"capabilities", {{"experimental", {{"Lorimet/Session", {{"client", "Ann"}, {"namespace", "shop"}}}}}}},
               {"clientInfo", {{"name", "Info"}, {"version", "1"}}}};
  request("initialize", params);
  EXPECT_EQ(session->writer(), "Info");
  EXPECT_EQ(session->namespace_(), "default");
}

TEST_F(ServerTest, OneConnectedEventAndASecondInitializeStillChangesTheWriter) {
  initialize({{"client", "Ann"}, {"namespace", "shop"}});
  initialize({{"client", "Bob"}});
  EXPECT_EQ(session->writer(), "Bob");
  auto seen = published();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "connected");
  EXPECT_EQ(seen[0].client, "Ann");
  EXPECT_EQ(seen[0].namespace_, "shop");
}

TEST_F(ServerTest, NoNameAtAllConnectsAsUnknownClient) {
  initialize({{"client", " "}}, "");
  auto seen = published();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].client, "unknown client");
}

TEST_F(ServerTest, ServerInformation) {
  Value answer = initialize(nullptr)["result"];
  EXPECT_EQ(json::compact(answer["capabilities"]), R"({"prompts":{},"tools":{}})");
  EXPECT_EQ(json::compact(answer["serverInfo"]),
            R"({"name":"lorimet","title":"Lorimet — branchable agent memory","version":"0.3.0"})");
  EXPECT_EQ(answer["serverInfo"]["title"].get<std::string>().size(), 35u);
  EXPECT_EQ(answer["protocolVersion"], "2025-06-18");
  std::vector<std::string> keys;
  for (auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo",
                                            "instructions"}));
  // Discovery is built when asked, so it names the adopted namespace.
  initialize({{"namespace", "shop"}});
  Value discover = request("server/discover", nullptr)["result"];
  EXPECT_EQ(discover["instructions"], mcp::instructions("shop"));
}

TEST_F(ServerTest, ToolListIsTheWholeTableEveryTime) {
  initialize(nullptr);
  for (const Value& params : {Value(nullptr), Value{{"cursor", "abc"}}}) {
    Value result = request("tools/list", params)["result"];
    EXPECT_EQ(json::compact(result).find("nextCursor"), std::string::npos);
    const Value& tools = result["tools"];
    const auto defs = lorimet::tools::all();
    ASSERT_EQ(tools.size(), 16u);
    for (std::size_t i = 0; i < defs.size(); ++i) {
      std::vector<std::string> keys;
      for (auto& [k, v] : tools[i].items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description", "inputSchema"}));
      EXPECT_EQ(tools[i]["name"], defs[i].name);
      EXPECT_EQ(tools[i]["title"], defs[i].title);
      EXPECT_EQ(tools[i]["description"], defs[i].description);
      EXPECT_EQ(tools[i]["inputSchema"], defs[i].input_schema);
    }
  }
}

TEST_F(ServerTest, ToolCallOutcomes) {
  initialize(nullptr);
  // Failures the tool session reports in words are MCP errors.
  Value missing = call({{"name", "lorimet_get"}});
  EXPECT_EQ(missing["error"],
            (Value{{"code", -32602}, {"message", "`key` is required and must be a string"}}));
  Value unknown = call({{"name", "lorimet_Put"}, {"arguments", Value::object()}});
  std::string names;
  for (auto name : lorimet::tools::names()) names += (names.empty() ? "" : ", ") + std::string(name);
  EXPECT_EQ(unknown["error"]["message"],
            "no tool named `lorimet_Put`; available tools: " + names);
  EXPECT_EQ(unknown["error"]["code"], -32602);
  EXPECT_TRUE(names.starts_with("lorimet_put, lorimet_get, "));
  EXPECT_TRUE(names.ends_with(", lorimet_diff"));

  // Success, a store failure and a credential refusal are tool results.
  Value ok = call({{"name", "lorimet_get"}, {"arguments", {{"key", "k"}}}})["result"];
  EXPECT_EQ(ok["isError"], false);
  EXPECT_EQ(ok["structuredContent"]["current_branch"], "main");
  Value fork = call({{"name", "lorimet_fork"}, {"arguments", {{"name", "main"}}}})["result"];
  EXPECT_EQ(fork["isError"], true);
  std::vector<std::string> keys;
  for (auto& [k, v] : fork["structuredContent"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "tool"}));
  EXPECT_EQ(fork["structuredContent"]["tool"], "lorimet_fork");
  Value put = call({{"name", "lorimet_put"},
                    {"arguments", {{"key", "aws"}, {"value", "AKIAABCDEFGHIJKLMNOP"}}}})["result"];
  EXPECT_EQ(put["isError"], true);
  keys.clear();
  for (auto& [k, v] : put["structuredContent"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "tool", "secret"}));
  EXPECT_EQ(put["structuredContent"]["secret"]["rule"], "aws-access-key");
  EXPECT_EQ(put["structuredContent"]["secret"]["field"], "value");
  for (const Value* result : {&ok, &fork, &put}) {
    ASSERT_EQ((*result)["content"].size(), 1u);
    EXPECT_EQ((*result)["content"][0]["type"], "text");
    EXPECT_EQ((*result)["content"][0]["text"], json::compact((*result)["structuredContent"]));
  }
}

TEST_F(ServerTest, ToolCallParameterProblems) {
  initialize(nullptr);
  struct Case {
    Value params;
    std::string message;
  };
  const Case cases[] = {
      {Value{{"name", 5}}, "`name` is required and must be a string"},
      {Value{{"arguments", Value::object()}}, "`name` is required and must be a string"},
      {Value{{"name", "lorimet_get"}, {"arguments", Value::array({1})}},
       "`arguments` must be an object, got [1]"},
      {Value{{"name", "lorimet_get"}, {"arguments", "k"}}, "`arguments` must be an object, got \"k\""},
      {Value::array({"lorimet_get"}), "`tools/call` takes an object of parameters"},
      {nullptr, "`name` is required and must be a string"},
  };
  for (const auto& c : cases) {
    Value answer = call(c.params);
    EXPECT_EQ(answer["error"], (Value{{"code", -32602}, {"message", c.message}})) << c.params.dump();
  }
  // Null arguments are no arguments.
  EXPECT_EQ(call({{"name", "lorimet_get"}, {"arguments", nullptr}})["error"]["message"],
            "`key` is required and must be a string");
}

TEST_F(ServerTest, AnExceptionTheToolSessionLetsThroughIsAnInternalError) {
  auto h = std::make_shared<dispatch::Handlers>(*session->handlers);
  (*h)["lorimet_get"] = [](dispatch::Session&, const std::string&, const dispatch::Args&)
      -> dispatch::Result<Value> { throw 42; };
  session->handlers = h;
  initialize(nullptr);
  Value answer = call({{"name", "lorimet_get"}, {"arguments", {{"key", "k"}}}});
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_EQ(request("ping", nullptr)["result"], Value::object());
}

TEST_F(ServerTest, PromptsFollowTheAdoptedNamespace) {
  initialize({{"namespace", "shop"}});
  Value list = request("prompts/list", {{"cursor", "x"}})["result"];
  EXPECT_EQ(list, (Value{{"prompts", lorimet::mcp::prompts::list()}}));
  Value got = request("prompts/get", {{"name", "review-decisions"}})["result"];
  EXPECT_NE(got["messages"][0]["content"]["text"].get<std::string>().find("`shop:decision:`"),
            std::string::npos);
  // Arguments are passed whole; values of other types are not refused.
  for (const Value& arguments : {Value{{"area", 3}}, Value::array({1}), Value("x")}) {
    Value r = request("prompts/get", {{"name", "next-task"}, {"arguments", arguments}});
    EXPECT_EQ(r["result"], *lorimet::mcp::prompts::get("next-task", nullptr, "shop")) << arguments.dump();
  }
  Value unknown = request("prompts/get", {{"name", "Resume"}});
  EXPECT_EQ(unknown["error"],
            (Value{{"code", -32602},
                   {"message", "there is no prompt `Resume`; the prompts are: resume, handoff, "
                               "review-decisions, tidy-memory, next-task"}}));
}

TEST_F(ServerTest, ConcurrentCallsAndInitializeOnOneSession) {
  initialize(nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id = std::to_string(t * 100 + i);
        std::string text =
            i % 5 == 0
                ? R"({"jsonrpc":"2.0","id":)" + id +
                      R"(,"method":"initialize","params":{"capabilities":{"experimental":{"lorimet/session":{"client":"c)" +
                      std::to_string(t) + R"("}}},"clientInfo":{"name":"x","version":"1"}}})"
                : R"({"jsonrpc":"2.0","id":)" + id +
                      R"(,"method":"tools/call","params":{"name":"lorimet_get","arguments":{"key":"k"}}})";
        auto answer = protocol.receive(text);
        if (!answer) continue;
        auto v = lorimet::support::json_read::parse(*answer);
        if (v && (*v)["id"] == std::stoi(id) && v->contains("result")) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 400);
  auto seen = published();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& e) { return e.kind == "connected"; }), 1);
}

}  // namespace
