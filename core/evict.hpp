#pragma once
// Memory budget: accounted sizes, eviction scores and the choice of entries to evict.
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/access.hpp"
#include "core/commit.hpp"
#include "core/entry.hpp"

namespace lorimet::core::evict {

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

// The eviction order of one branch's head, kept in step with the head by the difference from
// the head it last saw, so choosing costs O(chosen * log n) instead of scoring every entry.
// importance * 2^(-(head - last) / half_life) orders like log2(importance) + last / half_life,
// which does not depend on the head: an entry moves only when it is written or read. (Where
// the product underflows to 0 for entries many half-lives old, this still orders them by age,
// oldest first, instead of tying them and going by key.) Not thread-safe: its owner locks.
class Index {
 public:
  // The sequence of a key's last read, when it has one.
  using ReadOf = std::function<std::optional<std::uint64_t>(std::string_view)>;

  // Brings the order to `head`, re-placing the keys in `reread` (read since the last call).
  // Everything is placed anew when the index has seen no head yet, the half-life changed or
  // `rebuild` is set. Returns the keys that commits removed since the head it saw.
  std::vector<std::string> sync(const commit::CommitPtr& head, double half_life,
                                std::span<const std::string> reread, bool rebuild,
                                const ReadOf& read_of);
  // What choose() picks for the synced head, read from the order.
  std::vector<Evicted> choose(const BudgetSettings& settings, const ReadOf& read_of) const;

 private:
  struct Pos {
    int rank = 0;            // -0.0 importance, then +0.0, then the rest (with decay)
    std::int64_t order = 0;  // the score's total-order key
    friend auto operator<=>(const Pos&, const Pos&) = default;
  };
  Pos position(const entry::Entry& e, std::optional<std::uint64_t> read) const;
  void place(std::string_view key, const commit::EntryMap& entries, const ReadOf& read_of);

  commit::CommitPtr seen_;
  double half_life_ = 0;
  std::set<std::pair<Pos, std::string>> order_;
  std::unordered_map<std::string, Pos> pos_;
};

}  // namespace lorimet::core::evict
