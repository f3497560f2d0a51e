#pragma once
// Test helper: an MCP answer text read back as JSON; a missing or unreadable answer fails the
// test and reads as null.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/json_read.hpp"

namespace lorimet_test {

inline lorimet::support::json::Value answer_of(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  if (!text) return nullptr;
  auto v = lorimet::support::json_read::parse(*text);
  EXPECT_TRUE(v.has_value()) << *text;
  return v ? *v : lorimet::support::json::Value();
}

}  // namespace lorimet_test
