// The protocol session over a stub server: handshake, version settling, the default answers,
// stateless use, and a server that throws.
#include "app/mcp/server_session.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_read.hpp"
#include "tests/common/mcp_answer.hpp"

namespace {

namespace mcp = lorimet::mcp;
namespace rpc = lorimet::mcp::jsonrpc;
using mcp::Value;

// Answers "echo" with what it saw; throws on "boom"; leaves everything else to the session.
class Stub : public mcp::Server {
 public:
  mcp::ServerInfo get_info() const override {
    ++infos;
    mcp::ServerInfo info;
    info.name = "stub";
    info.title = "Stub \u2014 server";
    info.version = "1.2.3";
    info.capabilities = Value{{"tools", Value::object()}};
    info.instructions = "use it " + std::to_string(infos.load());
    return info;
  }
  std::optional<mcp::Answer> handle_request(const rpc::Request& request,
                                            const mcp::RequestContext& context) override {
    ++handled;
    if (request.method == "echo")
      return Value{{"version", context.protocol_version}, {"stateless", context.stateless}};
    if (request.method == "boom") throw std::runtime_error("it broke");
    if (request.method == "refuse") return std::unexpected(rpc::invalid_params("no such thing"));
    return std::nullopt;
  }
  mutable std::atomic<int> infos{0};
  std::atomic<int> handled{0};
};

std::string req(std::string_view id, std::string_view method, std::string_view params = {}) {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" +
                  std::string(method) + '"';
  if (!params.empty()) s += R"(,"params":)" + std::string(params);
  return s + "}";
}

std::string init(std::string_view id, std::string_view version_member) {
  return req(id, "initialize",
             "{" + std::string(version_member) +
                 R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
}

struct ServerSessionTest : ::testing::Test {
  std::shared_ptr<Stub> stub = std::make_shared<Stub>();
  mcp::ServerSession session{stub};
};

TEST_F(ServerSessionTest, VersionsAreNeverRefused) {
  struct Case {
    std::string asked;
    std::string answered;
  };
  const Case cases[] = {
      {R"("protocolVersion":"2024-11-05",)", "2024-11-05"},
      {R"("protocolVersion":"2025-03-26",)", "2025-03-26"},
      {R"("protocolVersion":"2025-06-18",)", "2025-06-18"},
      {R"("protocolVersion":"2025-11-25",)", "2025-11-25"},
      {R"("protocolVersion":"2026-07-28",)", "2026-07-28"},
      {R"("protocolVersion":"1999-01-01",)", "2025-11-25"},
      {R"("protocolVersion":20250618,)", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const auto& c : cases) {
    mcp::ServerSession s(stub);
    Value a = lorimet_test::answer_of(s.receive(init("1", c.asked)));
    EXPECT_EQ(a["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(s.protocol_version(), c.answered);
    // Later requests follow the settled version.
    EXPECT_EQ(lorimet_test::answer_of(s.receive(req("2", "echo")))["result"]["version"], c.answered);
  }
}

TEST_F(ServerSessionTest, InitializeAnswerLayout) {
  auto text = session.receive(init("\"i\"", R"("protocolVersion":"2025-06-18",)"));
  EXPECT_EQ(*text,
            R"({"jsonrpc":"2.0","id":"i","result":{"protocolVersion":"2025-06-18","capabilities":)"
            R"({"tools":{}},"serverInfo":{"name":"stub","title":"Stub — server","version":"1.2.3"},)"
            R"("instructions":"use it 1"}})");
  EXPECT_TRUE(session.initialized());
  EXPECT_EQ((*session.peer())["clientInfo"]["name"], "t");
}

TEST_F(ServerSessionTest, BeforeInitializeOnlyPingAndDiscoverAreAnswered) {
  Value early = lorimet_test::answer_of(session.receive(req("1", "tools/list")));
  EXPECT_EQ(early["error"]["code"], -32600);
  EXPECT_EQ(early["id"], 1);
  EXPECT_EQ(stub->handled, 0);
  EXPECT_EQ(lorimet_test::answer_of(session.receive(req("2", "ping")))["result"], Value::object());
  Value discover = lorimet_test::answer_of(session.receive(req("3", "server/discover")));
  EXPECT_EQ(discover["id"], 3);
  EXPECT_FALSE(session.initialized());
  // Still waiting: the handshake goes through as usual afterwards.
  EXPECT_EQ(lorimet_test::answer_of(session.receive(init("4", "")))["result"]["serverInfo"]["name"], "stub");
  EXPECT_EQ(lorimet_test::answer_of(session.receive(req("5", "tools/list")))["error"]["code"], -32601);
}

TEST_F(ServerSessionTest, DiscoverLayoutIsBuiltAtTheTimeOfTheRequest) {
  auto first = session.receive(req("\"abc\"", "server/discover"));
  EXPECT_EQ(*first,
            R"({"jsonrpc":"2.0","id":"abc","result":{"resultType":"complete","supportedVersions":)"
            R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],"capabilities":)"
            R"({"tools":{}},"instructions":"use it 1","ttlMs":0,"cacheScope":"private","_meta":)"
            R"({"io.modelcontextprotocol/serverInfo":{"name":"stub","title":"Stub — server",)"
            R"("version":"1.2.3"}}}})");
  EXPECT_EQ(lorimet_test::answer_of(session.receive(req("7", "server/discover")))["result"]["instructions"],
            "use it 2");
}

TEST_F(ServerSessionTest, NotificationsAndPeerAnswersGetNothing) {
  for (std::string text :
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":7})",
        R"({"jsonrpc":"2.0","id":1,"result":{}})",
        R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m"}})"})
    EXPECT_FALSE(session.receive(text).has_value()) << text;
  EXPECT_EQ(stub->handled, 0);
}

TEST_F(ServerSessionTest, MalformedMessagesAreRefusedAndTheSessionGoesOn) {
  Value batch = lorimet_test::answer_of(session.receive("[" + init("1", "") + "]"));
  EXPECT_EQ(batch["error"]["code"], -32600);
  EXPECT_TRUE(batch["id"].is_null());
  EXPECT_FALSE(session.initialized());
  Value bad = lorimet_test::answer_of(session.receive("{\"jsonrpc\""));
  EXPECT_EQ(bad["error"]["code"], -32700);
  EXPECT_TRUE(bad["id"].is_null());
  EXPECT_FALSE(bad["error"].contains("data"));
  Value array_params = lorimet_test::answer_of(session.receive(req("2", "initialize", "[1]")));
  EXPECT_EQ(array_params["error"]["code"], -32602);
  EXPECT_FALSE(session.initialized());
  EXPECT_EQ(lorimet_test::answer_of(session.receive(init("3", "")))["id"], 3);
}

TEST_F(ServerSessionTest, ServerAnswersErrorsAndThrowsAreInternalErrors) {
  session.receive(init("1", ""));
  Value boom = lorimet_test::answer_of(session.receive(req("2", "boom")));
  EXPECT_EQ(boom["error"], (Value{{"code", -32603}, {"message", "Internal error: it broke"}}));
  Value refused = lorimet_test::answer_of(session.receive(req("3", "refuse")));
  EXPECT_EQ(refused["error"], (Value{{"code", -32602}, {"message", "no such thing"}}));
  Value unknown = lorimet_test::answer_of(session.receive(req("4", "resources/list")));
  EXPECT_EQ(unknown["error"]["code"], -32601);
}

TEST_F(ServerSessionTest, DowngradedClientKeepsWorking) {
  session.receive(init("1", R"("protocolVersion":"2024-11-05",)"));
  EXPECT_EQ(lorimet_test::answer_of(session.receive(req("2", "ping")))["result"], Value::object());
  EXPECT_EQ(lorimet_test::answer_of(session.receive(req("3", "echo")))["result"]["version"], "2024-11-05");
  // A second initialize settles the version again.
  session.receive(init("4", R"("protocolVersion":"2026-07-28",)"));
  EXPECT_EQ(session.protocol_version(), "2026-07-28");
}

TEST_F(ServerSessionTest, StatelessAnswersOneRequestWithoutAHandshake) {
  Value a = lorimet_test::answer_of(mcp::ServerSession::stateless(*stub, req("1", "echo")));
  EXPECT_EQ(a["result"], (Value{{"version", "2025-11-25"}, {"stateless", true}}));
  Value i = lorimet_test::answer_of(mcp::ServerSession::stateless(
      *stub, init("2", R"("protocolVersion":"2025-03-26",)")));
  EXPECT_EQ(i["result"]["protocolVersion"], "2025-03-26");
  EXPECT_FALSE(mcp::ServerSession::stateless(*stub, R"({"jsonrpc":"2.0","method":"x"})"));
  EXPECT_EQ(lorimet_test::answer_of(mcp::ServerSession::stateless(*stub, "]"))["error"]["code"], -32700);
}

TEST_F(ServerSessionTest, ConcurrentRequestsAreEachAnsweredOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string id = std::to_string(t * 1000 + i);
        auto text = session.receive(i % 10 == 0 ? init(id, "") : req(id, "ping"));
        auto v = lorimet::support::json_read::parse(*text);
        if (v && (*v)["id"] == std::stoi(id)) ++answered;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 1600);
  EXPECT_TRUE(session.initialized());
}

}  // namespace
