/*
 * Checks that parse_filter accepts exactly one level name, ignoring case and surrounding
 * whitespace. It maps anything else (unset, empty, "off", an unknown word or a comma list) to no
 * filter.
 */
#include "support/diag.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace lorimet::support::diag {
namespace {

TEST(Diag, FilterNamesOneLevelElseOff) {
  const std::pair<std::optional<std::string_view>, std::optional<Level>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},         {"off", std::nullopt},
      {"verbose", std::nullopt},    {"info,debug", std::nullopt}, {"error", Level::Error},
      {"warn", Level::Warn},        {" INFO\n", Level::Info},   {"Debug", Level::Debug},
      {"trace", Level::Trace}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_filter(text), want) << text.value_or("<unset>");
}

}  // namespace
}  // namespace lorimet::support::diag
