#include "app/run/autopilot.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <variant>

#include "app/autopilot/config/config.hpp"
#include "app/autopilot/rules/rules.hpp"
#include "app/autopilot_status/report.hpp"
#include "app/clients/init/inside.hpp"
#include "app/guard/policy.hpp"
#include "app/persist/namespace.hpp"
#include "app/run/context.hpp"
#include "support/fill.hpp"
#include "support/json.hpp"
#include "support/stderr.hpp"
#include "support/unicode.hpp"

namespace lorimet::run {

using support::fill;

namespace {

namespace fs = std::filesystem;
namespace config = autopilot::config;
namespace rules = autopilot::rules;
using support::json::Value;
using support::unicode::padded;
using Failure = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;

constexpr std::string_view kNotInRepository =
    "{} is not inside a repository (no `.git` above it). Autopilot is per repository; run this "
    "from inside one.";
constexpr std::string_view kHasNoFile = "{} has no {}. `lorimet init --project --autopilot` writes one.";
constexpr std::string_view kStaysOff = "autopilot stays off for {}: {}";
constexpr std::string_view kSwitched = "autopilot is {} for {} ({})\n";
constexpr std::string_view kRulesHeader =
    "A shell command matching any of these is risky: memory is forked before it runs. A project "
    "adds patterns in `extra_rules` and switches rules off by name in `ignore_rules` of {}.\n";
// A rule's two lines: two spaces and its name padded to this many characters, then one space.
constexpr std::size_t kRuleNameWidth = 20;
constexpr std::string_view kRisky = "risky: matches `{}` ({}); memory would be forked before it runs\n";
constexpr std::string_view kNotRisky = "not risky: no rule matches; memory would not be forked\n";
// On standard error, before the answer: a project pattern that `check` leaves out.
constexpr std::string_view kSkippedNote = "lorimet: skipped rule: {}\n";

// The repository around the working directory, or the message that there is none.
std::expected<fs::path, std::string> repository(const fs::path& cwd) {
  if (auto root = persist::namespace_::repository_root(cwd)) return *root;
  return Failure(fill(kNotInRepository, shown(cwd)));
}

Done status(support::stdout_lock::Locked& out, const fs::path& root, const cli::GlobalArgs& globals,
            const style::Style& style) {
  std::optional<fs::path> data_dir;
  if (globals.data_dir) data_dir = fs::path(*globals.data_dir);
  const autopilot_status::Report report = autopilot_status::report(root, data_dir);
  if (globals.json) return print_json(out, report.to_json());
  std::string text;
  for (const std::string& line : report.lines(style)) {
    text += line;
    text += '\n';
  }
  return print(out, text);
}

Done list_rules(support::stdout_lock::Locked& out, bool json, const style::Style& style) {
  auto set = rules::RuleSet::builtin();
  if (!set) return Failure(std::move(set.error()));
  if (json) {
    Value list = Value::array();
    for (const rules::Rule& r : set->rules()) {
      Value rule = Value::object();
      rule["name"] = r.name;
      rule["family"] = r.family;
      rule["pattern"] = r.pattern;
      rule["example"] = r.example;
      list.push_back(std::move(rule));
    }
    Value v = Value::object();
    v["op"] = "autopilot rules";
    v["rules"] = std::move(list);
    return print_json(out, v);
  }
  std::string text = fill(kRulesHeader, config::kFileName);
  // Families are headed once per run of rules that share one, in document order.
  std::string family;
  for (const rules::Rule& r : set->rules()) {
    if (r.family != family) {
      family = r.family;
      text += fmt::format("\n{}\n", style.primary(family));
    }
    text += fmt::format("  {} e.g. {}\n", padded(r.name, kRuleNameWidth), style.dim(r.example));
    text += fmt::format("  {} {}\n", padded("", kRuleNameWidth), style.dim(r.pattern));
  }
  return print(out, text);
}

Done check(support::stdout_lock::Locked& out, const fs::path& cwd, const std::string& command,
           bool json, const style::Style& style) {
  // The project's own rules when its file is usable; otherwise, silently, the built-in ones.
  std::optional<config::Config> project;
  if (const auto root = persist::namespace_::repository_root(cwd)) {
    config::Read read = config::read(*root);
    if (auto* usable = std::get_if<config::Config>(&read)) project = std::move(*usable);
  }
  const std::vector<std::string> none;
  const std::vector<std::string>& extra = project ? project->extra_rules : none;
  auto set = rules::RuleSet::for_project(extra, project ? project->ignore_rules : none);
  if (!set) return Failure(std::move(set.error()));
  const rules::Rule* rule = set->matches(command);
  // The patterns past the limit change nothing in the answer, but their author learns that they
  // do nothing: a note each on standard error, or a list beside the answer in JSON.
  const std::vector<rules::Skipped> skipped = rules::beyond_limit(extra);
  if (json) {
    Value v = Value::object();
    v["op"] = "autopilot check";
    v["command"] = command;
    v["risky"] = rule != nullptr;
    v["rule"] = rule ? Value(rule->name) : Value(nullptr);
    v["family"] = rule ? Value(rule->family) : Value(nullptr);
    if (!skipped.empty()) v["skipped_rules"] = autopilot_status::skipped_json(skipped);
    return print_json(out, v);
  }
  for (const rules::Skipped& s : skipped)
    support::stderr_lock::write(fill(kSkippedNote, style.safe(s.error, false)));
  return print(out, rule ? fill(kRisky, rule->name, rule->family) : std::string(kNotRisky));
}

}  // namespace

Done switch_autopilot(support::stdout_lock::Locked& out, const fs::path& root, bool on, bool json,
                      const style::Style& style) {
  if (on && !guard::policy::allows(guard::policy::Feature::Autopilot))
    return Failure(guard::policy::refusal(guard::policy::Feature::Autopilot));
  const fs::path path = root / config::kFileName;
  auto old = clients::writer::read(path);
  if (!old || !*old || !support::unicode::valid_utf8(**old))
    return Failure(fill(kHasNoFile, shown(root), config::kFileName));
  // A file cloned from elsewhere may be a link to a file outside the repository: not ours to
  // change.
  if (clients::init::leads_outside(root, path))
    return Failure(clients::init::outside_refusal(config::kFileName, clients::init::kRepository));
  auto text = config::set_enabled(**old, on);
  if (!text) return Failure(std::move(text.error()));
  // `enabled = true` does not switch autopilot on in a file that cannot be used. The text that
  // would be written is judged before anything is, so a refused `on` leaves the file byte for
  // byte and cannot come into force later, the day the file's other fault is mended. `off` is
  // never refused: a file that cannot be used is off already, and it stays off once mended.
  if (on) {
    const config::Read would_be = config::resolve(path, *text);
    if (const auto* unusable = std::get_if<config::Unusable>(&would_be))
      return Failure(fill(kStaysOff, shown(root), unusable->message));
  }
  if (*text != **old) {
    // Through a temporary file renamed over the old one: a write that fails part way leaves
    // the file as it was.
    auto written = clients::writer::write({path, *old, *text, false});
    if (!written) return Failure(std::move(written.error()));
  }
  if (json) {
    Value v = Value::object();
    v["op"] = on ? "autopilot on" : "autopilot off";
    v["file"] = shown(path);
    v["enabled"] = on;
    return print_json(out, v);
  }
  return print(out, fill(kSwitched, on ? "on" : "off", style.safe(style::path(root), true),
                         config::kFileName));
}

Done run_autopilot(support::stdout_lock::Locked& out, const cli::AutopilotAction& action,
                   const cli::GlobalArgs& globals, const style::Style& style) {
  if (action.is<cli::AutopilotAction::Hook>()) return {};
  auto cwd = working_dir();
  if (!cwd) return Failure(std::move(cwd.error()));
  if (action.is<cli::AutopilotAction::Rules>()) return list_rules(out, globals.json, style);
  if (const auto* c = action.get_if<cli::AutopilotAction::Check>())
    return check(out, *cwd, c->command, globals.json, style);
  auto root = repository(*cwd);
  if (!root) return Failure(std::move(root.error()));
  if (action.is<cli::AutopilotAction::Status>()) return status(out, *root, globals, style);
  return switch_autopilot(out, *root, action.is<cli::AutopilotAction::On>(), globals.json, style);
}

}  // namespace lorimet::run
