/*
 * Assembles the plan templates: the built-in assets in a fixed order, then TOML files from the
 * data directory's plans folder, each user file replacing an entry of the same name. Every
 * template is read and checked as it is added, and a failure is kept in its `problem` rather than
 * dropping it.
 */
#include "app/board/plans/templates.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "app/board/plans/checks.hpp"
#include "app/board/plans/plan.hpp"
#include "support/assets.hpp"
#include "support/unicode.hpp"

namespace lorimet::board::plans {

namespace {

constexpr std::array<std::string_view, 5> kBuiltIn = {"feature", "bugfix", "refactor", "upgrade",
                                                      "tests"};

// Fills in the description and the problem from the text.
void read_text(Template& t) {
  // The description is kept even when a later check fails; the problem is the first of parse,
  // shape and graph failures, and check_alone's outside ids are discarded.
  auto file = read_toml(t.text);
  if (!file) {
    t.problem = fmt::format("does not parse: {}", file.error());
    return;
  }
  t.description = std::move(file->description);
  if (auto problem = check_shape(file->task)) {
    t.problem = std::move(*problem);
    return;
  }
  if (auto outside = check_alone(file->task); !outside) t.problem = std::move(outside.error());
}

// `x.toml` with a non-empty x: the extension is lower case only.
bool is_template_file(const std::string& file_name) {
  // `x.toml` has six bytes and passes, `.toml` alone has five and fails; `.TOML` fails, as
  // ends_with is case sensitive.
  return file_name.size() > 5 && file_name.ends_with(".toml");
}

}  // namespace

std::vector<Template> templates(const std::optional<std::filesystem::path>& data_dir) {
  std::vector<Template> list;
  for (auto name : kBuiltIn) {
    Template t;
    t.name = name;
    // A missing asset gives empty text, which parses to no tasks, so the template carries the
    // shape check's no-tasks problem.
    t.text = std::string(support::assets::find(fmt::format("plans/{}.toml", name)).value_or(""));
    t.source = "built-in";
    read_text(t);
    list.push_back(std::move(t));
  }
  if (!data_dir) return list;

  std::error_code ec;
  std::filesystem::directory_iterator dir(*data_dir / "plans", ec);
  if (ec) return list;
  std::vector<std::filesystem::path> paths;
  for (auto it = dir; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string file_name = it->path().filename().native();
    if (is_template_file(file_name)) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });

  for (const auto& path : paths) {
    // A copy: the file name is a temporary, and a reference into it would dangle.
    const std::string file_name = path.filename().native();
    auto text = read_file(path);
    // An unreadable file, including one that is not a regular file, is skipped entirely; one that
    // reads but fails its checks is still listed with its problem.
    if (!text) continue;
    Template t;
    // Dropping the five bytes of `.toml` gives the name: `bugfix.toml` becomes `bugfix` and
    // replaces the built-in of that name in place.
    t.name = support::unicode::lossy_utf8(file_name.substr(0, file_name.size() - 5));
    t.text = std::move(*text);
    t.source = support::unicode::lossy_utf8(path.native());
    read_text(t);
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const Template& e) { return e.name == t.name; });
    if (same != list.end())
      *same = std::move(t);
    else
      list.push_back(std::move(t));
  }
  return list;
}

}  // namespace lorimet::board::plans
