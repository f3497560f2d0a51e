// Request bodies the engine refuses, and the replies of requests that find nothing to do. A
// refused request touches no session, the store, the bus or the journal.
#include <gtest/gtest.h>

#include "tests/autopilot_engine/fixture.hpp"

namespace lorimet_test {
namespace {

class RequestTest : public EngineTest {};

TEST_F(RequestTest, Table) {
  // A session with an open fork, an edit sweep under way and a note waiting: a refused request
  // must leave all of it as it is.
  auto s = session();
  ASSERT_EQ(ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf x","tool_use_id":"t1"})"),
            R"({"sessions":1,"forked":["autopilot/main/1"]})");
  ASSERT_EQ(ok(R"({"action":"edit","client":"claude-code","namespace":"shop","file":"a"})"),
            R"({"sessions":1,"forked":[]})");
  published();
  const auto before_state = [&] {
    auto state = s->autopilot();
    return std::tuple(state->notes.size(), state->open, state->edited);
  };
  const auto state = before_state();
  const auto branches = db.branches().size();
  const auto entries = journal().size();

  const struct {
    std::string body;
    unsigned status;
    std::string answer;  // the error's message, or the reply as compact JSON
  } cases[] = {
      {R"([{"action":"fork"}])", 400, "the request names no action"},
      {R"("fork")", 400, "the request names no action"},
      {"null", 400, "the request names no action"},
      {"{}", 400, "the request names no action"},
      {R"({"action":3})", 400, "the request names no action"},
      {R"({"action":null,"client":"claude-code"})", 400, "the request names no action"},
      {R"({"action":""})", 400, "`` is not an autopilot action"},
      {R"({"action":"Fork"})", 400, "`Fork` is not an autopilot action"},
      {R"({"action":"fork "})", 400, "`fork ` is not an autopilot action"},
      // Client first, then namespace, then the action's own fields in order.
      {R"({"action":"fork","namespace":"shop","command":"rm -rf x"})", 400, "the request needs `client`"},
      {R"({"action":"fork","client":"","namespace":"shop","rule":"rm","command":"x"})", 400, "the request needs `client`"},
      {R"({"action":"fork","client":null,"namespace":"shop","rule":"rm","command":"x"})", 400, "the request needs `client`"},
      {R"({"action":"fork","client":7,"namespace":"shop","rule":"rm","command":"x"})", 400, "the request needs `client`"},
      {R"({"action":"fork","client":"claude-code","rule":"rm","command":"x"})", 400, "the request needs `namespace`"},
      {R"({"action":"fork","client":"claude-code","namespace":"shop","command":"x"})", 400, "the request needs `rule`"},
      {R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm"})", 400, "the request needs `command`"},
      {R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":""})", 400, "the request needs `command`"},
      {R"({"action":"edit","client":"claude-code","namespace":"shop","max_files":1})", 400, "the request needs `file`"},
      {R"({"action":"open","client":"claude-code"})", 400, "the request needs `namespace`"},
      {R"({"action":"settle","client":"claude-code","namespace":"shop"})", 400, "the request needs `outcome`"},
      {R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":""})", 400, "the request needs `outcome`"},
      {R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"pass"})", 400, "`outcome` must be passed, failed or none"},
      {R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"Passed"})", 400, "`outcome` must be passed, failed or none"},
      {R"({"action":"settle","namespace":"shop","outcome":"pass"})", 400, "the request needs `client`"},
      {R"({"action":"cursor"})", 400, "the request needs `worktree`"},
      {R"({"action":"cursor","worktree":""})", 400, "the request needs `worktree`"},
      // Requests that are fine but find nothing to do.
      {R"({"action":"cursor","worktree":"/never/seen"})", 200, R"({"cursor":null})"},
      {R"({"action":"status"})", 200, R"({"namespace":"default","open":[],"kept_forks":["autopilot/main/1"],"orphans":[],"journal":[]})"},
      {R"({"action":"status","namespace":7})", 200, R"({"namespace":"default","open":[],"kept_forks":["autopilot/main/1"],"orphans":[],"journal":[]})"},
      {R"({"action":"fork","client":"codex","namespace":"shop","rule":"rm","command":"x"})", 200, R"({"sessions":0,"forked":[]})"},
      {R"({"action":"edit","client":"claude-code","namespace":"elsewhere","file":"b","max_files":0})", 200, R"({"sessions":0,"forked":[]})"},
      {R"({"action":"open","client":"claude-code","namespace":"shop","tool_use_id":"t2"})", 200, R"({"open":[]})"},
      {R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"passed","tool_use_id":"t2"})", 200, R"({"settled":[]})"},
  };
  for (const auto& c : cases) {
    const auto r = post(c.body);
    if (c.status == 200) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message;
      EXPECT_EQ(lorimet::support::json::compact(*r), c.answer) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().code, c.status) << c.body;
      EXPECT_EQ(r.error().message, c.answer) << c.body;
    }
    EXPECT_EQ(before_state(), state) << c.body;
    EXPECT_EQ(s->branch(), "autopilot/main/1") << c.body;
    EXPECT_EQ(db.branches().size(), branches) << c.body;
    EXPECT_EQ(journal().size(), entries) << c.body;
    EXPECT_TRUE(published().empty()) << c.body;
  }
}

TEST_F(RequestTest, OpenListsForksWithTheirSessionIds) {
  auto a = session();
  auto b = session();
  a->set_session_id("session-a");
  b->set_session_id("session-b");
  ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf x","tool_use_id":"t1"})");
  const std::string both =
      R"({"open":[{"fork":"autopilot/main/1","parent":"main","rule":"rm","action":"rm -rf x","kind":"command","session":"session-a"},)"
      R"({"fork":"autopilot/main/2","parent":"main","rule":"rm","action":"rm -rf x","kind":"command","session":"session-b"}]})";
  EXPECT_EQ(ok(R"({"action":"open","client":"claude-code","namespace":"shop"})"), both);
  EXPECT_EQ(ok(R"({"action":"open","client":"claude-code","namespace":"shop","tool_use_id":"t1"})"), both);
  EXPECT_EQ(ok(R"({"action":"open","client":"claude-code","namespace":"shop","tool_use_id":""})"), R"({"open":[]})");
  EXPECT_TRUE(published().size() == 3) << "two forks and the shared notice; open publishes nothing";
}

TEST_F(RequestTest, CursorGivesTheSavedPosition) {
  shared->sidecar.set_reflog_cursor("/repo/.git", 18446744073709551615u);
  EXPECT_EQ(ok(R"({"action":"cursor","worktree":"/repo/.git"})"), R"({"cursor":18446744073709551615})");
}

}  // namespace
}  // namespace lorimet_test
