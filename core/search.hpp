#pragma once
// Exhaustive cosine-similarity search over the embeddings of one commit's entries.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/commit.hpp"
#include "core/entry.hpp"

namespace lorimet::core::search {

struct SearchHit {
  std::string key;
  entry::EntryPtr entry;  // shared, not copied
  float score = 0;
};

// Cosine similarity in 32-bit floats, sums accumulated from index 0 upward: dot / (|q| |e|)
// when that product is positive and finite, else 0 (zero vectors, infinities and NaNs score
// 0, never NaN). 0 when the lengths differ. `query_norm` is |q|.
float cosine(std::span<const float> query, float query_norm, std::span<const float> embedding);
float norm(std::span<const float> v);

// Calls hit(key, entry, score) for every entry with an embedding, in key order, over the whole
// map or only the keys starting with `prefix`.
template <class Hit>
void collect(const commit::EntryMap& entries, std::span<const float> query,
             std::optional<std::string_view> prefix, Hit&& hit) {
  const float qn = norm(query);
  auto it = prefix ? entries.lower_bound(*prefix) : entries.begin();
  for (; it != entries.end(); ++it) {
    if (prefix && !std::string_view(it.key()).starts_with(*prefix)) break;
    const entry::EntryPtr& e = it.value();
    if (!e->embedding) continue;
    hit(it.key(), e, cosine(query, qn, *e->embedding));
  }
}

// The best k hits, highest score first (IEEE total order, so +0 ranks above -0), equal scores
// by key. An empty query or k = 0 gives nothing. Memory grows with the hits kept, never with
// k itself. Touches no lock and no access log.
std::vector<SearchHit> search(const commit::Commit& commit, std::span<const float> query,
                              std::size_t k, std::optional<std::string_view> prefix);

}  // namespace lorimet::core::search
