/*
 * Checks that os_error_text turns an errno value into the system's message followed by "(os error
 * N)", including numbers the system has no message for.
 */
#include "support/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsError, Text) {
  using lorimet::support::os_error_text;
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(os_error_text(9999), "Unknown error 9999 (os error 9999)");
  EXPECT_EQ(lorimet::support::kNotUtf8, "stream did not contain valid UTF-8");
}

}  // namespace
