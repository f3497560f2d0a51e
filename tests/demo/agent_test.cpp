// The fake clients against a scripted daemon: the names they announce, what they add to a put,
// how they read an answer, and the fact report they send.
#include "app/demo/agent.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/json.hpp"
#include "tests/common/fake_mcp.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::demo {
namespace {

namespace fs = std::filesystem;
using lorimet_test::Req;
using support::json::compact;
using support::json::Value;

// Builds a registry entry whose id is the same text as its display name; the MCP names and the
// optional unverified note are passed through as given.
registry::Client client(std::string display, std::vector<std::string> names,
                       std::optional<std::string> unverified = std::nullopt) {
  registry::Client c;
  c.id = display;
  c.display = std::move(display);
  c.mcp_names = std::move(names);
  c.unverified = std::move(unverified);
  return c;
}

TEST(FakeAgentNames, McpNameFor) {
  struct Case {
    const char* display;
    const char* name;
  } cases[] = {{"claude code", "claude-code"}, {"Grok Build", "grok-shell-"},
               {"Cursor", "Cursor"},           {"Nobody we know", "Nobody we know"}};
  // Each display name maps to its MCP name, and a name with no mapping comes back as it stands.
  for (const Case& c : cases) EXPECT_EQ(mcp_name_for(c.display), c.name) << c.display;
  // Against these two entries, both displayed as "Star" and listing "**" and "other", the answer
  // for "star" is empty.
  const std::vector<registry::Client> stars = {client("Star", {"**"}), client("Star", {"other"})};
  EXPECT_EQ(mcp_name_for("star", stars), "");
}

TEST(FakeAgentNames, DefaultPair) {
  using Pair = std::pair<std::string, std::string>;
  // With no registry given, the pair is fixed. With one, the first case shows that an entry with
  // an unverified note and an entry with no MCP names are passed over, and the first two that
  // remain are taken. Too few entries are filled with "Agent A" and then "Agent B".
  EXPECT_EQ(default_pair(), Pair("Claude Code", "Codex CLI"));
  struct Case {
    std::vector<registry::Client> registry;
    std::pair<std::string, std::string> pair;
  } cases[] = {
      {{client("Unsure", {"u"}, "not confirmed"), client("Silent", {}), client("One", {"one"}),
        client("Two", {"two"}), client("Three", {"three"})},
       {"One", "Two"}},
      {{client("Only", {"only"}), client("Unsure", {"u"}, "not confirmed")}, {"Only", "Agent B"}},
      {{}, {"Agent A", "Agent B"}},
  };
  for (const Case& c : cases) EXPECT_EQ(default_pair(c.registry), c.pair);
}

// A daemon that answers each tool call with what `answer` gives for its name and arguments,
// and records the calls and the fact reports.
class Agent : public ::testing::Test {
 protected:
  // Guards answer_, which the concurrent server reads from its own threads while a test swaps it.
  std::mutex mu_;
  std::function<std::string(const std::string&, const Value&)> answer_ = [](auto&, auto&) {
    return lorimet_test::tool_result("{}");
  };
  // Only a JSON-RPC tools/call body gets an answer from answer_, given the tool name and its
  // arguments, or an empty object when there are none. /report posts and every other request get
  // an empty optional here.
  lorimet_test::FakeHttpServer server_{lorimet_test::mcp_daemon([this](const Req& r) {
    const Value v = r.json();
    if (r.target == "/report" || !v.is_object() || v.value("method", "") != "tools/call")
      return std::optional<std::string>();
    std::lock_guard lock(mu_);
    const Value& p = v["params"];
    return std::optional<std::string>(lorimet_test::rpc_result(
        v["id"], answer_(p["name"].get<std::string>(), p.value("arguments", Value::object()))));
  }), lorimet_test::FakeHttpServer::Mode::Concurrent};
  fs::path root_ = lorimet_test::fresh_test_dir("fake-agent");
  // Initialising this member after root_ creates src/ before any test body writes files under it.
  // The declaration order matters.
  bool made_ = fs::create_directories(root_ / "src");

  void TearDown() override { fs::remove_all(root_); }

  FakeAgent connect(std::string display = "Claude Code") {
    auto agent = FakeAgent::connect(lorimet_test::endpoint(server_.port()), display, "shop", root_);
    EXPECT_TRUE(agent) << agent.error();
    return std::move(*agent);
  }
  // Matches either the HTTP target or the JSON-RPC method, so both "/report" and "initialize"
  // select requests.
  std::vector<Req> requests(std::string_view target_or_method) {
    std::vector<Req> out;
    for (Req& r : lorimet_test::parsed_requests(server_))
      if (r.target == target_or_method || lorimet_test::rpc_method(r) == target_or_method)
        out.push_back(std::move(r));
    return out;
  }
};

TEST_F(Agent, TwoConnectsOfOneNameAnnounceOneSession) {
  FakeAgent a = connect("claude code");
  FakeAgent b = connect("Claude Code");
  const auto inits = requests("initialize");
  ASSERT_EQ(inits.size(), 2u);
  // Both spellings normalise to the client name "claude-code". The session is that name plus this
  // process's id, so both handshakes announce the same session.
  const std::string session = fmt::format("fake-claude-code-{}", ::getpid());
  for (const Req& r : inits) {
    const Value who = r.json()["params"]["capabilities"]["experimental"]["lorimet/session"];
    EXPECT_EQ(compact(who),
              fmt::format(R"({{"namespace":"shop","client":"claude-code","session":"{}"}})", session));
  }
  FakeAgent::disconnect(std::move(a));
  FakeAgent::disconnect(std::move(b));
  // Removing the initialize requests and two more handshake requests from the /mcp count must
  // leave exactly the two DELETEs, for example 6 − 2 − 2 = 2.
  EXPECT_EQ(requests("/mcp").size() - inits.size() - 2, 2u);  // two DELETEs after the handshakes
}

TEST_F(Agent, SourcesOfAPut) {
  lorimet_test::spit(root_ / "src/b.rs", "b");
  lorimet_test::spit(root_ / "src/a.rs", "a");
  FakeAgent agent = connect();
  // A "sources" given as a string is sent untouched, with no source_hashes added. A non-object
  // argument list is sent as {}.
  ASSERT_TRUE(agent.call("lorimet_put", Value::parse(R"({"key":"k","value":"v","sources":"src/a.rs"})")));
  ASSERT_TRUE(agent.call("lorimet_put",
                         Value::parse(R"({"key":"k","sources":["src/b.rs","./src/a.rs","gone.rs"]})")));
  ASSERT_TRUE(agent.call("lorimet_get", Value::parse(R"({"key":"k","sources":["src/a.rs"]})")));
  ASSERT_TRUE(agent.call("lorimet_put", Value::parse(R"([1,2])")));
  const auto calls = requests("tools/call");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(compact(calls[0].json()["params"]["arguments"]),
            R"({"key":"k","value":"v","sources":"src/a.rs"})");
  const Value second = calls[1].json()["params"]["arguments"];
  ASSERT_TRUE(second.contains("source_hashes"));
  const Value& hashes = second["source_hashes"];
  std::vector<std::string> keys;
  for (auto it = hashes.begin(); it != hashes.end(); ++it) keys.push_back(it.key());
  // "./src/a.rs" is folded into "src/a.rs", so the three names give three keys, not four. A file
  // that does not exist is hashed as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"gone.rs", "src/a.rs", "src/b.rs"}));
  EXPECT_TRUE(hashes["gone.rs"].is_null());
  EXPECT_TRUE(hashes["src/a.rs"].is_string());
  EXPECT_NE(hashes["src/a.rs"], hashes["src/b.rs"]);
  // Only a put is given source_hashes. A get with sources is sent as it was written.
  EXPECT_FALSE(calls[2].json()["params"]["arguments"].contains("source_hashes"));
  EXPECT_EQ(compact(calls[3].json()["params"]["arguments"]), "{}");
}

TEST_F(Agent, AnswersAndTheirFailures) {
  struct Case {
    const char* tool;
    std::string answer;  // the `result` of the tool call
    std::expected<std::string, std::string> outcome;
  } cases[] = {
      {"lorimet_get", R"({"content":[],"isError":true})", std::unexpected("`lorimet_get` failed: no reason given")},
      {"lorimet_get", R"({"content":[{"type":"text","text":"there is no key"}],"isError":true})",
       std::unexpected("`lorimet_get` failed: there is no key")},
      {"lorimet_put", R"({"content":[{"type":"image"}],"isError":true})",
       std::unexpected("`lorimet_put` failed: no reason given")},
      {"lorimet_get", R"({"structuredContent":{"a":1},"isError":"true"})", R"({"a":1})"},
      {"lorimet_get", R"({"content":[{"type":"text","text":"x"}]})", "null"},
      {"lorimet_get", R"("not an object")", "null"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu_);
      // The answer is swapped under mu_ because the server answers on its own threads.
      answer_ = [&c](auto&, auto&) { return c.answer; };
    }
    FakeAgent agent = connect();
    auto got = agent.call(c.tool, Value::object());
    if (c.outcome) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(compact(*got), *c.outcome) << c.answer;
    } else {
      EXPECT_EQ(got.error(), c.outcome.error()) << c.answer;
    }
  }
  // No answer here carried source hashes to check, so no fact report was posted.
  EXPECT_TRUE(requests("/report").empty());
  // A transport failure is the upstream's own text.
  lorimet_test::FakeHttpServer gone(lorimet_test::FakeHttpServer::answer(""));
  const auto port = gone.port();
  // The endpoint is built with no token, so connect fails with this text before anything reaches
  // the server that answers empty.
  auto refused = FakeAgent::connect(lorimet_test::endpoint(port, std::nullopt), "A", "shop", root_);
  EXPECT_EQ(refused.error(),
            "the Lorimet daemon answered unexpectedly: the endpoint file carries no token");
}

TEST_F(Agent, FactsAreCheckedAndReported) {
  lorimet_test::spit(root_ / "src/a.rs", "a");
  FakeAgent agent = connect("Grok Build");
  ASSERT_TRUE(agent.call("lorimet_put",
                         Value::parse(R"({"key":"shop:fact:a","value":"v","sources":["src/a.rs"]})")));
  const std::string hash =
      requests("tools/call")[0].json()["params"]["arguments"]["source_hashes"]["src/a.rs"];
  // Changing the file after the put makes its current hash differ from the one the daemon answers
  // as recorded.
  lorimet_test::spit(root_ / "src/a.rs", "changed");
  {
    std::lock_guard lock(mu_);
    answer_ = [hash](auto&, auto&) {
      return lorimet_test::tool_result(fmt::format(
          R"({{"key":"shop:fact:a","sources":["src/a.rs"],"recorded":{{"src/a.rs":"{}"}}}})",
          hash));
    };
  }
  auto got = agent.call("lorimet_get", Value::parse(R"({"key":"shop:fact:a"})"));
  ASSERT_TRUE(got) << got.error();
  const auto reports = requests("/report");
  // The agent marks the fact stale and lists the file whose hash no longer matches. It then posts
  // a single report naming its MCP client name and namespace.
  EXPECT_EQ(compact(*got),
            R"({"key":"shop:fact:a","sources":["src/a.rs"],"fact":"stale","stale_sources":["src/a.rs"]})");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body,
            R"({"client":"grok-shell-","namespace":"shop","facts":[["shop:fact:a","stale"]]})");
}

}  // namespace
}  // namespace lorimet::demo
