// The reaper of children nobody waits for: each one handed over is reaped by its id as it ends,
// children it was not given are left to their owner, its thread ends with the last child, and
// a watch tells when a process is gone.
#include "support/reaper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

namespace reaper = lorimet::support::reaper;
namespace process = lorimet::support::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t start(const std::string& shell_text) {
  auto pid = process::spawn_detached(process::shell(shell_text), -1);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error());
  return pid ? *pid : -1;
}

// Whether `pid` is still a child of this process that nobody has reaped (running or a zombie).
bool unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

TEST(Reaper, ReapsWhatItWasGivenAndLeavesTheRest) {
  // A sanitizer starts a thread of its own with the first thread of the process.
  std::thread([] {}).join();
  const std::size_t before = threads();
  const pid_t mine = start("exit 0");
  std::vector<pid_t> given;
  for (int i = 0; i < 20; ++i) given.push_back(start("sleep 0.0" + std::to_string(i % 10)));
  for (pid_t pid : given) reaper::adopt(pid);
  for (pid_t pid : given)
    EXPECT_TRUE(within(2s, [&] { return !unreaped(pid); })) << pid;
  for (pid_t pid : given) EXPECT_FALSE(reaper::adopted(pid));

  // The child it was not given is still there for its owner to take.
  EXPECT_TRUE(unreaped(mine));
  int status = 0;
  EXPECT_EQ(::waitpid(mine, &status, 0), mine);
  // The thread ends with the last child.
  EXPECT_TRUE(within(2s, [&] { return threads() == before; })) << threads() << " vs " << before;
}

TEST(Reaper, AChildTheOwnerTookFirstIsForgotten) {
  const pid_t pid = start("sleep 0.05");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper::adopt(pid);  // gone already
  EXPECT_FALSE(reaper::adopted(pid));

  const pid_t other = start("sleep 0.2");
  reaper::adopt(other);
  EXPECT_TRUE(reaper::adopted(other));
  // The host waits for it too (as its waitpid(-1) could): whoever comes first takes it, and
  // the reaper lets go of it either way.
  const pid_t taken = ::waitpid(other, &status, 0);
  EXPECT_TRUE(taken == other || (taken == -1 && errno == ECHILD)) << taken;
  EXPECT_TRUE(within(2s, [&] { return !reaper::adopted(other); }));
}

TEST(Reaper, WatchWaitsUntilGoneAndReaped) {
  const pid_t pid = start("sleep 30");
  reaper::adopt(pid);
  reaper::Watch watch(pid);
  EXPECT_FALSE(watch.wait_gone(Clock::now() + 50ms));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(watch.wait_gone(Clock::now() + 5s));
  // Gone means reaped as well, at the moment the wait returns.
  EXPECT_FALSE(unreaped(pid));
  EXPECT_FALSE(reaper::adopted(pid));

  // A child not handed over: gone once it has ended, reaped or not.
  const pid_t kept = start("exit 0");
  reaper::Watch ended(kept);
  EXPECT_TRUE(ended.wait_gone(Clock::now() + 5s));
  EXPECT_TRUE(unreaped(kept));
  int status = 0;
  EXPECT_EQ(::waitpid(kept, &status, 0), kept);
  // An id nobody holds any more is gone at once.
  reaper::Watch none(kept);
  EXPECT_TRUE(none.wait_gone(Clock::now()));
}

}  // namespace
