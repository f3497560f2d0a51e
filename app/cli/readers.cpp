/*
 * Splits typed text into a metadata pair, a list of floats or shell-like words, and returns a
 * message on the first bad piece.
 */
#include "app/cli/readers.hpp"

#include <fmt/format.h>

#include <optional>

#include "app/cli/numbers.hpp"
#include "app/guard/secrets.hpp"
#include "support/unicode.hpp"

namespace lorimet::cli {

namespace unicode = support::unicode;

std::expected<std::pair<std::string, std::string>, std::string> parse_meta(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    // The refusal names the text without the credential it may hold.
    return std::unexpected(
        fmt::format("`{}` is not a KEY=VALUE pair", guard::secrets::withhold(text)));
  }
  // For example, "a=b=c" gives key "a" and value "b=c", and "k=" gives an empty value.
  return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

std::expected<std::vector<float>, std::string> parse_vector(std::string_view text) {
  std::vector<float> out;
  std::size_t start = 0;
  // The <= runs one more pass after the final comma, so "1, ,2," reads the pieces 1, blank, 2 and
  // empty, and gives {1, 2}; empty text gives an empty vector.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string piece = unicode::trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) {
      const auto value = numbers::read_f32(piece);
      if (!value)
        return std::unexpected(fmt::format("`{}` is not a number", guard::secrets::withhold(piece)));
      out.push_back(*value);
    }
    start = comma + 1;
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> split_line(std::string_view line) {
  const std::string text = unicode::lossy_utf8(line);
  std::vector<std::string> words;
  std::string word;
  // open marks a word as started even when it is empty, so a bare pair of quotes yields one empty
  // word.
  bool open = false;
  std::optional<char32_t> quote;
  constexpr std::string_view kTrailing = "line ends with a trailing backslash";
  std::size_t i = 0;
  // Lossy reading leaves only valid UTF-8, so every step yields a character.
  const auto next = [&]() -> char32_t {
    const auto step = unicode::next(std::string_view(text).substr(i));
    i += step.len;
    return step.scalar.value_or(U'\uFFFD');
  };
  while (i < text.size()) {
    const char32_t c = next();
    if (!quote) {
      if (unicode::is_white_space(c)) {
        if (open) words.push_back(std::move(word));
        // Clears the moved-from word before it is reused.
        word.clear();
        open = false;
      } else if (c == U'\'' || c == U'"') {
        quote = c;
        open = true;
      } else if (c == U'\\') {
        // A backslash as the last character has nothing left to escape.
        if (i >= text.size()) return std::unexpected(std::string(kTrailing));
        unicode::append_utf8(word, next());
        open = true;
      } else {
        unicode::append_utf8(word, c);
        open = true;
      }
    } else if (c == *quote) {
      quote.reset();
    } else if (c == U'\\' && *quote == U'"') {
      if (i >= text.size()) return std::unexpected(std::string(kTrailing));
      unicode::append_utf8(word, next());
    } else {
      // Inside single quotes a backslash is kept literally, and inside either kind of quote the
      // other quote mark is kept literally too.
      unicode::append_utf8(word, c);
    }
  }
  if (quote) return std::unexpected(std::string("line ends inside an unclosed quote"));
  if (open) words.push_back(std::move(word));
  return words;
}

}  // namespace lorimet::cli
