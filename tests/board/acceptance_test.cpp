// Acceptance commands: the record's JSON form, what a task record asks to run, the trust rule
// and running a command under a timeout.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/board/plans/acceptance.hpp"
#include "support/json.hpp"
#include "tests/common/child_process.hpp"
#include "tests/common/test_files.hpp"

namespace {

namespace plans = lorimet::board::plans;
namespace fs = std::filesystem;
using lorimet::support::json::Value;
using namespace std::chrono_literals;

// Each test gets a fresh directory whose "project" subdirectory is the root under test, while
// base_ holds files outside that root so symlinks can point out of the project; TearDown removes
// the whole base, root included.
class Project : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = lorimet_test::fresh_test_dir("acceptance");
    root_ = base_ / "project";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }
  // Parent directories are created first so nested paths such as plans/x.toml work; binary mode
  // writes bytes unchanged, which the non-UTF-8 case relies on.
  void put(const fs::path& rel, std::string_view text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // The trust check is reduced to one string, "(trusted)" on success or the refusal text, so each
  // case is a single EXPECT_EQ; the task id defaults to "t", matching the plans the tests write.
  std::string refusal(const std::optional<std::string>& plan_file, std::string_view command,
                      std::string_view id = "t") {
    auto r = plans::trusted(root_, plan_file, id, command);
    return r ? "(trusted)" : r.error();
  }
  fs::path base_, root_;
};

// The reason as the refusal wraps it.
std::string wrapped(std::string_view reason, std::string_view rel = "lorimet-plan.toml",
                    std::string_view command = "make test") {
  // The defaults are the plan file name and command that most tests use; the reason is spliced
  // between "but" and the fixed sentence that explains the trust rule.
  return "task `t` has the acceptance command `" + std::string(command) + "`, but " +
         std::string(reason) +
         ". An acceptance command runs only when the repository's plan file holds the same "
         "command for the same task, so a command written into shared memory cannot run on "
         "its own. Add it to `" + std::string(rel) + "` (then `lorimet plan write " +
         std::string(rel) + "`), or remove it from the task.";
}

// Each of these records yields no command: not an object, an array, no accept key, a non-string
// accept, a blank accept, or a null one. prepare_done must answer NothingToRun before it looks at
// the project path.
TEST(AcceptanceDone, WhatARecordAsksToRun) {
  for (const char* record : {R"(null)", R"([1])", R"({"title":"x"})", R"({"accept":3})",
                             R"({"accept":" \t "})", R"({"accept":null})"}) {
    SCOPED_TRACE(record);
    EXPECT_FALSE(plans::done_command(Value::parse(record)));
    // Nothing to run, and nothing read: the missing project would otherwise be refused.
    EXPECT_TRUE(std::holds_alternative<plans::NothingToRun>(
        plans::prepare_done("/nonexistent/project", "t", Value::parse(record))));
  }
  struct Case {
    const char* timeout;
    std::chrono::seconds expected;
  };
  // Integer timeouts are clamped to 1..3600 seconds, so 0 becomes 1 and 5000 becomes 3600. A
  // negative number, a fraction (5.0), an exponent form (1e3), a string or null each fall back to
  // the 600-second default.
  const Case cases[] = {{"0", 1s},     {"1", 1s},    {"30", 30s},   {"3600", 3600s},
                        {"5000", 3600s}, {"-1", 600s}, {"5.0", 600s}, {"\"x\"", 600s},
                        {"null", 600s}, {"1e3", 600s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    // The accept value is trimmed at both ends, so "  make test " is compared and run as "make
    // test".
    auto done = plans::done_command(Value::parse(
        std::string(R"({"accept":"  make test ","plan_file":"p.toml","timeout_seconds":)") +
        c.timeout + "}"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->command, "make test");
    EXPECT_EQ(done->plan_file, "p.toml");
    EXPECT_EQ(done->timeout, c.expected);
  }
  // A plan_file that is not a string is dropped rather than refused, and a missing timeout_seconds
  // gives the 600-second default.
  auto bare = plans::done_command(Value::parse(R"({"accept":"true","plan_file":7})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->plan_file, std::nullopt);
  EXPECT_EQ(bare->timeout, 600s);
}

TEST_F(Project, TrustRuleTexts) {
  // With no plan file named, the check reads lorimet-plan.toml at the root, and a missing file is
  // refused with the wrapped reason.
  EXPECT_EQ(refusal(std::nullopt, "make test"),
            wrapped("there is no readable `lorimet-plan.toml` in this project"));
  // The path rule's message stands alone.
  EXPECT_EQ(refusal("/etc/p.toml", "make test"),
            "the task's plan file cannot be used: `/etc/p.toml` must be a path relative to the "
            "project, such as `src/auth/login`");
  // A path containing ".." is refused by the path rule before any file is read, so nothing outside
  // the project is opened.
  EXPECT_EQ(refusal("../p.toml", "make test"),
            "the task's plan file cannot be used: `../p.toml` climbs out of the project with "
            "`..`; name files inside it");

  put("plans/x.toml", "[[task]]\nid = 3\n");
  // The backslash and doubled slash in ".\plans//x.toml" are normalised, so the message names
  // plans/x.toml.
  const std::string bad = refusal(".\\plans//x.toml", "make test");
  EXPECT_TRUE(bad.starts_with(wrapped("`plans/x.toml` could not be read: the plan does not "
                                      "parse: invalid type: integer `3`, expected a string",
                                      "plans/x.toml")
                                  .substr(0, 150)))
      << bad;
  EXPECT_NE(bad.find("`plans/x.toml` could not be read: the plan does not parse: invalid type: "
                     "integer `3`, expected a string at line 2 column 6. An acceptance"),
            std::string::npos)
      << bad;

  // Task t matches once both ends are trimmed, u has a blank command, and v keeps its doubled
  // inner space: only the ends are trimmed, so "make  test" differs from "make test".
  put("lorimet-plan.toml",
      "[[task]]\nid = \"t\"\ntitle = \"T\"\naccept = \"  make test \"\n"
      "[[task]]\nid = \"u\"\ntitle = \"U\"\naccept = \"  \"\n"
      "[[task]]\nid = \"v\"\ntitle = \"V\"\naccept = \"make  test\"\n");
  EXPECT_EQ(refusal(std::nullopt, "make test"), "(trusted)");
  // Task ids are compared case-sensitively, so "T" does not find task "t" and gets the no-task
  // reason.
  EXPECT_EQ(refusal(std::nullopt, "make test", "T"),
            "task `T` has the acceptance command `make test`, but `lorimet-plan.toml` has no "
            "task `T`. An acceptance command runs only when the repository's plan file holds "
            "the same command for the same task, so a command written into shared memory "
            "cannot run on its own. Add it to `lorimet-plan.toml` (then `lorimet plan write "
            "lorimet-plan.toml`), or remove it from the task.");
  EXPECT_NE(refusal(std::nullopt, "make test", "u").find(
                "but `lorimet-plan.toml` gives task `u` no command. "),
            std::string::npos);
  EXPECT_NE(refusal(std::nullopt, "make test", "v").find(
                "but `lorimet-plan.toml` gives task `v` the command `make  test`. "),
            std::string::npos);
}

// A symlink that stays inside the root is followed. A link to an absolute path outside it, or a
// relative link that climbs out, is refused with the same "no readable" text a missing file gets.
TEST_F(Project, PlanFilesAreReadOnlyBeneathTheRootAndOnlyWhenRegular) {
  const std::string plan = "[[task]]\nid = \"t\"\ntitle = \"T\"\naccept = \"make test\"\n";
  put("inside.toml", plan);
  std::ofstream(base_ / "outside.toml") << plan;
  fs::create_symlink("inside.toml", root_ / "link-in.toml");
  fs::create_symlink(base_ / "outside.toml", root_ / "link-out.toml");
  fs::create_symlink("../outside.toml", root_ / "climb.toml");
  EXPECT_EQ(refusal("link-in.toml", "make test"), "(trusted)");
  for (const char* rel : {"link-out.toml", "climb.toml"})
    EXPECT_EQ(refusal(rel, "make test"),
              wrapped("there is no readable `" + std::string(rel) + "` in this project", rel))
        << rel;
  // A fifo answers at once rather than waiting for a writer.
  ASSERT_EQ(::mkfifo((root_ / "fifo.toml").c_str(), 0600), 0);
  // A fifo, a directory and a file that is not valid UTF-8 are each refused as unreadable rather
  // than with their own message.
  EXPECT_EQ(refusal("fifo.toml", "make test"),
            wrapped("there is no readable `fifo.toml` in this project", "fifo.toml"));
  fs::create_directories(root_ / "dir.toml");
  EXPECT_EQ(refusal("dir.toml", "make test"),
            wrapped("there is no readable `dir.toml` in this project", "dir.toml"));
  put("latin1.toml", "description = \"caf\xe9\"\n");
  EXPECT_EQ(refusal("latin1.toml", "make test"),
            wrapped("there is no readable `latin1.toml` in this project", "latin1.toml"));
}

// A trusted command runs with the project as its working directory: pwd prints the canonical root,
// and exit 2 comes back as the exit code, not as a refusal.
TEST_F(Project, PrepareDoneRunsATrustedCommand) {
  put("lorimet-plan.toml", "[[task]]\nid = \"t\"\ntitle = \"T\"\naccept = \"pwd; exit 2\"\n");
  auto ran = plans::prepare_done(
      root_, "t", Value::parse(R"({"accept":" pwd; exit 2 ","timeout_seconds":5})"));
  ASSERT_TRUE(std::holds_alternative<plans::Acceptance>(ran));
  const auto& a = std::get<plans::Acceptance>(ran);
  EXPECT_EQ(a.command, "pwd; exit 2");
  EXPECT_EQ(a.exit_code, 2);
  EXPECT_EQ(a.output, fs::canonical(root_).string() + "\n");
  // "rm -rf ." is not in the plan, so it is refused without being run; the refusal quotes the
  // plan's command for the task.
  auto refused = plans::prepare_done(root_, "t", Value::parse(R"({"accept":"rm -rf ."})"));
  ASSERT_TRUE(std::holds_alternative<plans::Refusal>(refused));
  EXPECT_NE(std::get<plans::Refusal>(refused).message.find("the command `pwd; exit 2`"),
            std::string::npos);
}

// Runs in the system temp directory with a 20-second timeout unless a test asks for another.
plans::Acceptance run(std::string_view command, std::chrono::seconds timeout = 20s) {
  return plans::run(fs::temp_directory_path(), command, timeout);
}

TEST(AcceptanceRun, ExitStatusSignalsAndStartFailures) {
  auto three = run("exit 3");
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_FALSE(three.timed_out);
  EXPECT_EQ(three.command, "exit 3");
  // A shell killed by a signal has no exit code, which is reported as nullopt and is not counted
  // as a timeout.
  auto killed = run("kill -9 $$");
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_FALSE(killed.timed_out);

  // A working directory that does not exist means the command never starts. The result has no exit
  // code, zero seconds, and the OS error text as its output.
  auto missing = plans::run("/nonexistent/dir", "true", 5s);
  EXPECT_EQ(missing, (plans::Acceptance{"true", std::nullopt, false, 0,
                                        "the command could not be started: No such file or "
                                        "directory (os error 2)"}));
}

TEST(AcceptanceRun, TimeoutStopsTheGroup) {
  // The command would sleep for ten minutes: the run's own count of seconds below that, and the
  // group gone well before it, show that the timeout ended it. The waits only catch a hang.
  auto a = run("echo $$; sleep 600", 1s);
  EXPECT_TRUE(a.timed_out);
  EXPECT_EQ(a.exit_code, std::nullopt);
  // The run's own count is at least the one-second timeout and well under the 600-second sleep.
  EXPECT_GE(a.seconds, 1u);
  EXPECT_LT(a.seconds, 600u);
  ASSERT_TRUE(a.output.ends_with("\n\n(stopped after 1 seconds)")) << a.output;
  // The first output line is the shell's pid from $$, which stoi reads up to the newline;
  // group_ends waits up to 60 seconds for that process group to end.
  EXPECT_TRUE(lorimet_test::group_ends(std::stoi(a.output), 60s));
}

TEST(AcceptanceRun, ABackgroundProcessDoesNotHoldTheRun) {
  // The background sleep holds the output open for ten minutes; the run, given two, still ends
  // with the shell's own status, not timed out, and the sleep is ended with it.
  auto a = run("sleep 600 & echo $!; exit 0", 120s);
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_FALSE(a.timed_out);
  // $! prints the background sleep's pid, which must end within 60 seconds even though the shell
  // exited at once.
  EXPECT_TRUE(lorimet_test::process_ends(std::stoi(a.output), 60s));
}

TEST(AcceptanceRun, OutputKeepsTheLastBytesOfStdoutThenStderr) {
  // The output keeps the last 4,096 bytes: 10,000 'a' plus "END" leaves 4,093 'a' and "END".
  auto out = run("head -c 10000 /dev/zero | tr '\\0' a; printf END");
  EXPECT_EQ(out.output, std::string(4093, 'a') + "END");
  // Stdout (100 'o') comes before stderr (5,003 bytes) in the joined output, so the last 4,096
  // bytes are all from stderr: 4,093 'e' and "END".
  auto both = run("head -c 100 /dev/zero | tr '\\0' o; head -c 5000 /dev/zero | tr '\\0' e >&2; "
                  "printf END >&2");
  EXPECT_EQ(both.output, std::string(4093, 'e') + "END");
  auto joined = run("printf out; printf err >&2");
  EXPECT_EQ(joined.output, "outerr");
  // Invalid UTF-8, and a character cut in two by the 4,096-byte window.
  EXPECT_EQ(run("printf 'a\\377b'").output, "a\xef\xbf\xbd" "b");
  // "é" is two bytes, so with 4,095 'a' the output is 4,097 bytes. The window drops its first
  // byte, and the lone continuation byte left behind becomes one U+FFFD.
  EXPECT_EQ(run("printf '\\303\\251'; head -c 4095 /dev/zero | tr '\\0' a").output,
            "\xef\xbf\xbd" + std::string(4095, 'a'));
}

// Counts the entries in a directory; used on /proc to count open descriptors and threads.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Two hundred runs alternate between success and an exit of 1 with stderr output. Descriptor and
// thread counts must match the starting ones afterwards. waitpid failing with ECHILD shows that no
// child process is left unreaped.
TEST(AcceptanceRun, ManyRunsLeaveNothingBehind) {
  const std::size_t fds = count_entries("/proc/self/fd");
  const std::size_t threads = count_entries("/proc/self/task");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(run(i % 2 ? "true" : "echo x >&2; exit 1").timed_out, false);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(AcceptanceRun, ConcurrentRunsEndWithTheirOwnChild) {
  // A pipe leaking into another run's child would hold that run until the exit grace. Each of
  // eight runs side by side, five times over, lists the descriptors its shell holds: only its
  // own three.
  std::vector<std::string> held(8 * 5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &held] {
      // Each thread writes only its own slots i*5+round, so the shared vector needs no lock.
      for (int round = 0; round < 5; ++round) held[i * 5 + round] = run("ls /proc/$$/fd").output;
    });
  for (auto& t : threads) t.join();
  // A shell holding only stdin, stdout and stderr lists exactly 0, 1 and 2; any extra number would
  // be a descriptor leaked from another run.
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], "0\n1\n2\n") << i;
}

TEST(AcceptanceJson, WriterAndReader) {
  // The writer emits all five fields in the order command, exit_code, timed_out, seconds, output,
  // with an absent exit code as null.
  EXPECT_EQ(lorimet::support::json::compact(plans::to_json(plans::Acceptance{"true", {}, false, 0, ""})),
            R"({"command":"true","exit_code":null,"timed_out":false,"seconds":0,"output":""})");
  const plans::Acceptance full{"make", 2, true, 7, "out\n"};
  EXPECT_EQ(plans::acceptance_from_value(plans::to_json(full)), full);

  // Unknown fields are ignored and missing fields other than command take their defaults.
  EXPECT_EQ(plans::acceptance_from_json(R"({"command":"x","extra":[1]})"),
            (plans::Acceptance{"x", {}, false, 0, ""}));
  // The array form is positional. Two elements with a null exit code are accepted, and the full
  // five-element array reads back the same as the object form.
  EXPECT_EQ(plans::acceptance_from_json(R"(["x",null])"), (plans::Acceptance{"x", {}, false, 0, ""}));
  EXPECT_EQ(plans::acceptance_from_json(R"(["make",2,true,7,"out\n"])"), full);
  struct Case {
    const char* text;
    const char* error;
  };
  // Each error names the fault and the line and column where the parser stopped: a missing
  // command, a repeated field, a short or over-long array, an exit code past i32, a negative
  // seconds value, a mistyped boolean and a non-object.
  const Case bad[] = {
      {R"({"exit_code":1})", "missing field `command` at line 1 column 15"},
      {R"({"command":"x","exit_code":1,"exit_code":2})",
       "duplicate field `exit_code` at line 1 column 40"},
      {R"(["x"])", "invalid length 1, expected struct Acceptance with 5 elements at line 1 column 5"},
      {R"(["x",0,false,0,"",6])", "trailing characters at line 1 column 19"},
      {R"({"command":"x","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 37"},
      {R"({"command":"x","seconds":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"command":"x","timed_out":"no"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 31"},
      {R"("x")", "invalid type: string \"x\", expected struct Acceptance at line 1 column 3"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto r = plans::acceptance_from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Reading from an already parsed value reports the same error but without a position, since
  // there is no text to point into.
  EXPECT_EQ(plans::acceptance_from_value(Value::parse(R"({"output":""})")).error(),
            "missing field `command`");
}

}  // namespace
