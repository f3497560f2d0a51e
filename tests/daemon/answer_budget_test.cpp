// The answer budget: what a large answer holds while it is sent is counted, given back once
// the answer goes, and an answer past the budget waits its turn or is refused saying why.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "app/daemon/answer_budget.hpp"
#include "app/daemon/serve.hpp"
#include "app/exec/exec.hpp"
#include "app/tools/dispatch.hpp"
#include "app/tools/session.hpp"
#include "core/db.hpp"
#include "support/answer_turn.hpp"

using namespace lorimet::daemon;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(AnswerBudget, CountsLargeAnswersUntilTheyGo) {
  auto budget = std::make_shared<AnswerBudget>(10 * kMiB);
  // Small answers are not counted.
  auto small = budget->admit(AnswerBudget::kLarge - 1, 0ms);
  ASSERT_TRUE(small);
  EXPECT_EQ(budget->in_flight(), 0u);

  auto first = budget->admit(6 * kMiB, 0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(budget->in_flight(), 6 * kMiB);
  auto second = budget->admit(4 * kMiB, 0ms);  // exactly fills the budget
  ASSERT_TRUE(second);
  EXPECT_EQ(budget->in_flight(), 10 * kMiB);

  // Past the budget, with no patience: refused, saying how much is in flight and what to do.
  auto third = budget->admit(2 * kMiB, 0ms);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), AnswerBudget::refused_text(10 * kMiB, 10 * kMiB, 2 * kMiB));
  EXPECT_EQ(third.error(),
            "the daemon is sending 10 MiB of answers, its limit being 10 MiB: this answer of 2 MiB "
            "was not sent; ask again in a moment, or ask for less (a limit, or a key prefix)");
  EXPECT_EQ(budget->in_flight(), 10 * kMiB);

  // An answer made where nothing may wait is counted all the same, never refused.
  {
    auto counted = budget->count(2 * kMiB);
    EXPECT_EQ(budget->in_flight(), 12 * kMiB);
  }
  EXPECT_EQ(budget->in_flight(), 10 * kMiB);
  EXPECT_EQ(budget->returned(), 1u);

  // An answer sent gives its bytes back (and its memory to the system).
  first->reset();
  EXPECT_EQ(budget->in_flight(), 4 * kMiB);
  EXPECT_EQ(budget->returned(), 2u);
  second->reset();
  EXPECT_EQ(budget->in_flight(), 0u);
  EXPECT_EQ(budget->returned(), 3u);

  // With nothing in flight, one answer goes whatever its size.
  auto huge = budget->admit(100 * kMiB, 0ms);
  ASSERT_TRUE(huge);
  EXPECT_EQ(budget->in_flight(), 100 * kMiB);
}

TEST(AnswerBudget, AWaitingAnswerGoesOnceThereIsRoom) {
  auto budget = std::make_shared<AnswerBudget>(4 * kMiB);
  auto held = budget->admit(3 * kMiB, 0ms);
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return budget->admit(2 * kMiB, 600s); });
  held->reset();
  auto admitted = waiting.get();
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(budget->in_flight(), 2 * kMiB);
}

TEST(AnswerBudget, AStopEndsTheWait) {
  StopSignal stop;
  auto budget = std::make_shared<AnswerBudget>(4 * kMiB, stop);
  auto held = budget->admit(3 * kMiB, 0ms);
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return budget->admit(2 * kMiB, 600s); });
  stop.fire();
  auto refused = waiting.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AnswerBudget::refused_text(3 * kMiB, 4 * kMiB, 2 * kMiB));
}

TEST(AnswerBudget, AnAdmittedAnswerHoldsItsTicketUntilItIsDropped) {
  auto budget = std::make_shared<AnswerBudget>(4 * kMiB);
  {
    auto let = admitted(budget, text(200, std::string(2 * kMiB, 'x')));
    ASSERT_TRUE(let);
    EXPECT_EQ(budget->in_flight(), 2 * kMiB);
    EXPECT_EQ(let->body.size(), 2 * kMiB);
  }
  EXPECT_EQ(budget->in_flight(), 0u);
  // Without a budget nothing is counted.
  auto plain = admitted(nullptr, text(200, std::string(2 * kMiB, 'x')));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->hold, nullptr);
}

// A listing takes its turn before it builds its answer, for what the build will hold; the answer
// made then holds its own size in the turn's place.
TEST(AnswerBudget, ABuildTakesItsTurnBeforeItMakesTheAnswer) {
  auto budget = std::make_shared<AnswerBudget>(100 * kMiB);
  Turn turn;
  std::uint64_t during = 0;
  auto r = built_in_turn(budget, [&] {
    EXPECT_TRUE(lorimet::support::answer_turn::take(2 * kMiB));
    during = budget->in_flight();
    return text(200, std::string(3 * kMiB, 'x'));
  }, turn);
  EXPECT_EQ(during, 2 * kMiB * AnswerBudget::kBuildCost);
  ASSERT_GT(turn.held.use_count(), 0);
  EXPECT_FALSE(turn.refused);
  {
    auto let = admitted(budget, std::move(r), true, std::move(turn));
    ASSERT_TRUE(let);
    EXPECT_EQ(budget->in_flight(), 3 * kMiB);  // the real size, the turn given back
  }
  EXPECT_EQ(budget->in_flight(), 0u);

  // No room and the daemon stopping: the build is told so and does not make its answer; the
  // refusal is the budget's own text.
  StopSignal stop;
  auto full = std::make_shared<AnswerBudget>(4 * kMiB, stop);
  auto held = full->admit(3 * kMiB, 0ms);
  ASSERT_TRUE(held);
  stop.fire();
  bool built = false;
  Turn refused;
  built_in_turn(full, [&] {
    if (lorimet::support::answer_turn::take(kMiB)) built = true;
    return 0;
  }, refused);
  EXPECT_FALSE(built);
  ASSERT_TRUE(refused.refused);
  EXPECT_EQ(*refused.refused, AnswerBudget::refused_text(3 * kMiB, 4 * kMiB, kMiB * AnswerBudget::kBuildCost));
  EXPECT_EQ(refused.held.use_count(), 0);
  EXPECT_EQ(full->in_flight(), 3 * kMiB);

  // Outside a daemon's request, or without a budget, nothing waits and nothing is counted.
  EXPECT_TRUE(lorimet::support::answer_turn::take(1u << 30));
  Turn none;
  built_in_turn(nullptr, [] { return lorimet::support::answer_turn::take(1u << 30).has_value(); }, none);
  EXPECT_EQ(none.held.use_count(), 0);
  EXPECT_FALSE(none.refused);
}

// Both roads of a listing (the command line's `ls`, the MCP `lorimet_list`) ask for their turn
// with the bytes of the keys and values they will carry, before building.
TEST(AnswerBudget, ListingsAskForTheBytesTheyWillCarry) {
  using lorimet::core::db::Db;
  Db db = Db::build("main");
  std::uint64_t carried = 0;
  for (const auto& [key, size] : {std::pair{"a:1", 10}, {"a:2", 5000}, {"b:1", 70}}) {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes(std::string(size, 'v'));
    ASSERT_TRUE(db.put("main", key, v));
    if (std::string_view(key).starts_with("a:")) carried += 3 + size;
  }
  struct Road {
    const char* name;
    std::function<bool()> list;
  };
  auto session = lorimet::tools::dispatch::Session::create(db);
  const std::vector<Road> roads{
      {"ls",
       [&] {
         const lorimet::exec::Context context{.namespace_ = "default", .writer = "t", .project_root = std::nullopt,
                                              .shared = lorimet::tools::Shared::in_memory()};
         return lorimet::exec::execute_in(db, "main", lorimet::cli::Command{lorimet::cli::Command::Ls{"a:", std::nullopt, false}},
                                          context)
             .has_value();
       }},
      {"lorimet_list",
       [&] {
         const auto& handlers = *lorimet::tools::dispatch::builtin_handlers();
         return handlers.find("lorimet_list")->second(*session, "main", {{"prefix", "a:"}}).has_value();
       }},
  };
  for (const auto& road : roads) {
    std::vector<std::uint64_t> asked;
    {
      lorimet::support::answer_turn::Scope scope([&](std::uint64_t bytes) {
        asked.push_back(bytes);
        return std::expected<std::shared_ptr<void>, std::string>(nullptr);
      });
      EXPECT_TRUE(road.list()) << road.name;
    }
    EXPECT_EQ(asked, std::vector<std::uint64_t>{carried}) << road.name;
    // Refused its turn, the listing fails with the refusal's text and builds nothing.
    lorimet::support::answer_turn::Scope no([](std::uint64_t) {
      return std::expected<std::shared_ptr<void>, std::string>(std::unexpected("no room"));
    });
    EXPECT_FALSE(road.list()) << road.name;
    EXPECT_EQ(no.refused(), std::optional<std::string>("no room")) << road.name;
  }
}

}  // namespace
