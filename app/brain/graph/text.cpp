// The graph's text rules: labels, mentions of other keys, and the column of each kind.
#include <unordered_set>

#include "app/brain/graph/graph.hpp"
#include "support/unicode.hpp"

namespace lorimet::brain::graph {

namespace unicode = support::unicode;

namespace {
constexpr std::size_t kLabelChars = 60;

// Letters and digits (Unicode) and "-", ".", ":", "_": what a mentioned name is made of.
bool name_char(char32_t c) {
  return c == '-' || c == '.' || c == ':' || c == '_' || unicode::is_alphabetic(c) ||
         unicode::is_numeric(c);
}
}  // namespace

std::string label(std::string_view text) {
  const std::string whole = unicode::trim_white_space(text);
  std::string_view line = whole;
  if (const auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  const std::string trimmed = unicode::trim_white_space(line);
  const auto kept = unicode::cut_scalars(trimmed, kLabelChars);
  if (kept.size() == trimmed.size()) return trimmed;
  return std::string(kept) + "…";
}

std::uint8_t column(std::string_view kind) {
  if (kind == "agent") return 0;
  if (kind == "brief") return 1;
  if (kind == "decision" || kind == "handoff") return 2;
  if (kind == "lesson") return 3;
  if (kind == "task") return 4;
  if (kind == "file") return 6;
  return 5;
}

std::vector<std::string> references(std::string_view text, std::string_view word,
                                    std::string_view prefix, const Holds& holds) {
  const std::string needle = std::string(word) + ":";
  std::vector<std::string> found;
  std::unordered_set<std::string> seen;
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    from = at + needle.size();
    std::size_t end = from;
    while (end < text.size()) {
      const auto step = unicode::next(text.substr(end));
      if (!step.scalar || !name_char(*step.scalar)) break;
      end += step.len;
    }
    std::string_view run = text.substr(from, end - from);
    while (run.ends_with(':')) run.remove_suffix(1);
    if (run.empty()) continue;
    std::string candidate = std::string(prefix) + needle + std::string(run);
    if (!seen.contains(candidate) && holds(candidate)) {
      seen.insert(candidate);
      found.push_back(std::move(candidate));
    }
  }
  return found;
}

}  // namespace lorimet::brain::graph
