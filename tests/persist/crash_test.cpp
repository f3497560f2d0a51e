// Kills a writer at random moments and checks that every put it was told had succeeded is
// there after the directory is opened again. The writer is this test program run again as a
// child (posix_spawn) in the CrashChild.Write mode; it reports each acknowledged put on its
// stdout, so the parent knows exactly what was promised when the SIGKILL lands.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/store.hpp"
#include "tests/common/child_process.hpp"
#include "tests/core/values.hpp"

namespace persist = lorimet::persist;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorimet_test::val;

namespace {

// Child: opens LORIMET_TEST_CRASH_DIR under `always` and puts "r{round}-{t}-{i}" from
// LORIMET_TEST_CRASH_THREADS threads until killed, each on its own branch "w{t}" or, with
// LORIMET_TEST_CRASH_ONE_BRANCH, all on "main", reporting "{t} {i}" after each put returns
// successfully.
TEST(CrashChild, Write) {
  const char* dir = std::getenv("LORIMET_TEST_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "only run as a child";
  const std::string round = std::getenv("LORIMET_TEST_CRASH_ROUND");
  const int threads = std::atoi(std::getenv("LORIMET_TEST_CRASH_THREADS"));
  const bool one_branch = std::getenv("LORIMET_TEST_CRASH_ONE_BRANCH") != nullptr;
  auto o = persist::Store::open(dir, {});
  if (!o) {
    lorimet_test::say("failed " + o.error().message());
    return;
  }
  for (int t = 0; t < threads; ++t) {
    std::string b = fmt::format("w{}", t);
    if (!o->db.has_branch(b)) (void)o->db.create_branch(b, *o->db.head("main"));
  }
  lorimet_test::say("ready");
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        auto r = o->db.put(one_branch ? std::string("main") : fmt::format("w{}", t),
                           fmt::format("r{}-{}-{}", round, t, i), val(fmt::format("{}", i)));
        if (!r) {
          lorimet_test::say("failed " + r.error().to_string());
          return;
        }
        lorimet_test::say(fmt::format("{} {}", t, i));
      }
    });
  for (auto& th : ts) th.join();
}

TEST(Crash, AcknowledgedPutsSurviveSigkill) {
  const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("crash-{}", ::getpid());
  fs::remove_all(dir);
  std::mt19937 rng(std::random_device{}());
  constexpr int kRounds = 50;
  // A safety net for a loaded machine; 50 rounds normally take 4 to 8 s. The first 20 rounds
  // run whatever the budget says, within a hard deadline.
  constexpr int kAtLeast = 20;
  const auto start = std::chrono::steady_clock::now();
  const auto budget = start + 14s, deadline = start + 90s;
  int rounds = 0;
  std::uint64_t total_acked = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (now >= budget && rounds >= kAtLeast)) break;
    SCOPED_TRACE(fmt::format("round {}", round));
    // One writer; four on four branches; thirty-two on one branch (their puts share syncs).
    const int threads = round % 3 == 0 ? 1 : round % 3 == 1 ? 4 : 32;
    const bool one_branch = threads == 32;
    std::vector<std::pair<std::string, std::string>> env = {
        {"LORIMET_TEST_CRASH_DIR", dir.string()},
        {"LORIMET_TEST_CRASH_ROUND", std::to_string(round)},
        {"LORIMET_TEST_CRASH_THREADS", std::to_string(threads)}};
    if (one_branch) env.emplace_back("LORIMET_TEST_CRASH_ONE_BRANCH", "1");
    lorimet_test::Child c("CrashChild.Write", env);
    ASSERT_TRUE(c.started());
    std::optional<std::string> line;
    do line = c.read_line(10s);
    while (line && *line != "ready" && !line->starts_with("failed"));
    ASSERT_EQ(line, "ready");
    // On a slow machine (sanitizers, a busy disk) a put can take longer than the whole window
    // below, and a run could then kill every writer before its first acknowledgement and check
    // nothing. Every other round waits for one acknowledged put first; the others still kill at
    // any moment, before the first put included.
    std::optional<std::string> first;
    if (round % 2 == 1) {
      first = c.read_line(10s);
      ASSERT_TRUE(first) << "no put acknowledged within 10 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 30)(rng)));
    c.kill();
    c.wait();
    // Everything the child acknowledged before it died is still in the pipe.
    std::map<int, int> acked;  // thread -> number of acknowledged puts
    while ((line = first ? std::exchange(first, std::nullopt) : c.read_line(1s))) {
      ASSERT_FALSE(line->starts_with("failed")) << *line;
      int t = 0, i = 0;
      ASSERT_EQ(std::sscanf(line->c_str(), "%d %d", &t, &i), 2) << *line;
      ASSERT_EQ(i, acked[t]) << "out of order";
      acked[t] = i + 1;
      ++total_acked;
    }
    auto o = persist::Store::open(dir, {});
    ASSERT_TRUE(o) << o.error().message();
    for (int t = 0; t < threads; ++t) {
      const std::string b = one_branch ? "main" : fmt::format("w{}", t);
      int n = acked[t];
      for (int i = 0; i < n; ++i) {
        auto e = o->db.get(b, fmt::format("r{}-{}-{}", round, t, i));
        ASSERT_TRUE(e && *e) << b << " lost acknowledged put " << i << " of " << n << " of writer " << t;
        EXPECT_EQ((*e)->value.str(), std::to_string(i));
      }
      // At most the one put each writer had in flight may have landed unacknowledged.
      for (int i = n + 1; i < n + 3; ++i) {
        auto e = o->db.get(b, fmt::format("r{}-{}-{}", round, t, i));
        EXPECT_TRUE(e && !*e) << b << " holds put " << i << " beyond " << n << " of writer " << t;
      }
    }
    ++rounds;
  }
  ::testing::Test::RecordProperty("rounds", rounds);
  ::testing::Test::RecordProperty("acknowledged_puts", static_cast<int>(total_acked));
  EXPECT_GE(rounds, kAtLeast);
  EXPECT_GT(total_acked, 0u);
  fs::remove_all(dir);
}

}  // namespace
