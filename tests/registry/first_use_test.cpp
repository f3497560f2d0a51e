// The process-wide registry under concurrent first use: eight threads that make the first call
// at once all wait for the one decoding and see the same list (run under TSan too). Each case
// runs in a fresh process, so its call really is the first.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/registry/registry.hpp"

namespace lorimet::registry {
namespace {

template <class Call>
int race(Call call) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<const std::vector<Client>*> seen(kThreads);
  std::vector<std::string> displays(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      displays[i] = call();
      seen[i] = &cached();
    });
  }
  for (std::thread& t : threads) t.join();
  int faults = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (seen[i] != seen[0] || seen[i]->size() != 16) ++faults;
    if (displays[i] != displays[0]) ++faults;
  }
  return faults;
}

TEST(RegistryFirstUse, EightThreadsShareOneDecoding) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(race([] { return display_for_writer("grok-shell-1"); })),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(race([] { return find("zed")->display; })),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(race([] { return ids().back(); })), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lorimet::registry
