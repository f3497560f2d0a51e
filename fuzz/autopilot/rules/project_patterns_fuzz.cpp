// Arbitrary bytes as a project's extra patterns (one per line) and a command: building the set
// and matching never crash, and the set holds the built-in rules and one rule per pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/autopilot/rules/rules.hpp"

namespace rules = lorimet::autopilot::rules;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is the command; up to eight more are patterns.
  const std::size_t first = text.find('\n');
  const std::string_view command = text.substr(0, first);
  std::vector<std::string> patterns;
  std::string_view rest = first == std::string_view::npos ? "" : text.substr(first + 1);
  while (!rest.empty() && patterns.size() < 8) {
    const std::size_t end = rest.find('\n');
    patterns.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  const auto set = rules::RuleSet::for_project(patterns, {});
  if (!set) return 0;
  if (set->rules().size() != 7 + patterns.size()) std::abort();
  const rules::Rule* rule = set->matches(command);
  if (rule != nullptr && !rule->found_in(rules::searched_part(command))) std::abort();
  return 0;
}
