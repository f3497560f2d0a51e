#pragma once
// Memory budget: accounted sizes, eviction scores and the choice of entries to evict.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/access.hpp"
#include "core/commit.hpp"
#include "core/entry.hpp"

namespace lorimet_core::evict {

// Set together by Db::set_budget.
struct BudgetSettings {
  std::uint64_t memory_budget = 0;  // ceiling, in accounted bytes, for one branch head
  double half_life = 0;             // commits after which an unread entry's score halves;
                                    // 0 or less switches decay off
};

// One eviction candidate.
struct Evicted {
  std::string key;
  entry::EntryPtr entry;
  double score = 0;       // lower goes first
  std::uint64_t size = 0;  // entry_size
};

// 128 + key bytes + value bytes + 4 per embedding component + per metadata pair
// (key bytes + text bytes + 48).
inline std::uint64_t entry_size(std::string_view key, const entry::Entry& e) {
  return entry::accounted_size(key, e);
}

// importance x 2^(-age / half_life), where age counts commits since the later of the last
// write and the last read noted in `access`; importance alone when half_life <= 0.
double score(const entry::Entry& e, std::uint64_t last_read, bool has_read,
             std::uint64_t head_seq, double half_life);

// The entries to evict from a head, in eviction order (ascending score in the IEEE total
// order, ties by key): the shortest such prefix that brings the head within the budget.
// Nothing when the head is within budget; that check costs O(1) (the map's running weight),
// so scoring and sorting happen only when the head is over budget.
std::vector<Evicted> choose(const commit::EntryMap& entries, std::uint64_t head_seq,
                            const access::BranchAccess& access, const BudgetSettings& settings);

}  // namespace lorimet_core::evict
