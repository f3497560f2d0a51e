/*
 * Looks a name up along PATH by handing the environment value to launch::search_path; an unset
 * PATH gives none.
 */
#include "app/clients/which.hpp"

#include <cstdlib>

#include "app/clients/launch/path_search.hpp"

namespace lorimet::init {

std::optional<std::filesystem::path> which(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return launch::search_path(name, std::string_view(path));
}

}  // namespace lorimet::init
