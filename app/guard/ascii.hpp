#pragma once
// ASCII character classes and case-blind comparisons for the credential readers: commands, names
// and values are read byte by byte, and only ASCII letters change case there.
#include <algorithm>
#include <array>
#include <bitset>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace lorimet::guard::ascii {

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return is_lower(c) || is_upper(c); }
constexpr bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `c` is one of the few bytes of `set` (a loop: cheaper than a library search for the
// short sets the readers ask of every byte).
constexpr bool in(std::string_view set, char c) {
  for (char s : set)
    if (s == c) return true;
  return false;
}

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
  if (word.empty()) return from;
  // Only where the first letter stands, in either case, is the rest compared.
  const char first = word[0], first_upper = is_lower(first) ? static_cast<char>(first - 'a' + 'A') : first;
  // A first byte that is no letter is looked for as itself, a search far quicker than a loop.
  if (first == first_upper) {
    for (std::size_t i = v.find(first, from); i != std::string_view::npos && i + word.size() <= v.size(); i = v.find(first, i + 1))
      if (equals_lowered(v.substr(i, word.size()), word)) return i;
    return std::string_view::npos;
  }
  for (std::size_t i = from; i + word.size() <= v.size(); ++i)
    if ((v[i] == first || v[i] == first_upper) && equals_lowered(v.substr(i, word.size()), word)) return i;
  return std::string_view::npos;
}

// A set of bytes, each looked up in one step (where a loop over every byte of a text asks).
class CharSet {
 public:
  constexpr explicit CharSet(std::string_view chars) {
    for (char c : chars) bits_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool contains(char c) const { return bits_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> bits_{};
};

// A fixed list of words (in lower case, two letters or more) looked for inside other words read
// in lower case. Each word's first two letters are in a table in either case, so a word that
// holds none of them costs one pass over its bytes as they stand, and where a pair is found only
// the words that begin with its first letter are compared: the readers ask this of every word of
// every text.
class WordSet {
 public:
  WordSet(std::initializer_list<std::string_view> words) : WordSet(words.begin(), words.end()) {}
  template <class It>
  WordSet(It first, It last) : words_(first, last) {
    std::stable_sort(words_.begin(), words_.end(), [](std::string_view a, std::string_view b) { return a[0] < b[0]; });
    // The pair in either case, so a word's bytes are looked up as they stand.
    auto upper = [](char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::string_view w : words_) {
      for (char a : {w[0], upper(w[0])})
        for (char b : {w[1], upper(w[1])}) pairs_.set(pair(a, b));
      ++begins_[static_cast<unsigned char>(w[0]) + 1];
    }
    for (std::size_t c = 1; c < begins_.size(); ++c) begins_[c] += begins_[c - 1];
  }

  // Whether `v` read in lower case holds one of the words.
  bool held_in(std::string_view v) const {
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (!pairs_[pair(v[i - 1], v[i])]) continue;
      const std::size_t at = i - 1;
      const auto first = static_cast<unsigned char>(lower(v[at]));
      const char second = lower(v[i]);
      for (std::size_t k = begins_[first]; k < begins_[first + 1]; ++k) {
        const std::string_view w = words_[k];
        if (w[1] == second && w.size() <= v.size() - at && equals_lowered(v.substr(at, w.size()), w)) return true;
      }
    }
    return false;
  }

 private:
  static std::size_t pair(char a, char b) {
    return static_cast<std::size_t>(static_cast<unsigned char>(a)) << 8 | static_cast<unsigned char>(b);
  }
  std::vector<std::string_view> words_;  // by their first letter
  std::array<std::size_t, 257> begins_{};  // where the words that begin with each letter begin
  std::bitset<1 << 16> pairs_;
};

}  // namespace lorimet::guard::ascii
