#pragma once
// Risky-command rules: whether a shell command an agent is about to run is risky, so that
// autopilot forks memory before it runs. Nothing here blocks, rewrites or delays a command,
// nothing prints, and every failure is a returned text.
//
// The built-in rules come from the compiled-in document app/assets/autopilot_rules.toml (seven
// rules in five families, in priority order), loaded once per process on first use; a failed
// load is kept and never retried. A project adds patterns of its own and switches built-in
// rules off by name in its lorimet-autopilot.toml (`extra_rules`, `ignore_rules`).
//
// Pattern syntax, for built-in and project patterns alike: groups and `|`; greedy `*`, `+`,
// `?`; `^` only at the start of the searched text; `.` any character but a line feed; bracket
// classes with ranges and escapes; `\s` ASCII white space (vertical tab included) and `\S` its
// complement; `\b` an ASCII word boundary; `\.`, `\[` and `\x27`. Matching ignores case (every
// pattern is compiled behind `(?i)`, which also folds the long s into s and the Kelvin sign
// into k) and finds a match anywhere. A pattern compiles only when its groups nest at most 50
// deep and its program fits in 10 MiB.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace lorimet::autopilot::rules {

// The compiled-in document's name among the assets.
inline constexpr std::string_view kDocumentName = "autopilot_rules.toml";
// Only this many leading bytes of a command are searched (extended to the end of the
// character that straddles the point).
inline constexpr std::size_t kSearchedBytes = 16384;
// Entries of `extra_rules` past this many are never compiled nor matched: each is a skipped
// rule (below), so the file's author learns that it does nothing.
inline constexpr std::size_t kMaxExtraRules = 50;
// Compilation limits: groups nested deeper, or a program larger, do not compile.
inline constexpr int kMaxNesting = 50;
inline constexpr std::int64_t kProgramBudget = std::int64_t{10} << 20;
// The name and family of every pattern a project adds.
inline constexpr std::string_view kProjectName = "project";
inline constexpr std::string_view kProjectFamily = "this project's own rules";

// A compiled pattern; shared by every copy of the rule that holds it, and safe to search from
// several threads at once.
using Matcher = std::shared_ptr<const re2::RE2>;

struct Rule {
  std::string name;
  std::string family;
  std::string pattern;  // as written, without the case-insensitivity prefix
  std::string example;  // empty for a project's rule
  Matcher matcher;

  // Whether the pattern matches anywhere in `text` (searched whole: the caller cuts).
  bool found_in(std::string_view text) const;
};

// Compiles one pattern under the syntax and limits above; on failure
// "`{pattern}` is not a valid pattern: {why}".
[[nodiscard]] std::expected<Matcher, std::string> compile(std::string_view pattern);

// Decodes and compiles a rules document: every rule in document order, or
// "the compiled-in autopilot rules are malformed: {the TOML reader's report}", or the first
// pattern's compile failure as `compile` words it. `load` does this for the compiled-in
// document; `RuleSet::builtin` and `for_project` call it once per process.
[[nodiscard]]
std::expected<std::vector<Rule>, std::string> load_document(std::string_view toml_text);
[[nodiscard]] std::expected<std::vector<Rule>, std::string> load();

// The leading part of `command` that `RuleSet::matches` searches: all of it up to
// kSearchedBytes bytes, else the first kSearchedBytes bytes extended to the next character
// boundary (at most three bytes more).
std::string_view searched_part(std::string_view command);

// A project pattern left out of the rules in force: the pattern as written and why, as a
// sentence that names it: `compile`'s words ("`{pattern}` is not a valid pattern: {why}"), or,
// for an entry past the first kMaxExtraRules, "`{pattern}` is beyond the limit of 50 patterns
// in `extra_rules`" (then `beyond_limit`: such a pattern is not compiled, whatever it holds).
struct Skipped {
  std::string pattern;
  std::string error;
  bool beyond_limit = false;
  bool operator==(const Skipped&) const = default;
};

// The entries of `extra_rules` past the first kMaxExtraRules, each skipped with its reason, in
// file order; none when there are no more than that.
std::vector<Skipped> beyond_limit(std::span<const std::string> extra_rules);

// The rules in force in a project with the project patterns left out (below).
struct InForce;

// An ordered list of rules: the first that matches wins.
class RuleSet {
 public:
  RuleSet() = default;
  explicit RuleSet(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  // Every built-in rule in document order (`autopilot rules` lists them), or the kept load
  // error.
  [[nodiscard]] static std::expected<RuleSet, std::string> builtin();

  // The rules in force in a project: the built-in rules whose name no entry of `ignore_rules`
  // equals (byte for byte; an unknown name is no error), then one rule named `project` per
  // entry among the first 50 of `extra_rules` (the rest are not looked at: `beyond_limit` names
  // them). The kept load error, or the first extra pattern's compile failure (no partial set),
  // instead. `autopilot check` calls it with a project file's two lists (empty lists without
  // one), so a bad pattern is an error there.
  [[nodiscard]]
  static std::expected<RuleSet, std::string> for_project(std::span<const std::string> extra_rules,
                                                         std::span<const std::string> ignore_rules);

  // The same set without the project patterns that do not compile, each named in `skipped`
  // with the entries beyond the limit after them, so one bad pattern never switches off the
  // others or the built-in rules. Only the kept load error fails it. The hook runner forks by
  // it; the status report and `doctor` name what it skipped.
  [[nodiscard]]
  static std::expected<InForce, std::string> in_force(std::span<const std::string> extra_rules,
                                                      std::span<const std::string> ignore_rules);

  // The first rule matching somewhere in `searched_part(command)`, or null (an empty command
  // and an empty set match nothing). The pointer lives as long as the set.
  const Rule* matches(std::string_view command) const;

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

struct InForce {
  RuleSet set;
  std::vector<Skipped> skipped;  // in the order of `extra_rules`
};

}  // namespace lorimet::autopilot::rules
