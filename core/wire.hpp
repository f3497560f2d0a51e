#pragma once
// Engine-internal: little-endian writers for the byte forms of ops, commit ids and records.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace lorimet::core::wire {

inline void put_u8(std::string& out, std::uint8_t b) { out.push_back(static_cast<char>(b)); }

inline void put_u64(std::string& out, std::uint64_t x) {
  char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(x >> (8 * i));
  out.append(buf, 8);
}

inline void put_u32(std::string& out, std::uint32_t x) {
  char buf[4];
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(x >> (8 * i));
  out.append(buf, 4);
}

// Every NaN, whatever its sign and payload, is written as 0x7FC00000.
inline std::uint32_t f32_bits(float f) {
  return std::isnan(f) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(f);
}

inline void put_f32(std::string& out, float f) { put_u32(out, f32_bits(f)); }

inline void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

inline void put_opt_text(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    put_u8(out, 0);
  } else {
    put_u8(out, 1);
    put_text(out, *s);
  }
}

}  // namespace lorimet::core::wire
