#pragma once
// What the status request tells the daemon about the git repository at the root.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lorimet::autopilot::status {

struct RepositoryFacts {
  std::string key;  // the name the daemon files the repository under
  // The local branches in byte order, or none when the listing may be incomplete.
  std::optional<std::vector<std::string>> branches;
};

// The facts of the repository whose working tree is exactly `root`; none when there is none.
std::optional<RepositoryFacts> repository_at(const std::filesystem::path& root);

}  // namespace lorimet::autopilot::status
