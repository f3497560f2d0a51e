#include "core/evict.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace lorimet_core::evict {

namespace {

// A key that orders doubles in the IEEE 754 total order.
std::int64_t total_key(double d) {
  auto b = std::bit_cast<std::int64_t>(d);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

}  // namespace

double score(const entry::Entry& e, std::uint64_t last_read, bool has_read,
             std::uint64_t head_seq, double half_life) {
  const std::uint64_t last = has_read ? std::max(last_read, e.last_access_seq) : e.last_access_seq;
  const std::uint64_t age = head_seq >= last ? head_seq - last : 0;
  const double importance = e.importance;
  if (half_life <= 0) return importance;
  return importance * std::exp2(-static_cast<double>(age) / half_life);
}

std::vector<Evicted> choose(const commit::EntryMap& entries, std::uint64_t head_seq,
                            const access::BranchAccess& access, const BudgetSettings& settings) {
  std::vector<Evicted> out;
  // The map's running weight is the head's accounted size: a head within budget costs O(1).
  if (entries.weight() <= settings.memory_budget) return out;

  // Candidates point into the map (alive for the call); only the chosen ones are copied out.
  struct Candidate {
    std::int64_t order;  // total_key(score)
    double score;
    const std::string* key;
    const entry::EntryPtr* entry;
    std::uint64_t size;
  };
  std::vector<Candidate> cands;
  cands.reserve(entries.size());
  std::uint64_t total = 0;
  auto seen = access.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const std::string& key = it.key();
    // Both walk in key order: advance the access log alongside instead of searching it.
    while (seen != access.end() && seen->first < key) ++seen;
    const bool has_read = seen != access.end() && seen->first == key;
    const entry::Entry& e = *it.value();
    const std::uint64_t size = entry_size(key, e);
    total += size;
    const double sc = score(e, has_read ? seen->second : 0, has_read, head_seq, settings.half_life);
    cands.push_back(Candidate{total_key(sc), sc, &key, &it.value(), size});
  }
  if (total <= settings.memory_budget) return out;
  // Ascending score in the total order, then key. Keys are unique, so the order is total and
  // any sort gives the one stable result.
  auto before = [](const Candidate& a, const Candidate& b) {
    if (a.order != b.order) return a.order < b.order;
    return *a.key < *b.key;
  };
  // Usually only a few entries go: order just a prefix, doubling it until it covers the excess.
  const std::uint64_t excess = total - settings.memory_budget;
  std::size_t k = 16;
  for (;;) {
    k = std::min(k, cands.size());
    std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k), cands.end(),
                      before);
    std::uint64_t covered = 0;
    std::size_t i = 0;
    while (i < k && covered < excess) covered += cands[i++].size;
    if (covered >= excess || k == cands.size()) {
      for (std::size_t j = 0; j < i; ++j) {
        out.push_back(Evicted{*cands[j].key, *cands[j].entry, cands[j].score, cands[j].size});
      }
      return out;
    }
    k *= 2;
  }
}

}  // namespace lorimet_core::evict
