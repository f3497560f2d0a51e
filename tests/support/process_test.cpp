#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/child_process.hpp"
#include "tests/common/test_files.hpp"

namespace {

namespace p = lorimet::support::process;
using namespace std::chrono_literals;

p::Result run_sh(const std::string& text, std::optional<std::chrono::milliseconds> timeout = {},
                 std::size_t tail = 64 * 1024) {
  p::Options o;
  o.argv = p::shell(text);
  o.timeout = timeout;
  o.tail_bytes = tail;
  auto r = p::run(o);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : p::Result{};
}

void expect_no_children() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ExitCodesSignalsAndOutput) {
  struct Case {
    std::string cmd;
    std::optional<int> code, signal;
    std::string out, err;
  };
  const Case cases[] = {
      {"exit 0", 0, {}, "", ""},
      {"exit 3", 3, {}, "", ""},
      {"printf out; printf err >&2; exit 1", 1, {}, "out", "err"},
      {"kill -TERM $$", {}, SIGTERM, "", ""},
      {"cat", 0, {}, "", ""},  // stdin is /dev/null
      // No standard signal ignored (the C library may keep its internal ones above 31).
      {"m=$(grep SigIgn /proc/self/status | cut -c9-); echo $((0x$m & 0x7fffffff))", 0, {},
       "0\n", ""},
  };
  ::signal(SIGPIPE, SIG_IGN);  // as our programs do; the child must not inherit it
  for (const auto& c : cases) {
    p::Result r = run_sh(c.cmd, 60s);  // the limit only catches a hang
    EXPECT_EQ(r.exit_code, c.code) << c.cmd;
    EXPECT_EQ(r.signal, c.signal) << c.cmd;
    EXPECT_EQ(r.stdout_tail, c.out) << c.cmd;
    EXPECT_EQ(r.stderr_tail, c.err) << c.cmd;
    EXPECT_FALSE(r.timed_out) << c.cmd;
  }
  expect_no_children();
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  const auto pidfile = std::filesystem::temp_directory_path() /
                       ("lorimet-proc-" + std::to_string(::getpid()));
  // The background sleep holds the output pipe open for ten minutes: only killing the group
  // ends the run, and the sleep with it (the wait for that only catches a hang).
  p::Result r = run_sh("sleep 600 & echo $! > " + pidfile.string() + "; echo started; wait",
                       300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.exit_code);
  EXPECT_EQ(r.stdout_tail, "started\n");
  EXPECT_GE(r.elapsed_seconds, 0.25);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  std::filesystem::remove(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(lorimet_test::process_ends(grandchild, 60s));
  expect_no_children();
}

// A stopper kills the group of a run in flight, and a run that starts after the stop at once.
TEST(Process, AStopperKillsTheGroupsOfItsRuns) {
  const auto pidfile = std::filesystem::temp_directory_path() /
                       ("lorimet-stop-" + std::to_string(::getpid()));
  std::filesystem::remove(pidfile);
  auto stopper = std::make_shared<p::Stopper>();
  p::Options o;
  o.argv = p::shell("sleep 600 & echo $! > " + pidfile.string() + ".tmp; mv " + pidfile.string() +
                    ".tmp " + pidfile.string() + "; wait");
  o.stopper = stopper;
  std::optional<p::Result> in_flight;
  std::thread runner([&] {
    if (auto r = p::run(o)) in_flight = *r;
  });
  pid_t grandchild = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;  // a hang only
  while (grandchild == 0 && std::chrono::steady_clock::now() < until) {
    std::ifstream(pidfile) >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(grandchild, 0);
  stopper->stop();
  runner.join();
  std::filesystem::remove(pidfile);
  ASSERT_TRUE(in_flight);
  EXPECT_EQ(in_flight->signal, SIGKILL);
  EXPECT_FALSE(in_flight->timed_out);
  EXPECT_TRUE(lorimet_test::process_ends(grandchild, 60s));

  o.argv = p::shell("sleep 600");
  auto late = p::run(o);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->signal, SIGKILL);
  expect_no_children();
}

TEST(Process, ExitGraceStopsWhatTheCommandLeftRunning) {
  // The background sleep keeps stdout open after the shell exits: the run ends after the
  // grace with the shell's own status, not timed out (the sleep would outlast the limit), and
  // the sleep is stopped with the group (it would run ten minutes; the wait only catches a hang).
  p::Options o;
  o.argv = p::shell("sleep 600 & echo $!; exit 4");
  o.timeout = 120s;
  o.exit_grace = 200ms;
  auto r = p::run(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_FALSE(r->timed_out);
  const pid_t sleeper = std::stoi(r->stdout_tail);
  EXPECT_TRUE(lorimet_test::process_ends(sleeper, 60s));
  expect_no_children();
}

// A timeout past what the clock can hold (about 292 years) waits like none at all instead of
// overflowing into a deadline already gone.
TEST(Process, TimeoutsTooLongForTheClockAreNone) {
  for (auto timeout : {std::chrono::milliseconds::max(),
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::hours(24 * 366 * 300))}) {
    p::Result r = run_sh("echo done", timeout);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_tail, "done\n");
  }
  expect_no_children();
}

TEST(Process, TailsAreBounded) {
  p::Result r = run_sh("head -c 100000 /dev/zero | tr '\\0' a; printf END; printf E >&2", 10s, 10);
  EXPECT_EQ(r.stdout_tail, "aaaaaaaEND");
  EXPECT_EQ(r.stdout_bytes, 100003u);
  EXPECT_EQ(r.stderr_tail, "E");
  EXPECT_EQ(r.stderr_bytes, 1u);
  p::Result none = run_sh("printf 12345", 10s, 0);
  EXPECT_EQ(none.stdout_tail, "");
  EXPECT_EQ(none.stdout_bytes, 5u);
}

TEST(Process, OnlyStandardDescriptorsReachTheChild) {
  const int leak = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 0);
  p::Options o;
  o.argv = {"ls", "/proc/self/fd"};
  auto r = p::run(o);
  ::close(leak);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_tail, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  p::Options o;
  o.argv = {"/usr/bin/env"};
  o.clear_env = true;
  o.env_set = {{"A", "1"}, {"B", "x y"}};
  auto r = p::run(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_tail, "A=1\nB=x y\n");

  ::setenv("LORIMET_PROCESS_TEST", "inherited", 1);
  p::Options keep;
  keep.argv = p::shell("echo \"$LORIMET_PROCESS_TEST\"; pwd");
  keep.cwd = "/";
  auto k = p::run(keep);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->stdout_tail, "inherited\n/\n");
  keep.env_unset = {"LORIMET_PROCESS_TEST"};
  EXPECT_EQ(p::run(keep)->stdout_tail, "\n/\n");
}

TEST(Process, ADetachedChildLeadsASessionOfItsOwn) {
  // Its session and group are its own id, not ours: signals for our group miss it, and the
  // kernel schedules it in an autogroup apart from ours.
  auto pid = p::spawn_detached(p::shell("sleep 30"), -1);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_NE(::getsid(0), *pid);
  EXPECT_NE(::getpgrp(), *pid);
  ::kill(*pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  expect_no_children();
}

TEST(Process, StartFailures) {
  p::Options o;
  o.argv = {"lorimet-no-such-program"};
  auto r = p::run(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  o.argv = {"/nonexistent/prog"};
  EXPECT_EQ(p::run(o).error(), "No such file or directory (os error 2)");
  o.argv = {"/bin/true"};
  o.cwd = "/nonexistent-dir";
  EXPECT_EQ(p::run(o).error(), "No such file or directory (os error 2)");
  expect_no_children();
}

// The command of the signal tests: a shell leading its group with a sleep beside it, which
// writes "{shell} {sleep}" to `pidfile` once both run, then waits.
std::vector<std::string> sleeping_pair(const std::filesystem::path& pidfile) {
  const std::string f = pidfile.string();
  return p::shell("sleep 300 & echo $$ $! > " + f + ".tmp; mv " + f + ".tmp " + f + "; wait");
}

// The two ids `sleeping_pair` wrote, once it has (zeros after a minute without them, which
// only a hang takes).
std::pair<pid_t, pid_t> wait_for_pair(const std::filesystem::path& pidfile) {
  pid_t shell = 0, sleeper = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (sleeper == 0 && std::chrono::steady_clock::now() < until) {
    std::ifstream(pidfile) >> shell >> sleeper;
    if (sleeper == 0) std::this_thread::sleep_for(5ms);
  }
  return {shell, sleeper};
}

// Run as a child by the test below: a run that waits for ever, ended only by a signal.
TEST(Process, SignalledWhileRunning) {
  const char* pidfile = std::getenv("LORIMET_SIGNALLED_RUN");
  if (pidfile == nullptr) GTEST_SKIP() << "runs as a child of ATerminationSignalKillsTheGroupsFirst";
  p::Options o;
  o.argv = sleeping_pair(pidfile);
  auto r = p::run(o);
  lorimet_test::say(r ? "the run ended" : r.error());
}

// SIGINT, SIGTERM and SIGHUP at their default action: the process no longer ends at once,
// leaving its command running in a group the signal never reached; it kills the group, reaps
// it and ends with 128 + the signal.
TEST(Process, ATerminationSignalKillsTheGroupsFirst) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const auto pidfile = std::filesystem::temp_directory_path() /
                         ("lorimet-signalled-" + std::to_string(::getpid()));
    std::filesystem::remove(pidfile);
    lorimet_test::Child child("Process.SignalledWhileRunning",
                              {{"LORIMET_SIGNALLED_RUN", pidfile.string()}});
    ASSERT_TRUE(child.started());
    const auto [shell, sleeper] = wait_for_pair(pidfile);
    std::filesystem::remove(pidfile);
    ASSERT_GT(sleeper, 0) << sig;
    EXPECT_EQ(::getpgid(shell), shell) << sig;  // a group of its own, apart from the child's
    child.kill(sig);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << sig << " " << status;
    EXPECT_TRUE(lorimet_test::process_ends(sleeper, 60s)) << sig;
    if (!lorimet_test::group_ends(shell, 60s)) {
      ADD_FAILURE() << "the group outlived the process " << sig;
      ::kill(-shell, SIGKILL);
    }
  }
  expect_no_children();
}

// The handlers stand only where the default action stood, and only while a run is alive: one
// the host ignores stays ignored, and the defaults are back after the run.
TEST(Process, TheHandlersStandOnlyWhileARunIs) {
  struct sigaction saved[3]{}, dfl{}, ign{};
  const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
  dfl.sa_handler = SIG_DFL;
  ign.sa_handler = SIG_IGN;
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], i == 2 ? &ign : &dfl, &saved[i]);
  const auto handler = [](int sig) {
    struct sigaction now{};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler;
  };

  const auto pidfile = std::filesystem::temp_directory_path() /
                       ("lorimet-dispositions-" + std::to_string(::getpid()));
  std::filesystem::remove(pidfile);
  auto stopper = std::make_shared<p::Stopper>();
  p::Options o;
  o.argv = sleeping_pair(pidfile);
  o.stopper = stopper;
  std::thread runner([&] { (void)p::run(o); });  // only the dispositions around it matter
  const auto [shell, sleeper] = wait_for_pair(pidfile);
  std::filesystem::remove(pidfile);
  EXPECT_GT(sleeper, 0);
  EXPECT_NE(handler(SIGINT), SIG_DFL);
  EXPECT_NE(handler(SIGTERM), SIG_DFL);
  EXPECT_EQ(handler(SIGHUP), SIG_IGN);
  stopper->stop();
  runner.join();
  EXPECT_EQ(handler(SIGINT), SIG_DFL);
  EXPECT_EQ(handler(SIGTERM), SIG_DFL);
  EXPECT_EQ(handler(SIGHUP), SIG_IGN);
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &saved[i], nullptr);
  expect_no_children();
}

// A child whose set-up cannot be done as asked runs nothing: not in another folder than the one
// given, not with another descriptor than the one given. The command would leave a mark.
TEST(Process, ASetUpThatCannotBeDoneRunsNothing) {
  const std::filesystem::path dir = lorimet_test::fresh_test_dir("process-setup");
  const std::filesystem::path mark = dir / "ran";
  std::ofstream(dir / "file") << "not a folder";
  const auto command = p::shell("touch '" + mark.string() + "'");
  const auto in = [&](const std::filesystem::path& cwd) {
    p::Options o;
    o.argv = command;
    o.cwd = cwd;
    auto r = p::run(o);
    return r ? std::string("ran") : r.error();
  };
  const auto detached = [&](int out, int err) {
    auto pid = p::spawn_detached(command, err, out);
    if (!pid) return pid.error();
    int status = 0;
    ::waitpid(*pid, &status, 0);
    return std::string("ran");
  };
  struct Case {
    const char* name;
    std::function<std::string()> start;
    std::string error;
  };
  const Case cases[] = {
      {"a working directory that does not exist", [&] { return in(dir / "none"); },
       "No such file or directory (os error 2)"},
      {"a working directory that is a file", [&] { return in(dir / "file"); },
       "Not a directory (os error 20)"},
      {"a standard error no process can have", [&] { return detached(-1, INT_MAX); },
       "Bad file descriptor (os error 9)"},
      {"a standard output no process can have", [&] { return detached(INT_MAX, -1); },
       "Bad file descriptor (os error 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.start(), c.error);
    EXPECT_FALSE(std::filesystem::exists(mark));
    std::filesystem::remove(mark);
  }
  expect_no_children();
  std::filesystem::remove_all(dir);
}

}  // namespace
