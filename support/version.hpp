#pragma once
#include <string_view>

namespace lorimet {
// The program version, reported by `version()` and written into endpoint records.
inline constexpr std::string_view kVersion = "0.3.0";
}  // namespace lorimet
