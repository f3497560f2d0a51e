// Maintenance tasks in tool calls: the upkeep filing them from a session, and finishing one by
// checking, merging or discarding the fork the work was done on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/guard/policy.hpp"
#include "app/tools/dispatch.hpp"
#include "tests/common/guards_test_support.hpp"
#include "tests/common/published.hpp"
#include "tests/common/tool_session.hpp"

namespace lorimet::tools::dispatch {
namespace {

using lorimet_core::db::Db;
using support::json::Value;

// The policy is loaded once per process: pin it to a known machine file before first use. The
// parent process runs with none; a child gets its file from the environment.
class PinPolicy : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* machine = std::getenv("LORIMET_TEST_MACHINE_FILE");
    if (!guards_test::in_child()) ::unsetenv("LORIMET_POLICY_FILE");
    policy::for_tests::set_machine_file(
        machine ? std::string(machine) : std::string("/nonexistent/lorimet-maintain-test/policy.toml"));
  }
};
const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(new PinPolicy);

// Over the size limit: the upkeep files "maintain-size-1".
void make_big(Db& db, std::string_view branch = "main") {
  lorimet_core::entry::Value v;
  v.value = lorimet_core::entry::Bytes(std::string(300'000, 'x'));
  ASSERT_TRUE(db.put(branch, "proj:note:big", v).has_value());
}

class TendTest : public lorimet_test::ToolSessionTest {
 protected:
  std::shared_ptr<events::Events> bus = std::make_shared<events::Events>();
  events::Subscription sub = bus->subscribe();
};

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
  EXPECT_TRUE(*db.get("work", "proj:task:maintain-size-1"));

  // Already fired: nothing new to announce.
  ASSERT_TRUE(s->tend("work", "proj").has_value());
  EXPECT_TRUE(lorimet_test::published(sub).empty());
}

TEST_F(TendTest, WithoutAnEventHookFilesQuietly) {
  make_big(db);
  ASSERT_TRUE(s->tend("main", "proj").has_value());
  EXPECT_TRUE(*db.get("main", "proj:task:maintain-size-1"));
  EXPECT_TRUE(lorimet_test::published(sub).empty());
}

TEST_F(TendTest, AStoreFailureIsAStoreError) {
  s->events = bus;
  auto r = s->tend("gone", "proj");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<ToolError::Store>(), nullptr) << r.error().text();
  EXPECT_TRUE(lorimet_test::published(sub).empty());
}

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

TEST(TendPolicy, RefusedByTheMachinePolicy) {
  guards_test::TempDir dir;
  const std::string machine = dir.write("policy.toml", "maintenance_tasks = false\n").string();
  guards_test::run_child("TendPolicyChild.RefusedPublishesNothing",
                         {{"LORIMET_TEST_MACHINE_FILE", machine}});
}

}  // namespace
}  // namespace lorimet::tools::dispatch
