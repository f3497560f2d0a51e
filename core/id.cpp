/*
 * Converts commit ids to and from their 64-digit hex text.
 */
#include "core/id.hpp"

#include <ostream>

#include "core/error.hpp"
#include "support/hex.hpp"

namespace lorimet::core::id {

std::string CommitId::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Each byte gives two digits, high nibble first: 0xA7 becomes "a7".
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 0x0f];
  }
  return out;
}

std::expected<CommitId, error::Error> CommitId::from_hex(std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(error::Error{error::Error::InvalidCommitId{std::string(text)}});
  };
  // The length is checked before any digit, so the loop reads exactly 64 characters, and one bad
  // digit anywhere refuses the whole text.
  if (text.size() != 64) return refuse();
  Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int hi = lorimet::support::hex_value(text[2 * i]);
    int lo = lorimet::support::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return refuse();
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return CommitId(bytes);
}

std::ostream& operator<<(std::ostream& os, const CommitId& id) { return os << id.to_hex(); }

}  // namespace lorimet::core::id
