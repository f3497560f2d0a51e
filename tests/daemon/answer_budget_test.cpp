// The answer budget: what a large answer holds while it is sent is counted, given back once
// the answer goes, and an answer past the budget waits its turn or is refused saying why.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "app/daemon/answer_budget.hpp"
#include "app/daemon/serve.hpp"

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

}  // namespace
