/*
 * Ranks documents against a query by matching words. Text is split into lowercase runs of letters
 * and digits. Each document is flattened into sorted key words and body word counts. `rank`
 * weights each distinct query word by how rare it is among the documents, adds key, body and
 * phrase points, and sorts by score and then key. `snippet` cuts a window of at most 200 scalars
 * around a hit's position.
 */
#include "app/upkeep/find.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "support/unicode.hpp"

namespace lorimet::upkeep::find {
namespace {

namespace uni = lorimet::support::unicode;

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower case of a whole text; plain ASCII skips ICU.
std::string lower_text(std::string_view s) {
  // Text with any non-ASCII byte goes through the full Unicode lowering.
  if (!all_ascii(s)) return uni::to_lower(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_word_char(char32_t c) { return uni::is_alphabetic(c) || uni::is_numeric(c); }

// Calls f(word) for every word of `text`, in order.
template <class F>
void each_word(std::string_view text, F&& f) {
  std::string word;
  while (!text.empty()) {
    const unsigned char b = static_cast<unsigned char>(text.front());
    // In the ASCII path, any character that is not a letter or digit ends the word, so "foo-bar"
    // gives foo and bar.
    if (b < 0x80) {
      const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
      if (alnum) {
        word.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      } else if (!word.empty()) {
        f(std::move(word));
        word.clear();
      }
      text.remove_prefix(1);
      continue;
    }
    const uni::Step step = uni::next(text);
    // An undecodable sequence has no scalar and ends the current word, as punctuation does.
    if (step.scalar && is_word_char(*step.scalar)) {
      word += uni::lower_char(*step.scalar);
    } else if (!word.empty()) {
      f(std::move(word));
      word.clear();
    }
    // Advancing by at least one byte keeps a step of length 0 from looping forever.
    text.remove_prefix(std::max<std::size_t>(step.len, 1));
  }
  if (!word.empty()) f(std::move(word));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

struct QueryWord {
  std::string text;
  bool prefix_ok = false;  // three characters or more: words beginning with it match too
};

// The scoring form of a document: the same contents as Prepared, held in sorted vectors, which
// are cheaper to build and to search than node-based maps for a few dozen words.
struct Flat {
  std::string key;
  std::string text;
  std::vector<std::string> key_words;                          // sorted, distinct
  std::vector<std::pair<std::string, std::uint64_t>> counts;  // sorted by word
};

Flat flatten(const Doc& doc) {
  Flat f;
  f.key = lower_text(doc.key);
  f.text = lower_text(doc.text);
  each_word(doc.key, [&](std::string w) { f.key_words.push_back(std::move(w)); });
  std::sort(f.key_words.begin(), f.key_words.end());
  // Key words are kept as a distinct set. Body words are counted below.
  f.key_words.erase(std::unique(f.key_words.begin(), f.key_words.end()), f.key_words.end());
  std::vector<std::string> body;
  each_word(doc.text, [&](std::string w) { body.push_back(std::move(w)); });
  std::sort(body.begin(), body.end());
  // Counting runs of the sorted list: "b a b" gives (a,1), (b,2).
  for (auto& w : body) {
    if (!f.counts.empty() && f.counts.back().first == w) {
      ++f.counts.back().second;
    } else {
      f.counts.emplace_back(std::move(w), 1);
    }
  }
  return f;
}

std::string_view word_of(const std::string& w) { return w; }
std::string_view word_of(const std::pair<std::string, std::uint64_t>& w) { return w.first; }

template <class Vec>
auto first_not_below(const Vec& v, std::string_view w) {
  return std::lower_bound(v.begin(), v.end(), w,
                          [](const auto& e, std::string_view x) { return word_of(e) < x; });
}

// The best grade any word of a sorted list reaches against w: 2 exact, 1 prefix.
template <class Vec>
int best_grade(const Vec& v, const QueryWord& w) {
  auto it = first_not_below(v, w.text);
  if (it == v.end()) return 0;
  const std::string_view t = word_of(*it);
  if (t == w.text) return 2;
  // Words beginning with w sort right after w itself, so the first one is enough.
  return w.prefix_ok && starts_with(t, w.text) ? 1 : 0;
}

std::uint64_t body_part(const Flat& f, const QueryWord& w) {
  std::uint64_t sum = 0;
  for (auto it = first_not_below(f.counts, w.text);
       it != f.counts.end() && starts_with(it->first, w.text) && sum < 6; ++it) {
    if (it->first == w.text) {
      sum += 2 * it->second;
    } else if (w.prefix_ok) {
      sum += it->second;
    } else {
      break;  // short query words match only themselves
    }
  }
  return std::min<std::uint64_t>(sum, 6);
}

// bit_width(0) - 1 would wrap, so callers pass at least 1.
std::uint64_t floor_log2(std::uint64_t x) { return std::bit_width(x) - 1; }  // x >= 1

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  each_word(text, [&](std::string w) { out.push_back(std::move(w)); });
  return out;
}

Prepared prepare(const Doc& doc) {
  Prepared p;
  p.key = lower_text(doc.key);
  p.text = lower_text(doc.text);
  each_word(doc.key, [&](std::string w) { p.key_words.insert(std::move(w)); });
  each_word(doc.text, [&](std::string w) {
    auto it = p.counts.lower_bound(std::string_view(w));
    if (it != p.counts.end() && it->first == w) {
      ++it->second;
    } else {
      p.counts.emplace_hint(it, std::move(w), 1);
    }
  });
  return p;
}

std::vector<Hit> rank(std::span<const Doc> docs, std::string_view query, std::size_t limit) {
  std::vector<QueryWord> qwords;
  each_word(query, [&](std::string w) {
    for (const auto& q : qwords) {
      if (q.text == w) return;
    }
    // The three-character threshold counts scalars, not bytes.
    const bool prefix_ok = uni::scalar_count(w) >= 3;
    qwords.push_back({std::move(w), prefix_ok});
  });
  const std::string phrase = lower_text(uni::trim_white_space(query));
  // A query of only punctuation leaves no words, and then a non-empty phrase can score nothing,
  // since the phrase bonus needs two words.
  if (qwords.empty() && phrase.empty()) return {};

  std::vector<Flat> prepared;
  prepared.reserve(docs.size());
  for (const Doc& d : docs) prepared.push_back(flatten(d));
  const std::uint64_t n = std::max<std::uint64_t>(docs.size(), 1);

  // Weights from document frequencies, once per query word.
  std::vector<std::uint64_t> weights;
  std::uint64_t top_weight = 1;
  for (const QueryWord& w : qwords) {
    std::uint64_t df = 0;
    for (const Flat& p : prepared) {
      if (best_grade(p.key_words, w) > 0 || best_grade(p.counts, w) > 0) ++df;
    }
    // The weight is 1 + floor(log2(n / df)). With n = 100, df = 10 gives 4, a word in every
    // document gives 1, and df = 0 is treated as 1, giving 7.
    const std::uint64_t weight = 1 + floor_log2(std::max<std::uint64_t>(1, n / std::max<std::uint64_t>(1, df)));
    weights.push_back(weight);
    top_weight = weights.size() == 1 ? weight : std::max(top_weight, weight);
  }

  std::vector<Hit> hits;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const Flat& p = prepared[i];
    std::uint64_t score = 0;
    for (std::size_t k = 0; k < qwords.size(); ++k) {
      // A key match is worth 4 per grade: 8 for an exact match, 4 for a prefix match. Example: an
      // exact key word plus one body occurrence at weight 4 scores (2 + 8) × 4 = 40.
      const std::uint64_t key_part = 4 * static_cast<std::uint64_t>(best_grade(p.key_words, qwords[k]));
      score += (body_part(p, qwords[k]) + key_part) * weights[k];
    }
    // The phrase bonus applies only to queries of two or more words and is a substring test on the
    // lowered texts.
    if (qwords.size() >= 2 && !phrase.empty() &&
        (p.key.find(phrase) != std::string::npos || p.text.find(phrase) != std::string::npos)) {
      score += 16 * top_weight;
    }
    if (score == 0) continue;
    std::size_t first = std::string::npos;
    if (!phrase.empty()) first = std::min(first, p.text.find(phrase));
    // The position is the earliest offset of the phrase or of any query word in the lowered body,
    // counted in scalars. Word searches are substring searches, so a hit inside a longer word also
    // counts.
    for (const QueryWord& w : qwords) first = std::min(first, p.text.find(w.text));
    Hit hit{std::string(docs[i].key), score, std::nullopt};
    if (first != std::string::npos) hit.position = uni::scalar_count(std::string_view(p.text).substr(0, first));
    hits.push_back(std::move(hit));
  }
  // Equal scores are ordered by key ascending.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.key < b.key;
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

std::string snippet(std::string_view text, std::optional<std::size_t> position) {
  constexpr std::size_t kWidth = 200;
  const std::string collapsed = uni::fold_white_space(uni::lossy_utf8(text));
  const std::size_t n = uni::scalar_count(collapsed);
  // Short text is returned whole, with its white space already folded.
  if (n <= kWidth) return collapsed;
  std::size_t end = kWidth;
  if (position) {
    const std::size_t q = std::min(*position, n);
    // The window begins 50 scalars before the position and is clamped to the end. With n = 1000:
    // position 400 gives 350–550, position 20 gives 0–200, and position 990 gives 800–1000.
    end = std::min(n, (q > 50 ? q - 50 : 0) + kWidth);
  }
  const std::size_t start = end - kWidth;
  const std::size_t from = uni::cut_scalars(collapsed, start).size();
  const std::size_t to = uni::cut_scalars(collapsed, end).size();
  std::string out;
  // An ellipsis marks each end that was cut.
  if (start > 0) out += "\u2026";
  out.append(collapsed, from, to - from);
  if (end < n) out += "\u2026";
  return out;
}

}  // namespace lorimet::upkeep::find
