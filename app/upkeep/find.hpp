#pragma once
// Word search: ranks documents (a key and a text each) against a free-text query and cuts a
// short snippet around a match. Deterministic and stateless: nothing is indexed between calls.
//
// A word is a maximal run of alphanumeric characters (Unicode Alphabetic or a number category),
// each character lower-cased with its full mapping. Scoring per query word w (weight from its
// document frequency): body words matching w exactly count 2 per occurrence, words that begin
// with w (w of 3+ characters) count 1, capped at 6 per query word; the best key word adds 8
// (exact) or 4 (prefix). A multi-word query found verbatim in the key or body adds 16 times the
// largest weight.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorimet::upkeep::find {

// A document, borrowed from the caller.
struct Doc {
  std::string_view key;
  std::string_view text;
};

// One document made ready for scoring.
struct Prepared {
  std::string key;                              // lower-cased as a whole text
  std::string text;                             // lower-cased as a whole text
  std::set<std::string, std::less<>> key_words;  // distinct words of the key
  std::map<std::string, std::uint64_t, std::less<>> counts;  // body word -> occurrences
};

struct Hit {
  std::string key;
  std::uint64_t score = 0;                // always > 0
  std::optional<std::size_t> position;    // characters before the first match in the lower-cased body
  bool operator==(const Hit&) const = default;
};

// The words of a text, in order, duplicates kept.
std::vector<std::string> words(std::string_view text);
Prepared prepare(const Doc& doc);
// At most `limit` hits, best first (score descending, then key ascending, then input order).
std::vector<Hit> rank(std::span<const Doc> docs, std::string_view query, std::size_t limit);
// The text with white space collapsed, cut to a 200-character window around `position`
// (when given), with "…" marking each cut side.
std::string snippet(std::string_view text, std::optional<std::size_t> position);

}  // namespace lorimet::upkeep::find
