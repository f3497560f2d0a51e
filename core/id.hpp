#pragma once
// Commit identifiers: the 32-byte BLAKE3 digest that names a commit.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lorimet::core::error {
class Error;
}

namespace lorimet::core::id {

// A commit id. Equality and order are byte by byte over the 32 bytes, which is also the
// order of the hex texts. Cheap to copy.
class CommitId {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  constexpr CommitId() noexcept = default;  // all zero bytes; never the id of a real commit
  constexpr explicit CommitId(const Bytes& bytes) noexcept : bytes_(bytes) {}

  const Bytes& bytes() const noexcept { return bytes_; }

  // 64 lower-case hexadecimal digits, high nibble first.
  std::string to_hex() const;

  // Exactly 64 characters, each 0-9, a-f or A-F; anything else is
  // Error::InvalidCommitId carrying the whole text.
  [[nodiscard]] static std::expected<CommitId, error::Error> from_hex(std::string_view text);

  friend bool operator==(const CommitId&, const CommitId&) = default;
  friend std::strong_ordering operator<=>(const CommitId&, const CommitId&) = default;

 private:
  Bytes bytes_{};
};

std::ostream& operator<<(std::ostream& os, const CommitId& id);

// Hash for unordered containers: the digest's first 8 bytes are already uniform.
struct CommitIdHash {
  std::size_t operator()(const CommitId& id) const noexcept {
    std::size_t h;
    std::memcpy(&h, id.bytes().data(), sizeof h);
    return h;
  }
};

}  // namespace lorimet::core::id

template <>
struct fmt::formatter<lorimet::core::id::CommitId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lorimet::core::id::CommitId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_hex(), ctx);
  }
};

// Error needs CommitId complete; whoever includes this header can use from_hex's result.
#include "core/error.hpp"
