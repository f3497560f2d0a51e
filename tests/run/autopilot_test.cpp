// `autopilot on` and `off` on the project file, called directly: a write that fails part way
// leaves the old file whole, links are written through only when they stay inside the
// repository, and a file autopilot cannot use keeps it off, with nothing written by `on`.
#include "app/run/autopilot.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/file_ops.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::run {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOff = "# autopilot for this repository\nenabled = false\n\n[fork]\nmax_files = 3\n";
constexpr std::string_view kOn = "# autopilot for this repository\nenabled = true\n\n[fork]\nmax_files = 3\n";

class SwitchAutopilot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / ".git");
    fs::create_directories(outside_);
  }

  // What the switch wrote to standard output, and its result.
  std::pair<std::string, std::expected<void, std::string>> flip(bool on) {
    const fs::path file = base_ / "stdout";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
    std::expected<void, std::string> result;
    {
      support::stdout_lock::Locked out;
      result = switch_autopilot(out, root_, on, false, style::Style{});
    }
    ::dup2(saved, 1);
    ::close(saved);
    return {lorimet_test::slurp(file), std::move(result)};
  }

  // The names in the repository's root other than .git.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_))
      if (e.path().filename() != ".git") out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path base_ = fs::canonical(lorimet_test::fresh_test_dir("autopilot-switch"));
  fs::path root_ = base_ / "shop";
  fs::path outside_ = base_ / "elsewhere";
  fs::path file_ = root_ / "lorimet-autopilot.toml";
};

// Every write that fails, whether the first bytes went out or not: the old file stays whole and
// no temporary file is left beside it.
TEST_F(SwitchAutopilot, AFailedWriteLeavesTheOldFile) {
  lorimet_test::spit(file_, kOff);
  struct Case {
    std::string name;
    support::file_ops::Ops ops;
  };
  const Case cases[] = {
      {"no bytes written",
       {.write = [](int, const void*, std::size_t) -> ssize_t {
          errno = ENOSPC;
          return -1;
        }}},
      {"cut short",
       {.write = [](int fd, const void* bytes, std::size_t n) -> ssize_t {
          static bool first = true;
          if (first) {
            first = false;
            return ::write(fd, bytes, n / 2);
          }
          first = true;
          errno = EIO;
          return -1;
        }}},
      {"the rename refused",
       {.rename = [](const char*, const char*) {
          errno = EACCES;
          return -1;
        }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::file_ops::Override staged(c.ops);
    auto [text, result] = flip(true);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("cannot write " + file_.native() + ": ")) << result.error();
    EXPECT_EQ(text, "");
    EXPECT_EQ(lorimet_test::slurp(file_), kOff);
    EXPECT_EQ(names(), std::vector<std::string>{"lorimet-autopilot.toml"});
  }
  auto [text, result] = flip(true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(text, "autopilot is on for " + root_.native() + " (lorimet-autopilot.toml)\n");
  EXPECT_EQ(lorimet_test::slurp(file_), kOn);
}

// A link to a file inside the repository is written through and stays a link; one that leads
// outside is refused and its target left alone, for `off` as for `on`.
TEST_F(SwitchAutopilot, Links) {
  fs::create_directories(root_ / "config");
  lorimet_test::spit(root_ / "config/autopilot.toml", kOff);
  fs::create_symlink("config/autopilot.toml", file_);
  auto [text, result] = flip(true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(lorimet_test::slurp(root_ / "config/autopilot.toml"), kOn);

  fs::remove(file_);
  lorimet_test::spit(outside_ / "autopilot.toml", kOn);
  fs::create_symlink(outside_ / "autopilot.toml", file_);
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    auto [shown, refused] = flip(on);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "lorimet-autopilot.toml is a link that leads outside the repository, so Lorimet "
              "will not edit it");
    EXPECT_EQ(lorimet_test::slurp(outside_ / "autopilot.toml"), kOn);
    EXPECT_TRUE(fs::is_symlink(file_));
  }
}

// `on` in a file that cannot be used (an unknown key, a check command of two lines, a file over
// 1 MiB): the text it would write is judged first, so autopilot stays off, the command says why
// and the file is left byte for byte; mending its other fault later does not switch autopilot
// on unasked. `off` is never refused: it writes `enabled = false` all the same.
TEST_F(SwitchAutopilot, AnUnusableFileKeepsAutopilotOff) {
  const std::pair<std::string, std::string> cases[] = {
      {"enabled = false\nspeed = 3\n", "unknown field `speed`"},
      {"enabled = true\nspeed = 3\n", "unknown field `speed`"},
      {"speed = 3\r\n", "unknown field `speed`"},
      {"enabled = false\n[fork]\ncheck = \"make\\ntest\"\n", "the check command must be one line"},
      {"enabled = false\n# " + std::string(1 << 20, 'x') + "\n", "cannot be read: the file is over 1 MiB"},
  };
  for (const auto& [before, why] : cases) {
    SCOPED_TRACE(before.substr(0, 40));
    lorimet_test::spit(file_, before);
    auto [text, result] = flip(true);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("autopilot stays off for " + root_.native() + ": " +
                                           file_.native()))
        << result.error();
    EXPECT_NE(result.error().find(why), std::string::npos) << result.error();
    EXPECT_EQ(text, "");
    EXPECT_TRUE(lorimet_test::slurp(file_) == before) << "the refused change was written";
    EXPECT_EQ(names(), std::vector<std::string>{"lorimet-autopilot.toml"}) << "nothing left beside it";
    auto [off, done] = flip(false);
    EXPECT_TRUE(done) << done.error();
    EXPECT_NE(lorimet_test::slurp(file_).find("enabled = false"), std::string::npos);
  }
}

}  // namespace
}  // namespace lorimet::run
