#pragma once
// Fills the holes ({}) of one of the system's own message texts. The texts are named constants
// (string_views kept together in a texts header), which fmt's compile-time check cannot see, so
// they are formatted at run time.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lorimet::support {

template <class... Args>
std::string fill(std::string_view text, Args&&... args) {
  return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
}

}  // namespace lorimet::support
