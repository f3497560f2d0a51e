#pragma once
// The values the engine tests write.
#include <string>
#include <utility>

#include "core/entry.hpp"

namespace lorimet_test {

// A value holding `bytes` with `importance`, and nothing else.
inline lorimet::core::entry::Value val(std::string bytes, float importance = 0.5f) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(std::move(bytes));
  v.importance = importance;
  return v;
}

}  // namespace lorimet_test
