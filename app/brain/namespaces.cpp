/*
 * Lists the projects whose keys belong to a known family by walking the ordered entry map once and
 * jumping past a project's remaining keys after its first match. namespaces reads the branch head
 * and turns a failed read into a 404 carrying the store's text.
 */
#include "app/brain/namespaces.hpp"

#include <algorithm>
#include <array>

namespace lorimet::brain {
namespace {

constexpr std::array<std::string_view, 6> kFamilies = {"fact", "task", "note", "lesson", "handoff",
                                                       "decision"};

}  // namespace

std::vector<std::string> namespaces_in(const lorimet::core::commit::EntryMap& entries) {
  std::vector<std::string> found;
  auto it = entries.begin();
  while (it != entries.end()) {
    const std::string_view key = it.key();
    const auto colon = key.find(':');
    // A key with no ":" or one that starts with ":" gives an empty project and is passed over one
    // key at a time.
    const std::string_view project = key.substr(0, colon == std::string_view::npos ? 0 : colon);
    if (!project.empty()) {
      std::string_view family = key.substr(colon + 1);
      family = family.substr(0, family.find(':'));
      if (std::ranges::find(kFamilies, family) != kFamilies.end()) {
        found.emplace_back(project);
        // Every key of this project lies between "project:" and "project;": skip the rest.
        it = entries.lower_bound(std::string(project) + ";");
        continue;
      }
    }
    ++it;
  }
  // Sorting and dropping repeats gives the distinct, ascending-by-bytes result whatever order the
  // projects were met in.
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::expected<std::vector<std::string>, Error> namespaces(const lorimet::core::db::Db& db,
                                                          std::string_view branch) {
  auto view = db.read(branch);
  if (!view) return std::unexpected(Error{404, view.error().to_string()});
  return namespaces_in(view->entries());
}

}  // namespace lorimet::brain
