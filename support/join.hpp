#pragma once
// Texts one after another with a separator between them: the lists in messages ("a, b, c") and
// the pieces of a path.
#include <string>
#include <string_view>

namespace lorimet::support {

// `parts` (any range of things a std::string can append) joined by `separator`; empty for no
// parts.
template <class Range>
std::string join(const Range& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    first = false;
    out += part;
  }
  return out;
}

}  // namespace lorimet::support
