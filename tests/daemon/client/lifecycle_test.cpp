#include "app/daemon/client/lifecycle.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/common/scoped_env.hpp"


#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/persist/lock.hpp"
#include "support/fs.hpp"

namespace lorimet::daemon::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDriver = fs::path(LORIMET_BINARY_DIR) / "tests" / "fake_daemon_driver";

using lorimet::testing::ScopedEnv;

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lorimet-daemon-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    (void)stop(dir_);
    fs::remove_all(dir_);
  }
  static launch::Launch fake(const std::string& mode) { return {kDriver, {mode}}; }
  fs::path dir_;
};

TEST(StartTimeout, Table) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long long> seconds;  // nullopt: refused
  };
  const Case cases[] = {
      {std::nullopt, 60}, {" 90 ", 90}, {"+5", 5}, {"", 60}, {"   ", 60}, {"007", 7},
      {"18446744073709551615", -1},  // accepted, capped
      {"0", std::nullopt}, {"-5", std::nullopt}, {"1.5", std::nullopt}, {"5s", std::nullopt},
      {"+", std::nullopt}, {"18446744073709551616", std::nullopt}, {" 0 ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    auto t = start_timeout_of(c.value);
    if (!c.seconds) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(),
                "cannot start the Lorimet daemon: LORIMET_START_TIMEOUT must be a whole number of "
                "seconds above zero, got `" + *c.value + "`");
    } else {
      ASSERT_TRUE(t) << t.error().text();
      if (*c.seconds > 0)
        EXPECT_EQ(t->count(), *c.seconds);
      else
        EXPECT_GT(t->count(), 1'000'000'000LL);
    }
  }
}

TEST(Tried, QuotesForPasting) {
  EXPECT_EQ(tried({"/usr/bin/lorimet", "serve", "--data-dir", "/home/a b/data"}),
            "/usr/bin/lorimet serve --data-dir \"/home/a b/data\"");
  EXPECT_EQ(tried({"x", "$HOME/d", "it's", "a;b", "", "c"}),
            "x '$HOME/d' 'it'\\''s' 'a;b'  c");
}

TEST(StartCommand, KeepsTheBytesOfProgramAndDirectory) {
  launch::Launch l{fs::path("/opt/lori\xff/lorimet"), {"-m"}};
  const auto cmd = start_command(fs::path("/data/d\xfe"), l, 600);
  const std::vector<std::string> want{"/opt/lori\xff/lorimet", "-m", "serve", "--data-dir",
                                      "/data/d\xfe", "--port", "0", "--idle-timeout", "600"};
  EXPECT_EQ(cmd, want);
  EXPECT_EQ(tried(cmd),
            "/opt/lori\xEF\xBF\xBD/lorimet -m serve --data-dir /data/d\xEF\xBF\xBD --port 0 "
            "--idle-timeout 600");
}

TEST_F(Lifecycle, StartsWaitsAndStops) {
  EXPECT_EQ(*stop(dir_), "nothing is running on " + dir_.string());
  auto first = usable(dir_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto e = ensure(dir_, fake("serve"), 600);
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE(e->port);
  std::ifstream log(dir_ / "lorimet-daemon.log");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "lorimet: starting the daemon: " + kDriver.string() + " serve serve --data-dir " +
                      dir_.string() + " --port 0 --idle-timeout 600");
  // A serving daemon of this version comes back without the timeout being read at all.
  ScopedEnv bad("LORIMET_START_TIMEOUT", "bad");
  std::atomic<int> calls = 0;
  auto again = ensure_reporting(dir_, fake("exit1"), 600, [&](auto) { ++calls; });
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->pid, e->pid);
  EXPECT_EQ(calls.load(), 0);
  auto stopped = stop(dir_);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, fmt::format("stopped the daemon (process {}) on {}", e->pid, dir_.string()));
  EXPECT_FALSE(persist::lock::read_endpoint(dir_));
  // Stopped means gone: this process started it, and it is reaped by the time stop answers.
  errno = 0;
  EXPECT_NE(::kill(static_cast<pid_t>(e->pid), 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Lifecycle, AnotherVersionIsRefused) {
  for (const char* version : {"0.2.9", "none"}) {
    ScopedEnv v("FAKE_VERSION", version);
    auto e = ensure(dir_, fake("serve"), 600);
    ASSERT_FALSE(e);
    // The first ensure started it; the refusal comes from the wait once it serves.
    const std::string shown = std::string(version) == "none" ? "unknown" : version;
    EXPECT_EQ(e.error().text().substr(0, e.error().text().find('\n')),
              "a Lorimet daemon from version " + shown + " already owns " + dir_.string() +
                  ", and this is version 0.3.0.");
    auto u = usable(dir_);
    ASSERT_FALSE(u);
    EXPECT_TRUE(std::holds_alternative<OtherVersion>(u.error().v));
    ASSERT_TRUE(stop(dir_));
  }
}

TEST_F(Lifecycle, AMissingProgramCannotStart) {
  // Failed by the spawn itself, not by a wait for the start timeout (which says so).
  auto e = ensure(dir_, launch::Launch{"/nonexistent/lorimet", {}}, 600);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(),
            "cannot start the Lorimet daemon: No such file or directory (os error 2)");
}

TEST_F(Lifecycle, ADaemonThatExitsIsReported) {
  // A first start: the directory is not there yet, and is made (as the store makes it) before
  // the log is opened inside it.
  fs::path spaced = dir_ / "with space";
  std::atomic<int> calls = 0;
  auto e = ensure_reporting(spaced, fake("exit1"), 600, [&](auto) { ++calls; });
  ASSERT_FALSE(e);
  // 20 lines with blank ones among them: the last 8 non-empty ones, each indented by six.
  const std::string want =
      "the Lorimet daemon did not start after 2s (its process exited with code 1 before "
      "serving).\n  Tried: " + kDriver.string() + " exit1 serve --data-dir \"" + spaced.string() +
      "\" --port 0 --idle-timeout 600\n  Its own output is in " +
      (spaced / "lorimet-daemon.log").string() +
      ", which ends:\n      line 8\n      line 10\n      line 11\n      line 13\n      line 14\n"
      "      line 16\n      line 17\n      line 19\n  What to do: run that command yourself to see "
      "it fail in front of you; run `lorimet --data-dir \"" + spaced.string() +
      "\" doctor` to see the state of the data directory.";
  // The wait ends 2 s after the exit; a loaded machine may add a second to starting it.
  std::string text = e.error().text();
  if (text.starts_with("the Lorimet daemon did not start after 3s")) text[39] = '2';
  EXPECT_EQ(text, want);
  EXPECT_EQ(calls.load(), 0);
  std::ifstream log(spaced / "lorimet-daemon.log");
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first, "lorimet: starting the daemon: " + kDriver.string() + " exit1 serve --data-dir " +
                       spaced.string() + " --port 0 --idle-timeout 600");
  EXPECT_EQ(fs::status(spaced).permissions(), fs::perms::owner_all);
}

TEST_F(Lifecycle, AnOwnerThatNeverServes) {
  ScopedEnv t("LORIMET_START_TIMEOUT", "4");
  std::atomic<int> calls = 0;
  // Something holds the directory without a port: it is waited for, never raced.
  auto holder = ensure_reporting(dir_, fake("hold"), 600, [&](auto) { ++calls; });
  ASSERT_FALSE(holder);
  const std::string text = holder.error().text();
  EXPECT_NE(text.find("did not start within 4s (something owns the directory but is not "
                      "serving)"),
            std::string::npos)
      << text;
  // A start that ran out of time, unlike one whose process ended, may be given more.
  EXPECT_TRUE(text.ends_with("; run `lorimet --data-dir " + dir_.string() +
                             " doctor` to see the state of the data directory; and if this "
                             "machine is simply slow to start a new program (an antivirus scan "
                             "of a new executable, say), allow longer with "
                             "LORIMET_START_TIMEOUT=180 and try again."))
      << text;
  EXPECT_EQ(calls.load(), 1);  // once, after 3 s
  auto stopped = stop(dir_);
  ASSERT_FALSE(stopped);
  const auto owner = persist::lock::owner(dir_);
  ASSERT_TRUE(owner);
  EXPECT_EQ(stopped.error(), fmt::format("process {} owns {} but is not a daemon, so there is "
                                         "nothing to stop.\nIt will release the directory when "
                                         "it exits.",
                                         owner->pid, dir_.string()));
  if (owner->pid != 0) ::kill(static_cast<pid_t>(owner->pid), SIGKILL);
}

TEST_F(Lifecycle, AnOwnerPublishingItsPortLateIsWaitedFor) {
  auto e = ensure(dir_, fake("port-later"), 600);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(e->port);
  // Asked again while it serves: the same daemon.
  auto again = ensure(dir_, fake("port-later"), 600);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pid, e->pid);
}

TEST_F(Lifecycle, SpawnHelper) {
  {
    // Not usable as a helper: started directly.
    for (const char* via : {"[]", "x", "[1,2]"}) {
      ScopedEnv v("LORIMET_SPAWN_VIA", via);
      auto e = ensure(dir_, fake("serve"), 600);
      ASSERT_TRUE(e) << via << ": " << e.error().text();
      ASSERT_TRUE(stop(dir_));
    }
  }
  {
    ScopedEnv v("LORIMET_SPAWN_VIA", R"J(["/bin/sh","-c","printf ' word \\n' >&2; exit 1","sh"])J");
    auto e = ensure(dir_, fake("serve"), 600);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "cannot start the Lorimet daemon: the spawn helper failed: word");
  }
  {
    ScopedEnv v("LORIMET_SPAWN_VIA",
                R"J(["/usr/bin/python3","-c","import json,subprocess,sys; subprocess.Popen(json.loads(sys.argv[1]), start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)"])J");
    auto e = ensure(dir_, fake("serve"), 600);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_TRUE(e->port);
  }
}

TEST_F(Lifecycle, ConcurrentStartsShareOneDaemonAndLeaveNoZombie) {
  std::vector<std::thread> threads;
  std::vector<std::optional<persist::lock::Endpoint>> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto e = ensure(dir_, fake("serve"), 3);
      if (e) got[i] = *e;
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pid, got[0]->pid);
    EXPECT_EQ(g->port, got[0]->port);
  }
  // It idles out after three seconds and is reaped as it ends, with no further call into the
  // module: it disappears altogether instead of staying behind as a zombie (which would still
  // answer kill 0, for good). The waits only catch a hang.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (persist::lock::owner(dir_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(25ms);
  const pid_t pid = static_cast<pid_t>(got[0]->pid);
  const auto within = std::chrono::steady_clock::now() + 60s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < within) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A daemon that refused a request unrun is never handed out again: while its record still
// names it the wait is bounded, starts nothing and says what happened; once it has let go, the
// daemon that takes over is started and found.
TEST_F(Lifecycle, TheDaemonThatRefusedARequestIsPassedBy) {
  auto refused = ensure(dir_, fake("serve"), 600);
  ASSERT_TRUE(refused) << refused.error().text();
  const auto began = std::chrono::steady_clock::now();
  auto none = ensure_instead_of(*refused, dir_, fake("serve"), 600, {}, {}, 2s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            fmt::format("the Lorimet daemon (process {}) refused the request unrun while "
                        "stopping, and no other daemon took over {} within 2 seconds",
                        refused->pid, dir_.string()));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
  auto still = usable(dir_);
  ASSERT_TRUE(still && *still);
  EXPECT_TRUE(same_daemon(**still, *refused));

  ASSERT_EQ(::kill(static_cast<pid_t>(refused->pid), SIGKILL), 0);
  auto next = ensure_instead_of(*refused, dir_, fake("serve"), 600, {});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(next->pid, refused->pid);
  EXPECT_TRUE(next->port);
}

TEST_F(Lifecycle, StopFailures) {
  auto e = ensure(dir_, fake("serve"), 600);
  ASSERT_TRUE(e);
  // A token changed behind the daemon's back.
  auto changed = *e;
  changed.token = std::string(64, 'a');
  ASSERT_TRUE(support::fs::write_atomic(dir_ / "lorimet.endpoint", changed.render(), 0600));
  auto refused = stop(dir_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the daemon rejected the token in its own endpoint file");
  changed.token = "bad token\r\nX: y";
  ASSERT_TRUE(support::fs::write_atomic(dir_ / "lorimet.endpoint", changed.render(), 0600));
  auto injected = stop(dir_);
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().starts_with("cannot send the shutdown request: ")) << injected.error();
  ASSERT_TRUE(support::fs::write_atomic(dir_ / "lorimet.endpoint", e->render(), 0600));
  ASSERT_TRUE(stop(dir_));
}

TEST_F(Lifecycle, ADaemonThatKeepsTheDirectoryAfterAnswering) {
  auto e = ensure(dir_, fake("hold-12"), 600);
  ASSERT_TRUE(e);
  auto s = stop(dir_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), fmt::format("asked process {0} to stop, and it still holds {1} ten seconds later\n"
                                   "It may still be folding its history, which can take longer in a "
                                   "store of many branches; it lets go of the directory once that is "
                                   "done. To end it at once, `kill -9 {0}` loses no acknowledged write "
                                   "(the next daemon folds instead).",
                                   e->pid, dir_.string()));
}

// Whether a process has ended: gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
  auto stat = support::fs::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close != std::string::npos && stat->substr(close + 2, 1) == "Z";
}

// What a failed start can leave behind for a caller about to remove the directory: an owner
// that never serves and is no child of ours (started through a helper), and a child of ours
// that has not taken the directory yet. end() ends both and waits for them; a child started
// for another directory is left alone.
TEST_F(Lifecycle, EndLeavesNothingAStartLeftBehind) {
  char other_tmpl[] = "/tmp/lorimet-daemon-XXXXXX";
  const fs::path other = ::mkdtemp(other_tmpl);
  const auto spawn = [](const char* mode, const fs::path& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(kDriver.c_str(), kDriver.c_str(), mode, "serve", "--data-dir", dir.c_str(), "--port", "0",
              "--idle-timeout", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  // The owner: started in the background of a shell that exits at once.
  const std::string owner_command = fmt::format(
      "'{}' hold serve --data-dir '{}' --port 0 --idle-timeout 600 </dev/null >/dev/null 2>&1 &",
      kDriver.string(), dir_.string());
  ASSERT_EQ(std::system(owner_command.c_str()), 0);
  // Its id, once it has written it into the lock file: a holder found a moment before names
  // none (0), and kill(0) would end this test's whole process group.
  std::optional<persist::lock::Holder> held;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       (!held || held->pid == 0) && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(25ms))
    held = persist::lock::holder(dir_);
  ASSERT_TRUE(held && held->pid != 0);
  const pid_t owner = static_cast<pid_t>(held->pid);
  // Children that take their directory only four seconds after they start.
  const pid_t late = spawn("slow-start", dir_);
  const pid_t elsewhere = spawn("slow-start", other);
  // Found once they have replaced the test's image with the driver's.
  const auto found_by = [](const fs::path& dir, pid_t pid) {
    std::vector<pid_t> found;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         found.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms))
      found = children_started_for(dir);
    return found == std::vector<pid_t>{pid};
  };
  EXPECT_TRUE(found_by(dir_, late));
  EXPECT_TRUE(found_by(other, elsewhere));

  end(dir_);
  EXPECT_TRUE(ended(owner));
  EXPECT_FALSE(persist::lock::holder(dir_));
  EXPECT_EQ(::waitpid(late, nullptr, WNOHANG), late);  // ended by the time end() returned
  EXPECT_EQ(::waitpid(elsewhere, nullptr, WNOHANG), 0);  // still running

  for (pid_t pid : {owner, late, elsewhere})
    if (pid > 0) ::kill(pid, SIGKILL);
  for (pid_t pid : {late, elsewhere}) ::waitpid(pid, nullptr, 0);
  fs::remove_all(other);
}

// A stop that finds the daemon already stopping (its record keeps the token, without a port)
// asks nothing and waits as for a daemon it asked: it reports the stop once the daemon lets go,
// and, when it keeps the directory, says that it was stopping and still holds it ten seconds
// later.
// A stand-in daemon caught in its stop, holding `dir` until its record is read (`let_go`
// "on-read") or for a minute: its process id, 0 when it did not start.
pid_t stopping_daemon(const fs::path& dir, const char* let_go) {
  const fs::path ready = dir.string() + ".ready";
  ScopedEnv r("FAKE_READY", ready.string());
  ScopedEnv l("FAKE_LET_GO", let_go);
  // Started in the background of a shell that exits at once: no child of this process.
  if (std::system(fmt::format("'{}' stopping serve --data-dir '{}' --port 0 --idle-timeout "
                              "600 </dev/null >/dev/null 2>&1 &",
                              kDriver.string(), dir.string())
                      .c_str()) != 0)
    return 0;
  // Its record is not read before the call under test reads it (a read lets it go): its process
  // id comes from the file it makes once it is ready. The deadline only catches a hang.
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       !fs::exists(ready) && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(5ms)) {
  }
  std::ifstream in(ready);
  pid_t pid = 0;
  in >> pid;
  fs::remove(ready);
  return pid;
}

TEST_F(Lifecycle, ADaemonAlreadyStoppingIsWaitedFor) {
  struct Case {
    const char* let_go;
    bool stopped;
  };
  for (const Case& c : {Case{"on-read", true}, Case{"never", false}}) {
    SCOPED_TRACE(c.let_go);
    const pid_t pid = stopping_daemon(dir_, c.let_go);
    ASSERT_NE(pid, 0);

    auto stopped = stop(dir_);
    if (c.stopped) {
      ASSERT_TRUE(stopped) << stopped.error();
      EXPECT_EQ(*stopped, fmt::format("stopped the daemon (process {}) on {}", pid, dir_.string()));
      EXPECT_TRUE(ended(pid));
      EXPECT_FALSE(persist::lock::holder(dir_));
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(),
                fmt::format("process {0} was stopping already, and it still holds {1} ten seconds "
                            "later\nIt may still be folding its history, which can take longer in "
                            "a store of many branches; it lets go of the directory once that is "
                            "done. To end it at once, `kill -9 {0}` loses no acknowledged write "
                            "(the next daemon folds instead).",
                            pid, dir_.string()));
      ::kill(pid, SIGKILL);
      for (const auto deadline = std::chrono::steady_clock::now() + 60s;
           persist::lock::holder(dir_) && std::chrono::steady_clock::now() < deadline;
           std::this_thread::sleep_for(25ms)) {
      }
      EXPECT_FALSE(persist::lock::holder(dir_));
    }
  }
}

// A command that needs the daemon while it stops (its record keeps the token, without a port)
// waits for it and starts the next one once it lets go, within the start's time; while it waits
// it says the daemon is stopping. When the stop outlasts that time it says so, naming the
// process and the stop command, not that the machine may be slow to start a program.
TEST_F(Lifecycle, AStartThatMeetsAStoppingDaemonWaitsForIt) {
  ScopedEnv t("LORIMET_START_TIMEOUT", "4");
  {
    SCOPED_TRACE("it lets go");
    const pid_t pid = stopping_daemon(dir_, "on-read");
    ASSERT_NE(pid, 0);
    auto e = ensure_reporting(dir_, fake("serve"), 600, [](const Waiting&) {});
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_TRUE(e->port);
    EXPECT_NE(e->pid, static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(stop(dir_));
  }
  {
    SCOPED_TRACE("it does not let go");
    const pid_t pid = stopping_daemon(dir_, "never");
    ASSERT_NE(pid, 0);
    std::vector<Waiting> told;
    auto e = ensure_reporting(dir_, fake("serve"), 600, [&](const Waiting& w) { told.push_back(w); });
    ::kill(pid, SIGKILL);
    ASSERT_FALSE(e);
    ASSERT_TRUE(std::holds_alternative<StillStopping>(e.error().v));
    EXPECT_EQ(e.error().text(),
              fmt::format("the Lorimet daemon (process {0}) was still stopping within 4s, so nothing "
                          "was sent to it: it folds its history before it lets go of {1}, which can "
                          "take a while in a store of many branches, and the next daemon starts then. "
                          "Try again once it has stopped (`lorimet --data-dir {1} stop` waits for it).",
                          pid, dir_.string()));
    ASSERT_EQ(told.size(), 1u);  // once, after 3 s
    EXPECT_EQ(told[0].stopping, static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(still_starting_text(told[0]).starts_with(
        fmt::format("waiting for the Lorimet daemon (process {}) to finish stopping (", pid)))
        << still_starting_text(told[0]);
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         persist::lock::holder(dir_) && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(25ms)) {
    }
  }
}

}  // namespace
}  // namespace lorimet::daemon::client
