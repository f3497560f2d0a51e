#include "core/search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace lorimet::core::search {

namespace {

// A key that orders floats in the IEEE 754 total order.
std::int32_t total_key(float f) {
  auto b = std::bit_cast<std::int32_t>(f);
  return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

struct Candidate {
  std::int32_t order;  // total_key(score)
  float score;
  const std::string* key;  // lives in the commit's map
  const entry::EntryPtr* entry;
};

// True when a ranks before b: higher score, then smaller key.
bool better(const Candidate& a, const Candidate& b) {
  if (a.order != b.order) return a.order > b.order;
  return *a.key < *b.key;
}

}  // namespace

float norm(std::span<const float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

float cosine(std::span<const float> q, float qn, std::span<const float> e) {
  if (q.size() != e.size()) return 0;
  float dot = 0, ee = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    dot += q[i] * e[i];
    ee += e[i] * e[i];
  }
  const float d = qn * std::sqrt(ee);
  if (!(d > 0) || !std::isfinite(d)) return 0;
  return dot / d;
}

std::vector<SearchHit> search(const commit::Commit& commit, std::span<const float> query,
                              std::size_t k, std::optional<std::string_view> prefix) {
  std::vector<SearchHit> out;
  if (query.empty() || k == 0) return out;
  // A heap of the best hits so far with the worst on top; it never holds more than k, nor more
  // than there are candidates.
  std::vector<Candidate> heap;
  collect(commit.entries, query, prefix,
          [&](const std::string& key, const entry::EntryPtr& e, float score) {
            Candidate c{total_key(score), score, &key, &e};
            if (heap.size() < k) {
              heap.push_back(c);
              std::push_heap(heap.begin(), heap.end(), better);
            } else if (better(c, heap.front())) {
              std::pop_heap(heap.begin(), heap.end(), better);
              heap.back() = c;
              std::push_heap(heap.begin(), heap.end(), better);
            }
          });
  std::sort_heap(heap.begin(), heap.end(), better);
  out.reserve(heap.size());
  for (const Candidate& c : heap) out.push_back(SearchHit{*c.key, *c.entry, c.score});
  return out;
}

}  // namespace lorimet::core::search
