// Reads arbitrary bytes as an Acceptance record (clients send them); what reads writes back
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/board/plans/acceptance.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace plans = lorimet::board::plans;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = plans::acceptance_from_json(text);
  if (!a) return 0;
  auto back = plans::acceptance_from_value(plans::to_json(*a));
  if (!back) std::abort();
  if (lorimet::support::unicode::valid_utf8(a->command) &&
      lorimet::support::unicode::valid_utf8(a->output) && *back != *a)
    std::abort();
  return 0;
}
