#pragma once
// Test helper: git working trees for the git reader, the follower and the proxy's git step.
// Either made by the real git program (tests only; the product never runs it), with a fixed
// identity and no user or system configuration, or written by hand, file by file, for the
// forms git never writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet_test {

// Runs git in `dir`; its standard output. A failure fails the test (nothing is returned then).
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args,
                       int* status = nullptr) {
  lorimet::support::process::Options options;
  options.argv = {"git", "-c", "advice.detachedHead=false", "-c", "init.defaultBranch=main"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  options.env_set = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                     {"GIT_AUTHOR_NAME", "A U Thor"},    {"GIT_AUTHOR_EMAIL", "a@example.com"},
                     {"GIT_COMMITTER_NAME", "A U Thor"}, {"GIT_COMMITTER_EMAIL", "a@example.com"},
                     {"GIT_TERMINAL_PROMPT", "0"}};
  options.timeout = std::chrono::seconds(60);
  auto done = lorimet::support::process::run(options);
  if (!done) {
    ADD_FAILURE() << "git could not run: " << done.error();
    return "";
  }
  if (status) {
    *status = done->exit_code.value_or(-1);
  } else if (!done->success()) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    ADD_FAILURE() << "git" << joined << " failed:\n" << done->stderr_tail;
  }
  return done->stdout_tail;
}

// A new repository at `root` (git init -b main) with one commit of `file`.
inline void git_init(const std::filesystem::path& root, std::string_view file = "README") {
  std::filesystem::create_directories(root);
  git(root, {"init", "-q", "-b", "main"});
  spit(root / std::string(file), "hello\n");
  git(root, {"add", std::string(file)});
  git(root, {"commit", "-q", "-m", "first"});
}

// One reflog line as git writes it: two ids, the identity and time, a tab, the message and a
// line feed.
inline std::string reflog_line(std::string_view message) {
  return std::string(40, '1') + " " + std::string(40, '2') +
         " A U Thor <a@example.com> 1700000000 +0000\t" + std::string(message) + "\n";
}

// A working tree written by hand: `root`/.git as a directory.
struct HandRepo {
  std::filesystem::path root;
  std::filesystem::path git_dir;

  explicit HandRepo(std::filesystem::path at) : root(std::move(at)), git_dir(root / ".git") {
    std::filesystem::create_directories(git_dir / "refs" / "heads");
    std::filesystem::create_directories(git_dir / "logs");
    head("ref: refs/heads/main\n");
  }
  // As git does: the new HEAD written aside, then renamed into place.
  void head(std::string_view text) const {
    spit(git_dir / "HEAD.lock", text);
    std::filesystem::rename(git_dir / "HEAD.lock", git_dir / "HEAD");
  }
  void on(std::string_view branch) const { head("ref: refs/heads/" + std::string(branch) + "\n"); }
  void detach() const { head(std::string(40, 'a') + "\n"); }
  // Appends raw bytes to logs/HEAD with one write, as git does.
  void append(std::string_view bytes) const {
    const int fd = ::open((git_dir / "logs" / "HEAD").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  void log(std::string_view message) const { append(reflog_line(message)); }
  // HEAD moves to `to` as git's checkout does: the reflog line, then HEAD.
  void checkout(std::string_view from, std::string_view to) const {
    log("checkout: moving from " + std::string(from) + " to " + std::string(to));
    if (to.size() >= 40)
      detach();
    else
      on(to);
  }
  void loose(std::string_view branch) const {
    const auto path = git_dir / "refs" / "heads" / std::string(branch);
    std::filesystem::create_directories(path.parent_path());
    spit(path, std::string(40, 'b') + "\n");
  }
  void packed(std::string_view text) const { spit(git_dir / "packed-refs", text); }
  std::uint64_t reflog_size() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(git_dir / "logs" / "HEAD", ec);
    return ec ? 0 : n;
  }
};

}  // namespace lorimet_test
