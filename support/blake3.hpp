#pragma once
// BLAKE3 digests over the reference C implementation.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace lorimet::support {

using Digest32 = std::array<std::uint8_t, 32>;

// Incremental hasher; feed bytes with update, read the 32-byte digest with finish.
class Blake3 {
 public:
  Blake3() { blake3_hasher_init(&h_); }
  Blake3& update(const void* data, std::size_t len) {
    blake3_hasher_update(&h_, data, len);
    return *this;
  }
  Blake3& update(std::string_view s) { return update(s.data(), s.size()); }
  Blake3& update(std::span<const std::uint8_t> s) { return update(s.data(), s.size()); }
  Digest32 finish() const {
    Digest32 out;
    blake3_hasher_finalize(&h_, out.data(), out.size());
    return out;
  }

 private:
  blake3_hasher h_;
};

inline Digest32 blake3(std::string_view bytes) { return Blake3().update(bytes).finish(); }

// Lower-case hexadecimal of any byte sequence.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace lorimet::support
