/*
 * Turns the compiled-in rules document into rules, keeps that one load for the whole process, and
 * builds a project's rule sets on top of it. `decode` reads each `rule` table into a RuleEntry,
 * `load_document` compiles the patterns in document order and stops at the first failure, and
 * `builtin_rules` runs `load` inside `call_once`, keeping either the rules or the error.
 * `in_force` copies the built-in rules that are not ignored and appends the project patterns that
 * compile, recording the others in `skipped`. `for_project` turns a compile failure into an error.
 * `matches` searches only `searched_part` of a command and returns the first rule that matches.
 */
#include "app/autopilot/rules/rules.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "app/guard/toml_errors.hpp"
#include "support/assets.hpp"
#include "support/de_error.hpp"

namespace lorimet::autopilot::rules {
namespace {

// One rule as the document writes it.
struct RuleEntry {
  std::string name;
  std::string family;
  std::string pattern;
  std::string example;
};

std::string malformed(std::string_view why) {
  return fmt::format("the compiled-in autopilot rules are malformed: {}", why);
}

// The document's `rule` list; other top-level keys and other keys of a rule are ignored.
std::expected<std::vector<RuleEntry>, std::string> decode(std::string_view text) {
  std::vector<RuleEntry> entries;
  auto read = guard::toml_errors::each_table(
      text, kDocumentName, "rule", "struct RuleSpec",
      [&](const toml::table& table, const toml::node& node) -> std::expected<void, std::string> {
        RuleEntry entry;
        // Every key is read in this order, and the first one `string_member` refuses ends the
        // decode with its report, so one bad rule fails the whole document.
        for (auto [key, slot] : {std::pair{"name", &entry.name}, std::pair{"family", &entry.family},
                                 std::pair{"pattern", &entry.pattern},
                                 std::pair{"example", &entry.example}}) {
          auto value = guard::toml_errors::string_member(table, node, key);
          if (!value) return std::unexpected(std::move(value.error()));
          *slot = std::move(*value);
        }
        entries.push_back(std::move(entry));
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return entries;
}

// The once-only load of the built-in rules, kept for the process.
const std::expected<std::vector<Rule>, std::string>& builtin_rules() {
  static std::once_flag once;
  // The value is set inside `call_once`, and a load that throws a std::exception is kept as a
  // malformed-document error, so a failure is not retried either.
  static std::optional<std::expected<std::vector<Rule>, std::string>> kept;
  std::call_once(once, [] {
    try {
      kept = load();
    } catch (const std::exception& e) {
      kept = std::unexpected(malformed(e.what()));
    }
  });
  return *kept;
}

}  // namespace

std::expected<std::vector<Rule>, std::string> load_document(std::string_view toml_text) {
  auto entries = decode(toml_text);
  // Only decode failures are wrapped in the malformed sentence; a compile failure below is
  // returned in `compile`'s own words.
  if (!entries) return std::unexpected(malformed(entries.error()));
  std::vector<Rule> rules;
  rules.reserve(entries->size());
  for (RuleEntry& entry : *entries) {
    auto matcher = compile(entry.pattern);
    if (!matcher) return std::unexpected(std::move(matcher.error()));
    // The entry's strings can be moved out because `entries` is a local that is dropped after the
    // loop.
    rules.push_back(Rule{std::move(entry.name), std::move(entry.family), std::move(entry.pattern),
                         std::move(entry.example), std::move(*matcher)});
  }
  return rules;
}

std::expected<std::vector<Rule>, std::string> load() {
  const std::optional<std::string_view> document = support::assets::find(kDocumentName);
  if (!document) return std::unexpected(malformed("the document is missing from the program"));
  return load_document(*document);
}

std::string_view searched_part(std::string_view command) {
  // For example, a 20000-byte command whose byte 16384 is the second byte of a three-byte UTF-8
  // character has continuation bytes at 16384 and 16385, so `end` becomes 16386. The cut then
  // falls after that character, never more than three bytes past the limit.
  if (command.size() <= kSearchedBytes) return command;
  std::size_t end = kSearchedBytes;
  // Continuation bytes belong to the character that began before the cut.
  while (end < command.size() && end < kSearchedBytes + 3 &&
         (static_cast<unsigned char>(command[end]) & 0xC0) == 0x80)
    ++end;
  return command.substr(0, end);
}

std::vector<Skipped> beyond_limit(std::span<const std::string> extra_rules) {
  std::vector<Skipped> out;
  if (extra_rules.size() <= kMaxExtraRules) return out;
  // With 53 entries this yields three Skipped values, each with `beyond_limit` set to true and
  // with its pattern left uncompiled.
  for (const std::string& pattern : extra_rules.subspan(kMaxExtraRules))
    out.push_back(Skipped{pattern,
                          fmt::format("`{}` is beyond the limit of {} patterns in `extra_rules`", pattern,
                                      kMaxExtraRules),
                          true});
  return out;
}

std::expected<RuleSet, std::string> RuleSet::builtin() {
  const auto& loaded = builtin_rules();
  if (!loaded) return std::unexpected(loaded.error());
  // The kept vector is copied, but each Matcher is a shared_ptr, so the copy reuses the compiled
  // programs.
  return RuleSet(*loaded);
}

std::expected<InForce, std::string> RuleSet::in_force(std::span<const std::string> extra_rules,
                                                      std::span<const std::string> ignore_rules) {
  const auto& loaded = builtin_rules();
  if (!loaded) return std::unexpected(loaded.error());
  InForce out;
  std::vector<Rule>& rules = out.set.rules_;
  const std::size_t extra = std::min(extra_rules.size(), kMaxExtraRules);
  rules.reserve(loaded->size() + extra);
  for (const Rule& rule : *loaded) {
    // A name is switched off only by an exact string match, and one linear search is made per
    // built-in rule.
    if (std::find(ignore_rules.begin(), ignore_rules.end(), rule.name) == ignore_rules.end())
      rules.push_back(rule);
  }
  for (const std::string& pattern : extra_rules.first(extra)) {
    auto matcher = compile(pattern);
    if (!matcher) {
      // A failing pattern is recorded and the loop goes on, so the other patterns and the built-in
      // rules stay in force. These entries precede the over-limit ones that are appended
      // afterwards.
      out.skipped.push_back(Skipped{pattern, std::move(matcher.error())});
      continue;
    }
    rules.push_back(Rule{std::string(kProjectName), std::string(kProjectFamily), pattern, {},
                         std::move(*matcher)});
  }
  std::ranges::move(beyond_limit(extra_rules), std::back_inserter(out.skipped));
  return out;
}

std::expected<RuleSet, std::string> RuleSet::for_project(std::span<const std::string> extra_rules,
                                                         std::span<const std::string> ignore_rules) {
  auto rules = in_force(extra_rules, ignore_rules);
  if (!rules) return std::unexpected(std::move(rules.error()));
  // Compile failures come first in `skipped`; the entries beyond the limit are not an error.
  if (!rules->skipped.empty() && !rules->skipped.front().beyond_limit)
    return std::unexpected(std::move(rules->skipped.front().error));
  return std::move(rules->set);
}

const Rule* RuleSet::matches(std::string_view command) const {
  // Built-in rules come first in document order, then project patterns in file order, so a
  // built-in rule wins over a project rule that matches the same command.
  const std::string_view searched = searched_part(command);
  for (const Rule& rule : rules_)
    if (rule.found_in(searched)) return &rule;
  return nullptr;
}

}  // namespace lorimet::autopilot::rules
