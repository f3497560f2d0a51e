#pragma once
// Documents compiled into the program from app/assets/.
#include <optional>
#include <string_view>

namespace lorimet::support::assets {
// The bytes of the compiled-in document `name` (a path relative to app/assets/).
std::optional<std::string_view> find(std::string_view name);
}  // namespace lorimet::support::assets
