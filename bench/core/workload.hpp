#pragma once
// The key and value shapes the engine benchmarks share: fixed-width numbered keys and a
// 100-byte value.
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/entry.hpp"

namespace lorimet_bench {

inline const std::string kPayload(100, 'v');

inline std::string key_of(std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key:%010llu", static_cast<unsigned long long>(i));
  return buf;
}

inline lorimet::core::entry::Value value_of() {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(kPayload);
  return v;
}

}  // namespace lorimet_bench
