/*
 * Checks blake3 against known hex digests for an empty input, a short one and one of 1 MiB, and
 * checks that feeding the incremental hasher in pieces gives the same digest as the one-shot call.
 */
#include "support/blake3.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using lorimet::support::blake3;
using lorimet::support::to_hex;

// Expected digests were taken with Debian's b3sum.
TEST(Blake3, MatchesB3sum) {
  struct Case {
    std::string input;
    const char* hex;
  };
  std::string mib;
  mib.reserve(1 << 20);
  for (int i = 0; i < (1 << 20); ++i) mib.push_back(static_cast<char>(i % 251));
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {mib, "74cb441fd087764ca9c3694da742ebe30cbeb3060a17009ca81825c7a8d10343"},
  };
  // The failure message streams the input size rather than the input, since the 1 MiB input is not
  // printable.
  for (const auto& c : cases) EXPECT_EQ(to_hex(blake3(c.input)), c.hex) << c.input.size();
}

TEST(Blake3, IncrementalEqualsOneShot) {
  lorimet::support::Blake3 h;
  h.update("a").update("b").update("c");
  EXPECT_EQ(h.finish(), blake3("abc"));
}

}  // namespace
