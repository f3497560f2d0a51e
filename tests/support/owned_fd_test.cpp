// The owned descriptor closes exactly once: a move hands ownership on (the source closes
// nothing, so a number the system has meanwhile given to another file survives), release()
// gives it up, and reset() closes the old one before owning the new.
#include "support/owned_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace lorimet::support {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int fresh() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(OwnedFd, ClosesOnceWhoeverHoldsIt) {
  const int fd = fresh();
  ASSERT_GE(fd, 0);
  {
    OwnedFd a(fd);
    OwnedFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fd);
    OwnedFd c;
    c = std::move(b);
    OwnedFd& same = c;
    c = std::move(same);  // a self-move keeps it
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(c.get(), fd);
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(OwnedFd, ReleaseHandsItOnAndResetClosesTheOldOne) {
  const int first = fresh();
  ASSERT_GE(first, 0);
  int kept = -1;
  {
    OwnedFd owner(first);
    kept = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(kept, first);
  EXPECT_TRUE(is_open(first));

  OwnedFd owner(first);
  const int second = fresh();
  owner.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  // The number `first` may now name another file; the owner must leave it alone.
  const int reused = fresh();
  owner.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

}  // namespace
}  // namespace lorimet::support
