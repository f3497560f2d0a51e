/*
 * Turns any bytes into lower-case hex, two characters per byte, high half first.
 */
#include "support/blake3.hpp"

namespace lorimet::support {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // A byte 0xA5 gives 'a', then '5'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace lorimet::support
