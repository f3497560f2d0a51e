// Until the git reader is on main the report finds no repository, so the request carries
// neither `repo` nor `git_branches`.
#include "app/autopilot/status/repository.hpp"

namespace lorimet::autopilot::status {

std::optional<RepositoryFacts> repository_at(const std::filesystem::path&) { return std::nullopt; }

}  // namespace lorimet::autopilot::status
