#pragma once
// Looking a program up on a PATH value.
#include <filesystem>
#include <optional>
#include <string_view>

namespace lorimet::launch {

// The first directory of `path_var` (entries split at ':') holding an entry `name` that is a
// regular file after following links; the execute permission is not checked. Empty and
// relative entries are skipped: they would make whatever lies in the working directory (a
// checked-out repository, say) the program clients run. None when `path_var` is none.
std::optional<std::filesystem::path> search_path(std::string_view name,
                                                 std::optional<std::string_view> path_var);

// search_path over this process's PATH: the lookup every part of client integration uses
// (client status commands, `init`, `doctor`, the launch command). None when PATH is unset.
std::optional<std::filesystem::path> which(std::string_view name);

// Whether `path` exists and is a regular file after following links; any error counts as no.
bool regular_file_at(const std::filesystem::path& path);

}  // namespace lorimet::launch
