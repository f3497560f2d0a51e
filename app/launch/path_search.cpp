/*
 * Looks a name up on a PATH value one entry at a time, keeping only absolute directories and
 * taking the first that holds a regular file of that name. which feeds this process's PATH into
 * search_path.
 */
#include "app/launch/path_search.hpp"

#include <cstdlib>
#include <system_error>

namespace lorimet::launch {

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload returns false on a missing file or a permission error instead of
  // throwing.
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::filesystem::path> search_path(std::string_view name,
                                                 std::optional<std::string_view> path_var) {
  if (!path_var) return std::nullopt;
  std::string_view rest = *path_var;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // With no colon, substr(0, npos) takes the whole rest as the last entry. "/a::/b" yields an
    // empty middle entry, which the check below skips.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (regular_file_at(candidate)) return candidate;
    }
    // The last entry has just been tried; a trailing ':' makes that last entry empty, so it is
    // skipped too.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> which(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return search_path(name, std::string_view(path));
}

}  // namespace lorimet::launch
