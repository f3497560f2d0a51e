/*
 * Maps each Action to its report words and renders a FilePlan's change as a unified diff through
 * support::line_diff.
 */
#include "app/clients/project_file.hpp"

#include <fmt/format.h>

#include "support/line_diff.hpp"

namespace lorimet::clients::project {

std::string_view planned_word(Action action) {
  switch (action) {
    case Action::Create: return "create";
    case Action::AddBlock: return "add block";
    case Action::UpdateBlock: return "update block";
    case Action::UpToDate: return "up to date";
    case Action::RemoveBlock: return "remove block";
    case Action::NoBlock: return "no block";
  }
  // Reached only by a value outside the six enumerators, such as one cast from an integer.
  return "no block";
}

std::string_view done_word(Action action) {
  switch (action) {
    case Action::Create: return "created";
    case Action::AddBlock: return "added block";
    case Action::UpdateBlock: return "updated block";
    case Action::UpToDate: return "up to date";
    case Action::RemoveBlock: return "removed block";
    case Action::NoBlock: return "no block";
  }
  return "no block";
}

std::string FilePlan::diff() const {
  if (!writes(action)) return {};
  // No old text means the file is created, so the old side is labelled /dev/null and diffed from
  // an empty string.
  const std::string old_label = old_text ? fmt::format("a/{}", file) : std::string("/dev/null");
  return support::line_diff::unified(old_text.value_or(""), new_text, old_label,
                                     fmt::format("b/{}", file));
}

}  // namespace lorimet::clients::project
