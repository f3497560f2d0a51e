// Feeds arbitrary bytes to the journal record decoder. Whatever decodes must encode to bytes
// that decode again, and re-encoding those must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorimet::core::journal;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto rec = decode(bytes);
  if (!rec) {
    (void)rec.error().to_string();
    return 0;
  }
  const std::string once = encode(*rec);
  auto again = decode(once);
  if (!again) std::abort();
  if (encode(*again) != once) std::abort();
  // Also drive the op decoder on its own from every position of a short input.
  if (size < 64) {
    for (std::size_t i = 0; i < size; ++i) {
      Reader r(bytes.substr(i));
      (void)decode_op(r);
    }
  }
  return 0;
}
