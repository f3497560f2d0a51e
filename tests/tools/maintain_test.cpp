// Maintenance tasks in tool calls: the upkeep filing them from a session, and finishing one by
// checking, merging or discarding the fork the work was done on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/guard/policy.hpp"
#include "app/tools/session.hpp"
#include "tests/common/guards_test_support.hpp"
#include "tests/common/pin_policy.hpp"
#include "tests/common/published.hpp"
#include "tests/common/tool_session.hpp"
#include "support/json_read.hpp"

namespace lorimet::tools::dispatch {
namespace {

using lorimet::core::db::Db;
using support::json::Value;

// Exercises the session's upkeep pass, tend, and the task tool's done action for the maintenance
// tasks it files. tend files a size task under proj:task: when a branch carries an oversized note,
// and may announce it on an event bus. Marking such a task done requires a fork of the task's
// branch, which is checked and then either merged or discarded with a recorded lesson. A global
// environment points the policy at a path that does not exist, and one test runs in a child
// process with a machine policy file named through an environment variable. TendTest adds a bus
// and a subscription so announcements can be counted, and MaintenanceDoneTest files the task in
// SetUp so each of its tests starts with the task open on main.
const auto* const kPinPolicy =
    ::testing::AddGlobalTestEnvironment(new guards_test::PinPolicy("/nonexistent/lorimet-maintain-test/policy.toml"));

// Over the size limit: the upkeep files "maintain-size-1".
void make_big(Db& db, std::string_view branch = "main") {
  lorimet::core::entry::Value v;
  // ASSERT_TRUE inside a void helper only returns from the helper, so a caller whose put failed
  // keeps running into its own checks.
  v.value = lorimet::core::entry::Bytes(std::string(300'000, 'x'));
  ASSERT_TRUE(db.put(branch, "proj:note:big", v).has_value());
}

class TendTest : public lorimet_test::ToolSessionTest {
 protected:
  // Each fixture instance gets its own bus, and sub subscribes at construction, so it sees
  // everything published during the test body.
  std::shared_ptr<events::Events> bus = std::make_shared<events::Events>();
  events::Subscription sub = bus->subscribe();
};

// The bus and writer are set before tend, so the announcement names the writer as client, the
// branch that was tended and the task kind in detail.
TEST_F(TendTest, AnnouncesEachFiledTaskOnTheBus) {
  s->events = bus;
  s->set_writer("ann");
  ASSERT_TRUE(db.fork("main", "work"));
  make_big(db, "work");
  ASSERT_TRUE(s->tend("work", "proj").has_value());
  const auto seen = lorimet_test::published(sub);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].client, "ann");
  EXPECT_EQ(seen[0].namespace_, "proj");
  EXPECT_EQ(seen[0].operation, "maintain");
  EXPECT_EQ(seen[0].key, "proj:task:maintain-size-1");
  EXPECT_EQ(seen[0].branch, "work");
  EXPECT_EQ(seen[0].detail, "size");
  EXPECT_TRUE(seen[0].ok);
  // db.get yields a result holding a pointer-like entry, and that entry is truthy only when the
  // key exists on the branch.
  EXPECT_TRUE(*db.get("work", "proj:task:maintain-size-1"));

  // Already fired: nothing new to announce.
  ASSERT_TRUE(s->tend("work", "proj").has_value());
  // The second tend still succeeds, and an empty result here shows it filed and announced nothing
  // new for the existing task.
  EXPECT_TRUE(lorimet_test::published(sub).empty());
}

// s->events is never set, so nothing reaches the bus, yet the task is still written.
TEST_F(TendTest, WithoutAnEventHookFilesQuietly) {
  make_big(db);
  ASSERT_TRUE(s->tend("main", "proj").has_value());
  EXPECT_TRUE(*db.get("main", "proj:task:maintain-size-1"));
  EXPECT_TRUE(lorimet_test::published(sub).empty());
}

// Tending a branch that was never created surfaces the store's failure as the Store kind of
// ToolError, and nothing is announced for it.
TEST_F(TendTest, AStoreFailureIsAStoreError) {
  s->events = bus;
  auto r = s->tend("gone", "proj");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<ToolError::Store>(), nullptr) << r.error().text();
  EXPECT_TRUE(lorimet_test::published(sub).empty());
}

// Runs only inside the child started by TendPolicy.RefusedByTheMachinePolicy, where
// maintenance_tasks = false: tend still returns success but neither writes the task nor publishes.
TEST(TendPolicyChild, RefusedPublishesNothing) {
  GUARDS_CHILD_ONLY();
  Db db = Db::build("main");
  auto s = Session::in_namespace(db, "proj");
  auto bus = std::make_shared<events::Events>();
  auto sub = bus->subscribe();
  s->events = bus;
  make_big(db);
  ASSERT_TRUE(s->tend("main", "proj").has_value());
  EXPECT_TRUE(lorimet_test::published(sub).empty());
  EXPECT_EQ(*db.get("main", "proj:task:maintain-size-1"), nullptr);
}

// Writes a machine policy that turns maintenance tasks off into a temporary directory, then runs
// the child test in a new process with LORIMET_TEST_MACHINE_FILE pointing at that file.
TEST(TendPolicy, RefusedByTheMachinePolicy) {
  guards_test::TempDir dir;
  const std::string machine = dir.write("policy.toml", "maintenance_tasks = false\n").string();
  guards_test::run_child("TendPolicyChild.RefusedPublishesNothing",
                         {{"LORIMET_TEST_MACHINE_FILE", machine}});
}

// A size task filed on main, and the helpers to finish it.
class MaintenanceDoneTest : public lorimet_test::ToolSessionTest {
 protected:
  static constexpr const char* kKey = "proj:task:maintain-size-1";

  // Every test starts with the size task open on main, and a failed assertion here stops the test
  // before its body runs.
  void SetUp() override {
    make_big(db);
    ASSERT_TRUE(s->tend("main", "proj").has_value());
    ASSERT_TRUE(*db.get("main", kKey));
  }
  // A fork of `from` where the big note is made small (passes) or a note is added (fails).
  void fork(std::string_view name, bool passing, std::string_view from = "main") {
    ASSERT_TRUE(db.fork(from, name));
    lorimet::core::entry::Value v;
    // The passing fork overwrites the 300,000-byte note with 5 bytes, while the failing one keeps
    // it and adds a 4-byte note, so its total grows.
    v.value = lorimet::core::entry::Bytes(std::string(passing ? "small" : "more"));
    ASSERT_TRUE(db.put(name, passing ? "proj:note:big" : "proj:note:more", v).has_value());
  }
  // more is spliced in just before the closing brace, so it must begin with a comma, as in
  // ,"fork":"f".
  Value done(std::string_view more = "") {
    return ok("lorimet_task", std::string(R"({"action":"done","id":"maintain-size-1")") +
                                  std::string(more) + "}");
  }
  std::string status() {
    // Reads the task's JSON on main and returns its status, dereferencing without checks, so the
    // task must exist.
    auto got = db.get("main", kKey);
    return support::json_read::parse((*got)->value.view())->at("status").get<std::string>();
  }
  // The fixture session never sets a writer, so its lessons are counted under the unknown client
  // row. When proj has no row yet, this returns 0.
  std::uint64_t lessons_recorded() {
    const Value stats = s->shared->sidecar.stats("proj");
    const Value* row = &stats["projects"];
    if (!row->contains("proj")) return 0;
    return (*row)["proj"]["unknown client"]["lessons_recorded"].get<std::uint64_t>();
  }
};

// A missing fork and a null fork are refused with the same text, and the unchanged head shows that
// the refusal wrote nothing.
TEST_F(MaintenanceDoneTest, NeedsAFork) {
  const std::string before = head();
  EXPECT_EQ(fails("lorimet_task", R"({"action":"done","id":"maintain-size-1"})").text(),
            "`proj:task:maintain-size-1` is maintenance: do the work on a fork, then mark it done "
            "with `fork` naming that fork, so Lorimet can check it before merging");
  EXPECT_EQ(fails("lorimet_task", R"({"action":"done","id":"maintain-size-1","fork":null})").text(),
            fails("lorimet_task", R"({"action":"done","id":"maintain-size-1"})").text());
  EXPECT_EQ(head(), before);

  // An ordinary task: a mistyped fork is refused, a null one is no fork at all.
  ok("lorimet_task", R"({"action":"add","id":"plain","title":"P"})");
  // The type check on fork also applies to an ordinary task, while a null fork is treated as
  // absent and the plain done goes ahead.
  EXPECT_EQ(fails("lorimet_task", R"({"action":"done","id":"plain","fork":5})").text(),
            "`fork` must be a string, got 5");
  EXPECT_EQ(ok("lorimet_task", R"({"action":"done","id":"plain","fork":null})")["status"], "done");
}

// The session stands on the fork itself when marking done. A successful merge deletes fork f and
// moves the session back to main, which the reply reports as current_branch.
TEST_F(MaintenanceDoneTest, APassingForkIsMergedFromWhereTheAgentStands) {
  fork("f", true);
  s->set_branch("f");
  const Value r = done(R"(,"fork":"f")");
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["accepted"], true);
  EXPECT_EQ(r["merged"], "f");
  // now_ready is absent on the merging path but present on the plain done below.
  EXPECT_FALSE(r.contains("now_ready"));
  EXPECT_EQ(r["current_branch"], "main");
  EXPECT_EQ(s->branch(), "main");
  EXPECT_FALSE(db.has_branch("f"));
  EXPECT_EQ(status(), "done");
  EXPECT_EQ((*db.get("main", "proj:note:big"))->value.view(), "small");

  // Already done: the ordinary done, without any fork check.
  const Value again = done(R"(,"fork":"nope")");
  EXPECT_EQ(again["status"], "done");
  EXPECT_FALSE(again.contains("merged"));
  EXPECT_TRUE(again.contains("now_ready"));
}

// A fork that grew the project is refused. The task stays open, a lesson quoting the reason is
// written on main and counted in the sidecar, and the fork is deleted.
TEST_F(MaintenanceDoneTest, AFailingForkIsDiscardedWithALesson) {
  fork("g", false);
  const Value r = done(R"(,"fork":"g")");
  EXPECT_EQ(r["status"], "open");
  EXPECT_EQ(r["accepted"], false);
  const std::string reason = r["reason"];
  EXPECT_TRUE(reason.starts_with("the project did not get smaller: ")) << reason;
  EXPECT_EQ(r["lesson"]["lesson"], "maintenance on g was not merged: " + reason);
  EXPECT_EQ(r["lesson"]["branch"], "main");
  EXPECT_TRUE(*db.get("main", r["lesson"]["key"].get<std::string>()));
  EXPECT_EQ(r["discarded"], "g");
  EXPECT_FALSE(db.has_branch("g"));
  EXPECT_EQ(lessons_recorded(), 1u);
  EXPECT_EQ(status(), "open");

  // A fork that does not exist: a reason, and nothing to discard.
  const Value missing = done(R"(,"fork":"nope")");
  EXPECT_EQ(missing["accepted"], false);
  EXPECT_EQ(missing["reason"], "`nope` is not a fork to check; do the work on a fork of `main`");
  EXPECT_FALSE(missing.contains("lesson"));
  EXPECT_FALSE(missing.contains("discarded"));
  EXPECT_EQ(lessons_recorded(), 1u);
}

// theirs is forked from side, not from main, so the check refuses it before any merge or discard.
// Its head is unchanged, no proj:lesson: key appears on main, and the task stays open.
TEST_F(MaintenanceDoneTest, AnotherBranchNamedAsTheForkSurvives) {
  // Somebody's work two forks away from main: refused, but not thrown away.
  fork("side", true);
  fork("theirs", true, "side");
  const std::string theirs = head("theirs");
  const Value r = done(R"(,"fork":"theirs")");
  EXPECT_EQ(r["accepted"], false);
  EXPECT_EQ(r["reason"], "`theirs` was not forked from `main`, where the task is");
  EXPECT_FALSE(r.contains("lesson"));
  EXPECT_FALSE(r.contains("discarded"));
  EXPECT_EQ(head("theirs"), theirs);
  EXPECT_EQ(lessons_recorded(), 0u);
  EXPECT_EQ(db.list("main", "proj:lesson:")->size(), 0u);
  EXPECT_EQ(status(), "open");
}

// A second session claims the task as another writer. The fixture session's done then changes
// nothing, names the holder, and leaves both the fork's head and the claimed status as they were.
TEST_F(MaintenanceDoneTest, AnotherHolderLeavesTheForkAlone) {
  fork("f", true);
  auto bob = Session::in_namespace(db, "proj");
  // Sharing shared makes the other session's claim visible to s, since each created session
  // otherwise starts with its own shared state.
  bob->shared = s->shared;
  bob->set_writer("bob");
  ASSERT_TRUE(bob->call("lorimet_task", lorimet_test::json(R"({"action":"claim","id":"maintain-size-1"})")));
  const std::string fork_head = head("f");
  EXPECT_EQ(handled("lorimet_task", R"({"action":"done","id":"maintain-size-1","fork":"f"})"),
            R"({"action":"done","key":"proj:task:maintain-size-1","changed":false,"held_by":"bob"})");
  EXPECT_EQ(head("f"), fork_head);
  EXPECT_EQ(status(), "claimed");
}

}  // namespace
}  // namespace lorimet::tools::dispatch
