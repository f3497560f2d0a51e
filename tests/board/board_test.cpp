#include "app/board/board.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace lorimet::board {
namespace {

TEST(Board, TaskKeyAndClock) {
  EXPECT_EQ(task_key("proj", "maintain-x-1"), "proj:task:maintain-x-1");
  SystemClock clock;
  EXPECT_EQ(clock.debug(), "SystemClock");
  auto before = std::chrono::system_clock::now();
  EXPECT_GE(clock.now(), before);
}

}  // namespace
}  // namespace lorimet::board
