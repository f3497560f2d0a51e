#pragma once
// Plan templates: ready-made plan files for common kinds of work. Five are built in; a user
// adds or replaces templates with TOML files in the data directory's `plans` folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lorimet::board::plans {

struct Template {
  std::string name;                        // what `plan new` selects it by
  std::optional<std::string> description;  // the plan file's description, when it reads
  std::string text;                        // written out unchanged by `plan new`
  std::string source;                      // "built-in", or the user file's path
  std::optional<std::string> problem;      // why it cannot be used

  bool operator==(const Template&) const = default;
};

// The built-in templates in their fixed order, each replaced in place by a user template of
// the same name, then the user templates with new names in file-name order. Never fails: an
// unreadable folder or file is passed over.
std::vector<Template> templates(const std::optional<std::filesystem::path>& data_dir);

}  // namespace lorimet::board::plans
