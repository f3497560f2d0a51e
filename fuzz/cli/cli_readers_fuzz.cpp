// The three typed-text readers on arbitrary bytes: no crash, and what they return holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/cli/numbers.hpp"
#include "app/cli/readers.hpp"
#include "support/unicode.hpp"

using namespace lorimet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto pair = cli::parse_meta(bytes)) {
    if (pair->first.empty() || pair->first.size() + 1 + pair->second.size() != bytes.size()) std::abort();
  }
  (void)cli::parse_vector(bytes);
  if (auto words = cli::split_line(bytes)) {
    for (const auto& w : *words) {
      if (!support::unicode::valid_utf8(w)) std::abort();
    }
  }
  // A number that reads as unsigned reads as a float of the same value's order too.
  if (auto n = cli::numbers::read_unsigned(bytes)) {
    if (!cli::numbers::read_f64(bytes)) std::abort();
  }
  return 0;
}
