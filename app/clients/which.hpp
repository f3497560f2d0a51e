#pragma once
// The PATH lookup every part of client integration uses.
#include <filesystem>
#include <optional>
#include <string_view>

namespace lorimet::init {

// The first regular file named `name` (links followed, execute permission not checked) in the
// absolute directories of PATH; none when PATH is unset or no directory holds one.
std::optional<std::filesystem::path> which(std::string_view name);

}  // namespace lorimet::init
