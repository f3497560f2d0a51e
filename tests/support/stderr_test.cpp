// The copy of standard error a starting daemon gives the process that started it: what is
// written reaches the copy until it ends, the end is seen by the reader, and a reader that
// stops reading never blocks the writer.
#include "support/stderr.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

using namespace lorimet::support;

namespace {

// Standard error goes to /dev/null while the test writes through the module.
struct QuietStderr {
  int saved = ::dup(2);
  QuietStderr() {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

// What the pipe holds now; `end` says whether the writer has gone.
std::string drain(int fd, bool& end) {
  std::string out;
  end = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return out;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      end = n == 0;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(StderrCopy, ReachesTheReaderUntilItEnds) {
  QuietStderr quiet;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  stderr_lock::write("before\n");
  stderr_lock::copy_to(p[1]);
  stderr_lock::write("lorimet: cannot create /x: Read-only file system (os error 30)\n");
  bool end = false;
  EXPECT_EQ(drain(p[0], end), "lorimet: cannot create /x: Read-only file system (os error 30)\n");
  EXPECT_FALSE(end);
  stderr_lock::end_copy();
  stderr_lock::write("after\n");
  EXPECT_EQ(drain(p[0], end), "");
  EXPECT_TRUE(end) << "the reader sees the end";
  EXPECT_GE(::fcntl(p[1], F_GETFD), 0) << "the descriptor number stays in use";
  ::close(p[0]);
  ::close(p[1]);
}

TEST(StderrCopy, AReaderThatStopsReadingNeverBlocksTheWriter) {
  QuietStderr quiet;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  stderr_lock::copy_to(p[1]);
  const std::string line(4096, 'x');
  for (int i = 0; i < 64; ++i) stderr_lock::write(line + "\n");  // past any pipe's capacity
  ::close(p[0]);
  stderr_lock::write("a reader gone\n");  // an error there, not a signal
  stderr_lock::end_copy();
  ::close(p[1]);
  SUCCEED();
}

}  // namespace
