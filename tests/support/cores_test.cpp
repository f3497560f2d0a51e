// The usable cores are those of the affinity mask, not the machine's: a thread confined to one
// core counts one, however many the machine has, and the count follows the mask as it changes.
#include "support/cores.hpp"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace lorimet::support {
namespace {

TEST(UsableCores, FollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int allowed = CPU_COUNT(&all);
  EXPECT_EQ(usable_cores(), static_cast<std::size_t>(allowed));

  // A thread of its own changes its mask, so the test's own thread keeps all its cores.
  std::size_t one = 0, two = 0;
  bool narrowed = false, widened = false;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int first = -1, second = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      (first < 0 ? first : second) = cpu;
    }
    CPU_SET(first, &set);
    narrowed = ::sched_setaffinity(0, sizeof set, &set) == 0;
    one = usable_cores();
    if (second >= 0) {
      CPU_SET(second, &set);
      widened = ::sched_setaffinity(0, sizeof set, &set) == 0;
      two = usable_cores();
    }
  }).join();
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(one, 1u);
  if (allowed >= 2) {
    ASSERT_TRUE(widened);
    EXPECT_EQ(two, 2u);
  }
}

}  // namespace
}  // namespace lorimet::support
