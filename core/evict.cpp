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

  std::vector<Evicted> cands;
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
    cands.push_back(Evicted{key, it.value(),
                            score(e, has_read ? seen->second : 0, has_read, head_seq,
                                  settings.half_life),
                            size});
  }
  if (total <= settings.memory_budget) return out;
  // Keys are unique, so ordering by (score, key) is total and a plain sort is stable enough.
  std::sort(cands.begin(), cands.end(), [](const Evicted& a, const Evicted& b) {
    const auto ka = total_key(a.score), kb = total_key(b.score);
    if (ka != kb) return ka < kb;
    return a.key < b.key;
  });
  std::uint64_t evicted = 0;
  for (auto& c : cands) {
    if (total - evicted <= settings.memory_budget) break;
    evicted += c.size;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace lorimet_core::evict
