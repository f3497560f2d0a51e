/*
 * Makes a result object's budget state its own compact JSON size, looping because writing new
 * numbers can change the length being stated.
 */
#include "app/upkeep/restate.hpp"

#include <cstdint>

namespace lorimet::upkeep {

void restate_size(support::json::Value& value) {
  using support::json::Value;
  if (!value.is_object()) return;
  auto budget = value.find("budget");
  if (budget == value.end() || !budget->is_object() || !budget->contains("limit_bytes")) return;
  for (int round = 0; round < 4; ++round) {
    const std::uint64_t len = support::json::compact(value).size();
    Value& b = value["budget"];
    if (auto bytes = b.find("bytes"); bytes != b.end() && bytes->is_number() && *bytes == Value(len))
      return;
    b["bytes"] = len;
    // Rounds up: a length of 9 gives (9+3)/4 = 3 tokens.
    b["approx_tokens"] = (len + 3) / 4;
  }
}

}  // namespace lorimet::upkeep
