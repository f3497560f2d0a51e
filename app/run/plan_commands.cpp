/*
 * Runs the plan actions that stay on this machine. `run_plan_check` reads the plan with
 * `read_plan`, checks it alone and tallies its tasks. `run_plan_new` and `run_plan_templates` both
 * build an `Offer`: built-in templates plus those of the data directory when one resolves.
 * `run_plan_new` picks a template from the offer by name, refuses to overwrite an existing entry
 * unless forced, writes the template text as the plan file and counts its tasks.
 * `run_plan_templates` prints the whole offer, including templates that cannot be used.
 */
#include "app/run/plan_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/board/plans/checks.hpp"
#include "app/board/plans/plan.hpp"
#include "app/board/plans/templates.hpp"
#include "app/run/context.hpp"
#include "app/style/style.hpp"
#include "support/fs.hpp"
#include "support/join.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::run {

namespace {

using Failure = std::unexpected<std::string>;
using support::json::Value;

// The strings in input order; an empty vector becomes an empty JSON array, never null.
Value text_list(const std::vector<std::string>& items) {
  Value list = Value::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

// The templates on offer: the built-ins, and the data directory's own when one can be chosen
// (a directory that cannot be chosen is no error here, it only offers nothing).
struct Offer {
  // Unset when `data_dir` fails; that failure's text is dropped, not reported.
  std::optional<std::filesystem::path> dir;
  std::vector<board::plans::Template> templates;
};
Offer offer(const cli::GlobalArgs& globals) {
  Offer o;
  // Only a resolved directory is passed on; otherwise `templates` gets nullopt.
  if (auto dir = data_dir(globals.data_dir)) o.dir = std::move(*dir);
  o.templates = board::plans::templates(o.dir);
  return o;
}

// Whether anything at all stands at `path`, a symbolic link counting as itself, so a dangling
// link is not written through to wherever it points.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Any `lstat` failure counts as nothing there, not only a missing entry.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<void, std::string> run_plan_check(support::stdout_lock::Locked& out,
                                                const std::optional<std::filesystem::path>& file,
                                                const std::optional<std::string>& allow_secret,
                                                bool json) {
  auto plan = read_plan(file, allow_secret);
  if (!plan) return Failure(std::move(plan.error()));
  // On success, the ids that tasks depend on but the plan itself does not define; they are printed
  // as tasks that must already be on the board. A failure is prefixed with the plan's shown name.
  auto outside = board::plans::check_alone(plan->tasks);
  if (!outside) return Failure(fmt::format("{}: {}", plan->shown, outside.error()));

  std::vector<std::string> ready;
  std::size_t with_acceptance = 0;
  for (const auto& t : plan->tasks) {
    // Tasks with no dependencies, in file order. For example, with a (no deps), b (depends on a)
    // and c (no deps, with accept), ready is "a, c" and with_acceptance is 1.
    if (t.depends_on.empty()) ready.push_back(t.id);
    if (t.accept) ++with_acceptance;
  }
  const std::size_t count = plan->tasks.size();
  if (json) {
    Value v = Value::object();
    v["op"] = "plan check";
    v["file"] = plan->shown;
    v["ok"] = true;
    v["tasks"] = count;
    v["ready_first"] = text_list(ready);
    v["with_acceptance"] = with_acceptance;
    v["outside"] = text_list(*outside);
    return print_json(out, v);
  }
  std::string text = fmt::format("{}: {} task{}, no cycle, {} with an acceptance command\n",
                                 plan->shown, count, count == 1 ? "" : "s", with_acceptance);
  text += fmt::format("  ready first: {}\n", ready.empty() ? "none" : support::join(ready, ", "));
  if (!outside->empty())
    text += fmt::format("  depends on tasks that must already be on the board: {}\n",
                        support::join(*outside, ", "));
  return print(out, text);
}

std::expected<void, std::string> run_plan_new(support::stdout_lock::Locked& out,
                                              const cli::GlobalArgs& globals,
                                              const std::string& template_name,
                                              const std::optional<std::filesystem::path>& file,
                                              bool force) {
  const Offer o = offer(globals);
  // The first template in offer order whose name matches exactly wins when names repeat.
  const auto chosen = std::ranges::find(o.templates, template_name, &board::plans::Template::name);
  if (chosen == o.templates.end()) {
    std::vector<std::string> names;
    for (const auto& t : o.templates) names.push_back(t.name);
    return Failure(fmt::format("there is no template `{}`; the templates are: {}", template_name,
                               support::join(names, ", ")));
  }
  // A template that was found but carries a problem is refused, naming its source so the person
  // can find the faulty file.
  if (chosen->problem)
    return Failure(fmt::format("the template `{}` cannot be used: {} ({})", template_name,
                               *chosen->problem, chosen->source));

  const std::filesystem::path target = locate_plan(file);
  // With `force` the check is skipped entirely and `write_in_place` replaces whatever stands at
  // the target.
  if (!force && entry_exists(target))
    return Failure(fmt::format("{} is already there; write elsewhere, or pass --force to replace it",
                               style::path(target)));
  if (auto written = support::fs::write_in_place(target, chosen->text); !written)
    return Failure(fmt::format("cannot write {}: {}", style::path(target), written.error()));

  // The file is already written here, so template text that does not parse only makes the reported
  // count 0 rather than failing the command.
  const auto tasks = board::plans::parse(chosen->text);
  const std::size_t count = tasks ? tasks->size() : 0;
  if (globals.json) {
    Value v = Value::object();
    v["op"] = "plan new";
    v["template"] = template_name;
    v["file"] = style::path(target);
    v["tasks"] = count;
    return print_json(out, v);
  }
  return print(out,
               fmt::format("wrote {} from the `{}` template: {} tasks\n"
                           "  fill in each empty `accept` with a command that exits 0 when that "
                           "task is done, then run `lorimet plan write`\n",
                           style::path(target), template_name, count));
}

std::expected<void, std::string> run_plan_templates(support::stdout_lock::Locked& out,
                                                    const cli::GlobalArgs& globals) {
  const Offer o = offer(globals);
  if (globals.json) {
    Value list = Value::array();
    for (const auto& t : o.templates) {
      Value v = Value::object();
      v["name"] = t.name;
      v["description"] = t.description.value_or("");
      v["source"] = t.source;
      v["problem"] = t.problem ? Value(*t.problem) : Value(nullptr);
      list.push_back(std::move(v));
    }
    Value v = Value::object();
    v["op"] = "plan templates";
    v["templates"] = std::move(list);
    return print_json(out, v);
  }
  // Padded by characters, so names with accented letters line up with the rest.
  std::size_t width = 0;
  // Width counts Unicode scalars, not bytes: "café" is 4 wide though it takes 5 bytes.
  for (const auto& t : o.templates)
    width = std::max(width, support::unicode::scalar_count(t.name));
  std::string text;
  for (const auto& t : o.templates) {
    text += support::unicode::padded(t.name, width);
    const std::string description = t.description.value_or("");
    // A template with a problem shows that problem instead of its description. A built-in shows no
    // source; a user template shows its source in parentheses.
    if (t.problem)
      text += fmt::format("  cannot be used: {} ({})", *t.problem, t.source);
    else if (t.source == "built-in")
      text += fmt::format("  {}", description);
    else
      text += fmt::format("  {}  ({})", description, t.source);
    text += '\n';
  }
  // Without a resolved data directory there is no path to show, so the hint names the folder in
  // words.
  const std::string folder =
      o.dir ? style::path(*o.dir / "plans") : std::string("the data directory's plans folder");
  text += fmt::format(
      "start one with `lorimet plan new --template <name>`; add your own as .toml files in {}\n",
      folder);
  return print(out, text);
}

}  // namespace lorimet::run
