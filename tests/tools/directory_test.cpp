// The directory of live sessions: which sessions a client id and a namespace address, lookups
// by MCP session id, and ended sessions dropped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tools/session.hpp"

namespace lorimet::tools::dispatch {
namespace {

class DirectoryTest : public ::testing::Test {
 protected:
  lorimet::core::db::Db db = lorimet::core::db::Db::build("main");
  Directory dir;

  std::shared_ptr<Session> live(std::optional<std::string> writer, std::string ns) {
    auto s = Session::in_namespace(db, ns);
    if (writer) s->set_writer(*writer);
    dir.add(s);
    return s;
  }
};

TEST_F(DirectoryTest, AClientInANamespaceAddressesItsNamedSessionsInOrder) {
  auto a = live("claude-code", "shop");
  auto b = live("claude-code", "other");
  auto c = live(std::nullopt, "shop");
  auto d = live("Claude Code", "shop");  // a writer already shown as the display name
  auto e = live("codex-mcp-client", "shop");
  auto f = live("claude-code", "shop");
  auto g = live("claude-code", "Shop");

  const struct {
    std::string client, ns;
    std::vector<std::shared_ptr<Session>> want;
  } cases[] = {
      {"claude-code", "shop", {a, d, f}},
      {"claude-code", "other", {b}},
      {"claude-code", "nowhere", {}},
      // A registry id reaches the sessions whose writer shows as that client.
      {"codex", "shop", {e}},
      {"codex-mcp-client", "shop", {e}},
      // An id no table knows is shown as it is, and matches writers shown the same way.
      {"my-own-agent", "shop", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dir.of(c.client, c.ns), c.want) << c.client << " " << c.ns;

  auto own = live("my-own-agent", "shop");
  EXPECT_EQ(dir.of("my-own-agent", "shop"), std::vector{own});
}

TEST_F(DirectoryTest, EndedSessionsAreNeitherAddressedNorKept) {
  auto a = live("claude-code", "shop");
  std::weak_ptr<Session> gone;
  {
    auto b = live("claude-code", "shop");
    gone = b;
    EXPECT_EQ(dir.of("claude-code", "shop").size(), 2u);
  }
  EXPECT_TRUE(gone.expired()) << "the directory keeps no session alive";
  EXPECT_EQ(dir.of("claude-code", "shop"), std::vector{a});
  EXPECT_EQ(dir.live(), std::vector{a});
}

TEST_F(DirectoryTest, ById) {
  auto a = live("claude-code", "shop");
  auto b = live("claude-code", "shop");
  b->set_session_id("session-b");
  EXPECT_EQ(dir.by_id("session-b"), b);
  EXPECT_EQ(dir.by_id(a->who().second), a);
  EXPECT_EQ(dir.by_id("nobody"), nullptr);
  b.reset();
  EXPECT_EQ(dir.by_id("session-b"), nullptr);
}

}  // namespace
}  // namespace lorimet::tools::dispatch
