// `run_init` and `run_init_project` called directly: what the command-line grammar never lets
// through (a scope in other letter case, or unknown), and how text from outside is shown on a
// terminal. Standard output is caught in a file for each call.
#include "app/run/init.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/json_read.hpp"
#include "tests/clients/init/private_home.hpp"
#include "tests/common/scoped_env.hpp"

namespace lorimet::run {
namespace {

namespace fs = std::filesystem;

class RunInit : public lorimet_test::PrivateHome {
 public:
  // What `call` wrote to standard output, and its result.
  template <class F>
  std::pair<std::string, std::expected<void, std::string>> caught(F call) {
    EXPECT_TRUE(ready());
    const fs::path file = dir_ / "stdout";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
    std::expected<void, std::string> result;
    {
      support::stdout_lock::Locked out;
      result = call(out);
    }
    ::dup2(saved, 1);
    ::close(saved);
    return {lorimet_test::slurp(file), std::move(result)};
  }
  lorimet::testing::ScopedEnv launch_{"LORIMET_LAUNCH", R"(["/usr/bin/lorimet"])"};
};

style::Style plain() { return style::Style{}; }
style::Style terminal() {
  style::Style s;
  s.terminal = true;
  return s;
}

TEST_F(RunInit, Scope) {
  program("claude", "echo \"$*\" >> '" + (dir_ / "calls").native() + "'; [ \"$2\" = get ] && exit 1; exit 0");
  auto [text, result] = caught([](auto& out) {
    return run_init(out, plain(), false, {"claude-code"}, "users", false);
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(result.error(), "unknown scope `users`");
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
  for (const char* scope : {"Project", "PROJECT", "project"}) {
    SCOPED_TRACE(scope);
    auto [shown, done] = caught([&](auto& out) {
      return run_init(out, plain(), false, {"claude-code"}, scope, false);
    });
    EXPECT_TRUE(done) << done.error();
    EXPECT_NE(shown.find("ran                " + (bin() / "claude").native() +
                         " mcp add --scope project lorimet -- /usr/bin/lorimet mcp\n"),
              std::string::npos)
        << shown;
  }
}

// A client's error output, a path or a note may carry terminal controls: on a terminal they are
// shown escaped, line breaks kept; JSON carries the text as it is.
TEST_F(RunInit, TextFromOutsideOnATerminal) {
  program("claude", "[ \"$2\" = get ] && exit 1; printf 'bad \\033[31mred\\033[0m\\nsecond line\\n' >&2; exit 1");
  const std::string failed = "      error: `claude mcp add --scope user lorimet -- /usr/bin/lorimet mcp` failed: ";
  auto [on_terminal, r1] = caught([](auto& out) {
    return run_init(out, terminal(), false, {"claude-code"}, "user", false);
  });
  EXPECT_NE(on_terminal.find(failed + "bad \\u{1b}[31mred\\u{1b}[0m\nsecond line\n"), std::string::npos)
      << on_terminal;
  EXPECT_EQ(on_terminal.find('\x1b'), std::string::npos);
  auto [into_a_file, r2] = caught([](auto& out) {
    return run_init(out, plain(), false, {"claude-code"}, "user", false);
  });
  EXPECT_NE(into_a_file.find(failed + "bad \x1b[31mred\x1b[0m\nsecond line\n"), std::string::npos);
  auto [as_json, r3] = caught([](auto& out) {
    return run_init(out, terminal(), false, {"claude-code"}, "user", true);
  });
  const auto doc = support::json_read::parse(as_json);
  ASSERT_TRUE(doc) << as_json;
  EXPECT_EQ((*doc)["clients"][0]["error"],
            "`claude mcp add --scope user lorimet -- /usr/bin/lorimet mcp` failed: bad "
            "\x1b[31mred\x1b[0m\nsecond line");
  // The failure itself goes to standard error through the runner unchanged.
  EXPECT_EQ(r3.error(), "Claude Code: " + std::string((*doc)["clients"][0]["error"]));

  // A repository folder whose name carries a control character.
  const fs::path repo = work() / "re\x1bpo";
  fs::create_directories(repo / ".git");
  fs::current_path(repo);
  auto [header, r4] = caught([](auto& out) {
    return run_init_project(out, terminal(), ProjectOptions{{"codex"}, true, false, false, false}, false);
  });
  EXPECT_TRUE(r4) << r4.error();
  EXPECT_NE(header.find("re\\u{1b}po, for the clients named\n"), std::string::npos) << header;
  fs::current_path(work());
}

}  // namespace
}  // namespace lorimet::run
