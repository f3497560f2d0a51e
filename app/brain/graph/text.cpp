// The graph's text rules: labels, mentions of other keys, and the column of each kind.
#include <unordered_set>

#include "app/brain/graph/graph.hpp"
#include "support/unicode.hpp"

namespace lorimet::brain::graph {

namespace unicode = support::unicode;

namespace {
constexpr std::size_t kLabelChars = 60;

// Unicode white space, asking the tables only beyond ASCII.
bool white(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return unicode::is_white_space(c);
}

// Letters and digits (Unicode) and "-", ".", ":", "_": what a mentioned name is made of.
bool name_char(char32_t c) {
  return c == '-' || c == '.' || c == ':' || c == '_' || unicode::is_alphabetic(c) ||
         unicode::is_numeric(c);
}
}  // namespace

namespace {
// One character at the start of `s`: ASCII without a call, the rest through the decoder.
unicode::Step step_at(std::string_view s) {
  const auto c = static_cast<unsigned char>(s.front());
  if (c < 0x80) return {static_cast<char32_t>(c), 1};
  return unicode::next(s);
}
}  // namespace

std::string label(std::string_view text, std::optional<std::string>* whole) {
  // Trimming the whole text and then its first line is the same as skipping the white space
  // before the first line and trimming that line: a carriage return before the line feed is
  // white space too. One pass, nothing decoded beyond the first line.
  std::size_t start = 0;
  while (start < text.size()) {
    const auto step = step_at(text.substr(start));
    if (!step.scalar || !white(*step.scalar)) break;
    start += step.len;
  }
  std::string_view line = text.substr(start);
  line = line.substr(0, line.find('\n'));
  std::size_t end = 0, cut = std::string_view::npos, chars = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto step = step_at(line.substr(i));
    if (chars == kLabelChars) cut = i;
    ++chars;
    i += step.len;
    if (!step.scalar || !white(*step.scalar)) end = i;
  }
  const std::string_view kept = line.substr(0, end);
  if (cut >= kept.size()) return unicode::lossy_utf8(kept);
  if (whole) *whole = unicode::lossy_utf8(kept);
  return unicode::lossy_utf8(kept.substr(0, cut)) + "…";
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
      const auto step = step_at(text.substr(end));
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
