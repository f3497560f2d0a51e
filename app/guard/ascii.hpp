#pragma once
// ASCII character classes and case-blind comparisons for the credential readers: commands, names
// and values are read byte by byte, and only ASCII letters change case there.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace lorimet::guard::ascii {

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return is_lower(c) || is_upper(c); }
constexpr bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
// A character of a credential's name as the patterns read one (`[A-Za-z0-9_.-]`).
constexpr bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }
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
// in lower case. A word of three bytes or more is looked up by a hash of its first three, a word
// of two by the pair, each key a bit in a table: a text is read in one pass, and only where a key
// is some word's (few places: far fewer than where a word's first two letters stand, `he` of
// `the` and `se` of `use` among them) are the words compared. Where no word begins with the two
// bytes that stand at a place (most places), neither key is worked out. The readers ask this of
// every word and line of every text.
class WordSet {
 public:
  WordSet(std::initializer_list<std::string_view> words) : WordSet(words.begin(), words.end()) {}
  template <class It>
  WordSet(It first, It last) {
    for (; first != last; ++first) {
      const std::string_view w = *first;
      const std::uint32_t k = w.size() == 2 ? pair_key(byte(w[0]), byte(w[1])) : triple_key(byte(w[0]), byte(w[1]), byte(w[2]));
      (w.size() == 2 ? pairs_ : triples_).set(k);
      begins_.set(pair_key(byte(w[0]), byte(w[1])));
      pairs_held_ = pairs_held_ || w.size() == 2;
      keyed_.push_back(Keyed{k, w.size() == 2, w});
    }
    std::sort(keyed_.begin(), keyed_.end(), [](const Keyed& a, const Keyed& b) {
      return a.key != b.key ? a.key < b.key : a.pair < b.pair;
    });
  }

  // Whether `v` read in lower case holds one of the words.
  bool held_in(std::string_view v) const {
    const std::size_t n = v.size();
    if (n < 2) return false;
    unsigned char a = lowered(v[0]), b = lowered(v[1]);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const unsigned char c = i + 2 < n ? lowered(v[i + 2]) : 0;
      if (!begins_[pair_key(a, b)]) {
        a = b;
        b = c;
        continue;
      }
      if (pairs_held_ && pairs_[pair_key(a, b)] && compare(v, i, pair_key(a, b), true)) return true;
      if (i + 2 < n && triples_[triple_key(a, b, c)] && compare(v, i, triple_key(a, b, c), false)) return true;
      a = b;
      b = c;
    }
    return false;
  }

 private:
  struct Keyed {
    std::uint32_t key;
    bool pair;
    std::string_view word;
  };
  static unsigned char byte(char c) { return static_cast<unsigned char>(c); }
  static unsigned char lowered(char c) { return byte(lower(c)); }
  static std::uint32_t pair_key(unsigned char a, unsigned char b) { return static_cast<std::uint32_t>(a) << 8 | b; }
  static std::uint32_t triple_key(unsigned char a, unsigned char b, unsigned char c) {
    return ((static_cast<std::uint32_t>(a) * 251 + b) * 251 + c) & 0xFFFF;
  }
  // Whether a word of `key` stands at `at` of `v` read in lower case.
  bool compare(std::string_view v, std::size_t at, std::uint32_t key, bool pair) const {
    auto it = std::lower_bound(keyed_.begin(), keyed_.end(), key, [](const Keyed& k, std::uint32_t x) { return k.key < x; });
    for (; it != keyed_.end() && it->key == key; ++it)
      if (it->pair == pair && it->word.size() <= v.size() - at && equals_lowered(v.substr(at, it->word.size()), it->word))
        return true;
    return false;
  }
  std::vector<Keyed> keyed_;  // by key
  std::bitset<1 << 16> pairs_, triples_, begins_;  // begins_: the first two bytes of each word
  bool pairs_held_ = false;
};

}  // namespace lorimet::guard::ascii
