#pragma once
// A stored value of the Brain's tests: the bytes given, everything else as a writer leaves it.
#include <string_view>

#include "core/entry.hpp"

namespace brain_test {

inline lorimet::core::entry::Value value(std::string_view bytes) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(bytes);
  return v;
}

}  // namespace brain_test
