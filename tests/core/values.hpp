#pragma once
// The values tests write into a store (the engine's, the store's, the tools' and autopilot's).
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
