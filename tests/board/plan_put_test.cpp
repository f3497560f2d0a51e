// Putting a whole plan on the board.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/board/fixture.hpp"

namespace lorimet::board {
namespace {

using namespace std::chrono_literals;
using testing::BoardFixture;

using Plan = std::vector<board::plans::PlanTask>;

// Task a is free, b waits on a, and c stands alone with an acceptance command, so a fresh plan
// makes a and c ready.
const Plan kShop = {
    {.id = "a", .title = "first"},
    {.id = "b", .title = "second", .depends_on = {"a"}},
    {.id = "c", .title = "third", .accept = "make test", .timeout_seconds = 60},
};

// Every plan goes into the "shop" namespace under the author name "planner".
struct Plans : BoardFixture, ::testing::Test {
  Result<json::Value> plan(const Plan& p, std::optional<std::string_view> file = std::nullopt,
                           const std::string& branch = "main") {
    return board.plan(db, branch, "shop", p, file, "planner");
  }
  // A failed plan is recorded as a test failure, but an empty Value is returned so the test can go
  // on.
  json::Value planned(const Plan& p, std::optional<std::string_view> file = std::nullopt) {
    auto r = plan(p, file);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : json::Value();
  }
  // The head is compared before and after the call, so a refused plan must have committed nothing.
  void refused(const Plan& p, const std::string& message) {
    const std::string before = head();
    auto r = plan(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), message);
    EXPECT_EQ(head(), before);
  }
};

TEST_F(Plans, NewTasks) {
  json::Value r = planned(kShop);
  // b is missing from ready because a is still open, and commit equals the new head.
  EXPECT_EQ(json::compact(r),
            R"({"action":"plan","namespace":"shop","written":["a","b","c"],"replaced":[],"ready":["a","c"],"plan_file":null,"commit":")" +
                head() + R"("})");
  EXPECT_EQ(last_message(), "plan: 3 tasks in shop");
  // Each task is stored under shop:task:<id> with only the fields it was given, plus status open,
  // no holder and zero claims.
  EXPECT_EQ(json::compact(stored("shop:task:a")),
            R"({"title":"first","status":"open","holder":null,"claims":0})");
  EXPECT_EQ(json::compact(stored("shop:task:b")),
            R"({"title":"second","depends_on":["a"],"status":"open","holder":null,"claims":0})");
  EXPECT_EQ(json::compact(stored("shop:task:c")),
            R"({"title":"third","accept":"make test","timeout_seconds":60,"status":"open","holder":null,"claims":0})");
  // The author is recorded in the entry's metadata, not in the task object.
  EXPECT_EQ((*db.get("main", "shop:task:a"))->meta.at("lorimet.by"), "planner");
}

TEST_F(Plans, WrittenAgainReplacesOpenTasksAndKeepsTheirClaims) {
  planned(kShop);
  const Claimant who{"bob", "s"};
  // Three claims followed by a finish back to open leave a open with a claim count of 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(board.claim(db, "main", "shop:task:a", who, 60).has_value());
  ASSERT_TRUE(board.finish(db, "main", "shop:task:a", who, Target::Open).has_value());
  json::Value r = planned(kShop, "plans/lorimet-plan.toml");
  EXPECT_EQ(r["replaced"], json::Value::parse(R"(["a","b","c"])"));
  EXPECT_EQ(r["plan_file"], "plans/lorimet-plan.toml");
  // The claim count of 3 survives the replacement; the key order differs from that of a freshly
  // written task.
  EXPECT_EQ(json::compact(stored("shop:task:a")),
            R"({"claims":3,"title":"first","status":"open","holder":null})");
  // The plan file is recorded only on tasks that have an acceptance command.
  EXPECT_EQ(stored("shop:task:c")["plan_file"], "plans/lorimet-plan.toml");
  EXPECT_FALSE(stored("shop:task:b").contains("plan_file"));  // no accept, no plan file
}

TEST_F(Plans, ClaimedAndDoneTasksAreNeverReplaced) {
  const std::string claimed =
      "task `b` is already claimed; a plan can replace only tasks that are open and unclaimed, "
      "so give this one another id";
  // A stored status of "Claimed", with a capital C, blocks the plan, and because the refusal
  // writes nothing, a stays absent.
  put_raw("shop:task:b", R"({"title":"b","status":"Claimed"})");
  refused(kShop, claimed);
  EXPECT_EQ(stored("shop:task:a"), nullptr);
  // A stored "claimed" blocks even when no lease is left.
  clock->advance(3600s);
  refused(kShop, claimed);

  put_raw("shop:task:b", R"({"title":"b","status":"done"})");
  refused(kShop, "task `b` is already done; a plan can replace only tasks that are open and "
                 "unclaimed, so give this one another id");

  // An open task under a live lease taken on another branch: leases cover every branch.
  put_raw("shop:task:b", R"({"title":"b","status":"open"})");
  ASSERT_TRUE(db.fork("main", "side").has_value());
  ASSERT_TRUE(board.claim(db, "side", "shop:task:b", {"bob", "s"}, 60).has_value());
  refused(kShop, claimed);
  // Once that lease runs out the open task is replaced.
  clock->advance(61s);
  EXPECT_EQ(planned(kShop)["replaced"], json::Value::parse(R"(["b"])"));
}

TEST_F(Plans, Normalising) {
  // The title is trimmed and cut to 200 characters, the blank detail and accept are dropped, and
  // with no accept the timeout and plan file are dropped too.
  json::Value r = planned({{.id = "t", .title = fmt::format(" {} ", std::string(250, 'x')), .detail = " \n ",
                            .accept = "   ", .timeout_seconds = 30}},
                          "lorimet-plan.toml");
  EXPECT_EQ(json::compact(stored("shop:task:t")),
            R"({"title":")" + std::string(200, 'x') + R"(","status":"open","holder":null,"claims":0})");
  // Detail and accept are trimmed when they are not blank.
  r = planned({{.id = "d", .title = "t", .detail = " why ", .accept = " make "}});
  EXPECT_EQ(json::compact(stored("shop:task:d")),
            R"({"title":"t","detail":"why","accept":"make","status":"open","holder":null,"claims":0})");
}

TEST_F(Plans, ReadyIsSortedAsText) {
  put_raw("shop:task:done", R"({"title":"d","status":"done"})");
  put_raw("shop:task:open", R"({"title":"o","status":"open"})");
  json::Value r = planned({{.id = "9", .title = "t", .depends_on = {"done"}},
                           {.id = "10", .title = "t"},
                           {.id = "w", .title = "t", .depends_on = {"open"}}});
  // 9 is ready because its dependency is done, w is not because its dependency is open, and as
  // text "10" sorts before "9".
  EXPECT_EQ(r["ready"], json::Value::parse(R"(["10","9"])"));
}

TEST_F(Plans, Refusals) {
  // Unlike check_shape, the board checks the characters of an id, and it does not trim them: the
  // leading space in " a" is refused.
  refused({{.id = "a b", .title = "t"}},
          "`a b` is not a usable task id: up to 64 letters, digits, `.`, `_` or `-`");
  refused({{.id = " a", .title = "t"}},
          "` a` is not a usable task id: up to 64 letters, digits, `.`, `_` or `-`");
  refused({}, "the plan has no tasks; each one is a `[[task]]` with an `id` and a `title`");
  refused({{.id = "a", .title = "t", .depends_on = {"x"}}},
          "task `a` depends on `x`, which is not a task in this project or this plan");
  put_raw("shop:task:p", R"({"title":"p","depends_on":["q"]})");
  put_raw("shop:task:q", R"({"title":"q"})");
  // The stored p depends on q, and the plan's q depends on p, so the cycle runs through the board.
  refused({{.id = "q", .title = "t", .depends_on = {"p"}}},
          "the plan has a cycle, so none of it could ever be ready: p -> q -> p");
  // An unknown branch fails with an engine error, not with a board message.
  auto unknown = plan(kShop, std::nullopt, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().engine(), nullptr);
}

TEST_F(Plans, AHeadThatKeepsMovingWinsAfterSixteenAttempts) {
  int attempts = 0;
  lorimet::core::entry::Value noise;
  noise.value = lorimet::core::entry::Bytes("x");
  // The hook runs once per attempt and moves the head with a put, so every attempt finds its
  // branch moved.
  board.on_transaction = [&](std::string_view branch) {
    ++attempts;
    ASSERT_TRUE(db.put(std::string(branch), "shop:noise", noise).has_value());
  };
  auto r = plan(kShop);
  ASSERT_FALSE(r.has_value());
  // After 16 attempts the plan gives up with the engine's BranchMoved error and stores nothing.
  EXPECT_EQ(attempts, 16);
  ASSERT_NE(r.error().engine(), nullptr);
  EXPECT_TRUE(r.error().engine()->holds<lorimet::core::error::Error::BranchMoved>());
  EXPECT_EQ(stored("shop:task:a"), nullptr);
  // A task claimed between two attempts is judged again by the next one.
  put_raw("shop:task:a", R"({"title":"a"})");
  attempts = 0;
  board.on_transaction = [&](std::string_view branch) {
    // Only the first attempt is disturbed; the second reads a as claimed and refuses instead of
    // retrying.
    if (++attempts == 1) put_raw("shop:task:a", R"({"title":"a","status":"claimed"})");
  };
  r = plan(kShop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(attempts, 2);
  EXPECT_NE(r.error().to_string().find("task `a` is already claimed"), std::string::npos);
}

TEST_F(Plans, APlanRacingClaimsNeverReplacesAClaimedTask) {
  planned(kShop);
  std::atomic<bool> stop{false};
  // The claimer keeps claiming a and finishing it back to open, so a plan may find a either
  // claimed or open.
  std::thread claimer([&] {
    while (!stop) {
      auto r = board.claim(db, "main", "shop:task:a", {"bob", "s"}, 60);
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(board.finish(db, "main", "shop:task:a", {"bob", "s"}, Target::Open).has_value());
    }
  });
  int written = 0;
  for (int i = 0; i < 50; ++i) {
    auto r = plan(kShop);
    if (r) {
      ++written;
    } else {
      // A plan either commits or is refused because a is claimed; no other outcome is allowed.
      EXPECT_NE(r.error().to_string().find("is already claimed"), std::string::npos)
          << r.error().to_string();
    }
  }
  stop = true;
  claimer.join();
  // Each plan commit was made on a board where the task was open: its parent is not a claim.
  auto log = db.log("main");
  ASSERT_TRUE(log.has_value());
  int plans_seen = 0;
  for (const auto& e : *log) {
    // Only plan commits are checked, by reading a in the first parent of each.
    if (e.message != "plan: 3 tasks in shop" || e.parents.empty()) continue;
    ++plans_seen;
    auto parent = db.commit(e.parents[0]);
    ASSERT_TRUE(parent.has_value());
    auto before = lorimet::core::view::ReadView(*parent).get("shop:task:a");
    if (!before) continue;  // the first plan
    EXPECT_EQ(status_of(read_task(before->value.view())), "open");
  }
  // The count includes the planned(kShop) call made before the loop.
  EXPECT_EQ(plans_seen, written + 1);
}

TEST_F(Plans, APlanRacingPutsCommitsOrWritesNothing) {
  std::atomic<bool> stop{false};
  // The writer keeps moving main's head while plans are attempted, so some plans can run out of
  // attempts.
  std::thread writer([&] {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes("x");
    while (!stop) ASSERT_TRUE(db.put("main", "shop:noise", v).has_value());
  });
  int ok = 0, lost = 0;
  for (int i = 0; i < 30; ++i) {
    auto r = plan({{.id = fmt::format("p{}", i), .title = "t"}});
    if (r) {
      ++ok;
      EXPECT_NE(stored("shop:task:p" + std::to_string(i)), nullptr);
    } else {
      ++lost;
      ASSERT_NE(r.error().engine(), nullptr);
      EXPECT_TRUE(r.error().engine()->holds<lorimet::core::error::Error::BranchMoved>());
      // A plan that runs out of attempts leaves no trace of its task.
      EXPECT_EQ(stored("shop:task:p" + std::to_string(i)), nullptr);
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(ok + lost, 30);
}

}  // namespace
}  // namespace lorimet::board
