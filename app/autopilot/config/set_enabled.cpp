// Switching `enabled` in a project file by splicing its text: the TOML reader keeps no layout,
// so the top-level key-value lines are found with a small lexer of our own (strings of the four
// kinds, arrays and inline tables, which may span lines or hold `#`, and comments), after the
// reader has said the whole text is valid TOML.
#include <algorithm>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "app/autopilot/config/config.hpp"
#include "app/guard/toml_errors.hpp"
#include "support/unicode.hpp"

namespace lorimet::autopilot::config {
namespace {

constexpr std::string_view kAsTable =
    "the autopilot file sets `enabled` as a table; write `enabled = true` or `enabled = false` "
    "at its top by hand";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// One key-value line of the top-level table.
struct TopLine {
  bool is_enabled = false;    // the key is `enabled` alone (bare or quoted)
  std::size_t equals = 0;     // where its `=` is
  std::size_t value_end = 0;  // where the line holding the end of its value ends (before CR LF)
  std::size_t next = 0;       // where the next line starts (the text's size at its end)
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {
    if (s_.starts_with(kBom)) start_ = kBom.size();
  }
  std::size_t start() const { return start_; }

  // The key-value lines before the first table header, in order.
  std::vector<TopLine> top_lines() {
    std::vector<TopLine> lines;
    std::size_t i = start_;
    for (;;) {
      i = skip_blank_and_comments(i);
      if (i >= s_.size() || s_[i] == '[') return lines;
      TopLine line;
      std::vector<std::string> key;
      i = read_key(i, key);
      i = skip_spaces(i);
      line.is_enabled = key.size() == 1 && key[0] == "enabled";
      line.equals = i;
      i = skip_value(skip_spaces(i + 1));
      const std::size_t feed = s_.find('\n', i);
      line.next = feed == std::string_view::npos ? s_.size() : feed + 1;
      line.value_end = feed == std::string_view::npos ? s_.size() : feed;
      if (line.value_end > i && s_[line.value_end - 1] == '\r') --line.value_end;
      lines.push_back(line);
      i = line.next;
    }
  }

 private:
  std::size_t skip_spaces(std::size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    return i;
  }
  std::size_t skip_comment(std::size_t i) const {
    const std::size_t feed = s_.find('\n', i);
    return feed == std::string_view::npos ? s_.size() : feed;
  }
  // Spaces, line breaks and comments.
  std::size_t skip_blank_and_comments(std::size_t i) const {
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
        ++i;
      else if (c == '#')
        i = skip_comment(i);
      else
        break;
    }
    return i;
  }

  // A dotted key of bare and quoted parts; each part decoded.
  std::size_t read_key(std::size_t i, std::vector<std::string>& parts) const {
    for (;;) {
      i = skip_spaces(i);
      std::string part;
      if (i < s_.size() && (s_[i] == '"' || s_[i] == '\'')) {
        const std::size_t end = skip_string(i);
        part = decode_key(s_.substr(i, end - i));
        i = end;
      } else {
        while (i < s_.size() && bare(s_[i])) part += s_[i++];
      }
      parts.push_back(std::move(part));
      i = skip_spaces(i);
      if (i >= s_.size() || s_[i] != '.') return i;
      ++i;
    }
  }
  static bool bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }
  // A quoted key's text: a literal one as it stands, a basic one with its escapes resolved.
  static std::string decode_key(std::string_view quoted) {
    const std::string_view inner = quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0);
    if (quoted.front() == '\'') return std::string(inner);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] != '\\' || i + 1 >= inner.size()) {
        out += inner[i];
        continue;
      }
      const char e = inner[++i];
      const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits != 0 && i + digits < inner.size()) {
        // The reader has accepted the text, so these are hexadecimal digits.
        char32_t c = 0;
        for (char h : inner.substr(i + 1, digits))
          c = c * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        support::unicode::append_utf8(out, c);
        i += digits;
      } else {
        switch (e) {
          case 'b': out += '\b'; break;
          case 't': out += '\t'; break;
          case 'n': out += '\n'; break;
          case 'f': out += '\f'; break;
          case 'r': out += '\r'; break;
          default: out += e;
        }
      }
    }
    return out;
  }

  // The end of the string starting at i (any of the four kinds).
  std::size_t skip_string(std::size_t i) const {
    const char q = s_[i];
    const bool basic = q == '"';
    if (s_.substr(i, 3) == (basic ? std::string_view("\"\"\"") : std::string_view("'''"))) {
      // Multi-line: ends at the first unescaped run of three quotes, which may carry up to
      // two quotes of the content before it.
      std::size_t j = i + 3;
      while (j < s_.size()) {
        if (basic && s_[j] == '\\') {
          j += 2;
          continue;
        }
        if (s_[j] == q) {
          std::size_t run = 0;
          while (j + run < s_.size() && s_[j + run] == q) ++run;
          if (run >= 3) return j + std::min<std::size_t>(run, 5);
          j += run;
          continue;
        }
        ++j;
      }
      return s_.size();
    }
    std::size_t j = i + 1;
    while (j < s_.size() && s_[j] != q && s_[j] != '\n') {
      j += basic && s_[j] == '\\' ? 2 : 1;
    }
    return std::min(j + 1, s_.size());
  }

  // The end of a value starting at i. Strings, arrays and inline tables are skipped whole; a
  // scalar (number, boolean, date) never spans a line, so it is left where it starts: the
  // caller takes the rest of the line anyway.
  std::size_t skip_value(std::size_t i) const {
    if (i >= s_.size()) return i;
    const char c = s_[i];
    if (c == '"' || c == '\'') return skip_string(i);
    if (c != '[' && c != '{') return i;
    int depth = 0;
    while (i < s_.size()) {
      const char d = s_[i];
      if (d == '"' || d == '\'') {
        i = skip_string(i);
        continue;
      }
      if (d == '#') {
        i = skip_comment(i);
        continue;
      }
      ++i;
      if (d == '[' || d == '{') {
        ++depth;
      } else if (d == ']' || d == '}') {
        if (--depth == 0) return i;
      }
    }
    return i;
  }

  std::string_view s_;
  std::size_t start_ = 0;
};

// The line ending the text uses (its first line break decides), "\n" when it has none.
std::string_view line_ending(std::string_view text) {
  const std::size_t feed = text.find('\n');
  return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

std::expected<toml::table, std::string> parse(std::string_view text) {
  try {
    return toml::parse(text, kFileName);
  } catch (const toml::parse_error& e) {
    return std::unexpected(guard::toml_errors::at(std::string(e.description()), e.source()));
  }
}

// `off` in a file the reader refuses (not TOML, or `enabled` as a table): `enabled = false`
// all the same, every other byte kept, so autopilot stays off once the file is mended. Only a
// top-level `enabled` whose value is a plain word (or nothing) is switched in place: in
// text that does not parse, a quoted or bracketed value may run on to the end of the file, and
// nothing of that is dropped. Otherwise the line goes at the very start, after a byte order
// mark.
std::string disabled_anyway(std::string_view text) {
  Lexer lexer(text);
  for (const TopLine& line : lexer.top_lines()) {
    if (!line.is_enabled || line.equals >= text.size() || text[line.equals] != '=') continue;
    std::size_t v = line.equals + 1;
    while (v < line.value_end && (text[v] == ' ' || text[v] == '\t')) ++v;
    if (v < line.value_end && std::string_view("\"'[{").find(text[v]) != std::string_view::npos)
      continue;
    return fmt::format("{}= false{}", text.substr(0, line.equals), text.substr(line.value_end));
  }
  return fmt::format("{}enabled = false{}{}", text.substr(0, lexer.start()), line_ending(text),
                     text.substr(lexer.start()));
}

}  // namespace

std::expected<std::string, std::string> set_enabled(std::string_view text, bool on) {
  auto parsed = parse(text);
  if (!parsed) {
    if (!on) return disabled_anyway(text);
    return std::unexpected(fmt::format("the autopilot file is not valid TOML: {}", parsed.error()));
  }
  const std::string_view value = on ? "true" : "false";
  Lexer lexer(text);
  const std::vector<TopLine> lines = lexer.top_lines();
  std::string out;
  const auto found = std::find_if(lines.begin(), lines.end(),
                                  [](const TopLine& l) { return l.is_enabled; });
  if (found != lines.end()) {
    out.reserve(text.size() + 8);
    out.append(text.substr(0, found->equals));
    out += "= ";
    out += value;
    out.append(text.substr(found->value_end));
  } else if (parsed->contains("enabled")) {
    // Only a table (a header or dotted keys) names `enabled` without a line of its own.
    if (!on) return disabled_anyway(text);
    return std::unexpected(std::string(kAsTable));
  } else {
    const std::string_view eol = line_ending(text);
    const std::string line = fmt::format("enabled = {}", value);
    if (lines.empty()) {
      out = fmt::format("{}{}{}{}", text.substr(0, lexer.start()), line, eol,
                        text.substr(lexer.start()));
    } else {
      const TopLine& last = lines.back();
      const bool ended = last.next > last.value_end;  // its line has a line break
      out = fmt::format("{}{}{}{}{}", text.substr(0, last.next), ended ? "" : eol, line,
                        ended ? eol : "", text.substr(last.next));
    }
  }
  // Whatever the text held, the answer must be a file whose `enabled` reads as asked.
  auto check = parse(out);
  const toml::node* enabled = check ? check->get("enabled") : nullptr;
  if (enabled == nullptr || !enabled->is_boolean() || enabled->as_boolean()->get() != on) {
    if (!on) return disabled_anyway(text);
    return std::unexpected(std::string(kAsTable));
  }
  return out;
}

}  // namespace lorimet::autopilot::config
