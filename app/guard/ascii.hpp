#pragma once
// ASCII character classes and case-blind comparisons for the credential readers: commands, names
// and values are read byte by byte, and only ASCII letters change case there.
#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace lorimet::guard::ascii {

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return is_lower(c) || is_upper(c); }
constexpr bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether `v` in lower case equals `word` (given in lower case).
inline bool equals_lowered(std::string_view v, std::string_view word) {
  return v.size() == word.size() && std::equal(v.begin(), v.end(), word.begin(), [](char a, char b) { return lower(a) == b; });
}

// Whether `v` in lower case is one of `words` (given in lower case).
inline bool one_of_lowered(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return equals_lowered(v, w); });
}

// Where `word` (given in lower case) stands in `v` read in lower case, from `from` on.
inline std::size_t find_lowered(std::string_view v, std::string_view word, std::size_t from = 0) {
  if (from > v.size()) return std::string_view::npos;
  const auto at = std::search(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), word.begin(), word.end(),
                              [](char a, char b) { return lower(a) == b; });
  return at == v.end() ? std::string_view::npos : static_cast<std::size_t>(at - v.begin());
}

}  // namespace lorimet::guard::ascii
