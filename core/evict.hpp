#pragma once
// Memory budget: accounted sizes, eviction scores and the choice of entries to evict.
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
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
#include "core/id.hpp"

namespace lorimet::core::evict {

// True for a key whose entry the budget neither counts nor evicts. The engine knows no key
// shapes: whoever sets the budget says which entries it keeps for its own bookkeeping.
using Exempt = std::function<bool(std::string_view key)>;

// Set together by Db::set_budget.
struct BudgetSettings {
  std::uint64_t memory_budget = 0;  // ceiling, in accounted bytes, for one branch head
  double half_life = 0;             // commits after which an unread entry's score halves;
                                    // 0 or less switches decay off
  std::shared_ptr<const Exempt> exempt = nullptr;  // none: every entry counts

  bool exempts(std::string_view key) const { return exempt && *exempt && (*exempt)(key); }
};

// One eviction candidate.
struct Evicted {
  std::string key;
  entry::EntryPtr entry;
  double score = 0;       // lower goes first
  std::uint64_t size = 0;  // entry_size
};

// What one eviction did: its commit and the keys it removed, in eviction order.
struct Eviction {
  id::CommitId commit;
  std::vector<std::string> keys;
  friend bool operator==(const Eviction&, const Eviction&) = default;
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

// The entries to evict from a head, in eviction order: the shortest prefix of that order that
// brings the entries the budget counts (all but the exempt ones) within the budget. The order
// is ascending score in the IEEE total order, equal scores by key; except that entries of
// importance 0 come first, and scores that underflowed to 0 (entries many half-lives old) go
// by how old they are, as their scores would before underflowing, oldest first (where those
// would have tied, the less important first, then the longer unused, then by key). `keep`,
// when given, is never chosen (the key a put just wrote), though its entry counts. Nothing
// when the head is within budget; that check costs O(1) (the map's running weight) while the
// whole head is within budget.
std::vector<Evicted> choose(const commit::EntryMap& entries, std::uint64_t head_seq,
                            const access::BranchAccess& access, const BudgetSettings& settings,
                            std::optional<std::string_view> keep = std::nullopt);

// The eviction order of one branch's head, kept in step with the head by the difference from
// the head it last saw, so choosing costs O(chosen * log n) instead of scoring every entry.
// importance * 2^(-(head - last) / half_life) orders like log2(importance) + last / half_life,
// which does not depend on the head: an entry moves only when it is written or read. That
// sum is rounded, so where it cannot tell entries apart the choice scores them exactly (the
// order choose() gives); entries alike in importance and last use score alike, and are passed
// over together. Exempt entries are left out and only weighed. Not thread-safe: its owner
// locks.
class Index {
 public:
  // The sequence of a key's last read, when it has one.
  using ReadOf = std::function<std::optional<std::uint64_t>(std::string_view)>;

  // Brings the order to `head`, re-placing the keys in `reread` (read since the last call).
  // Everything is placed anew when the index has seen no head yet, the half-life or the
  // exempt keys changed, or `rebuild` is set. Returns the keys that commits removed since the
  // head it saw.
  std::vector<std::string> sync(const commit::CommitPtr& head, const BudgetSettings& settings,
                                std::span<const std::string> reread, bool rebuild,
                                const ReadOf& read_of);
  // What choose() picks for the synced head, read from the order.
  std::vector<Evicted> choose(const BudgetSettings& settings, const ReadOf& read_of,
                              std::optional<std::string_view> keep = std::nullopt) const;

 private:
  struct Pos {
    int rank = 0;            // -0.0 importance, then +0.0, then the rest (with decay)
    std::int64_t order = 0;  // the total-order key of log2(importance) + last / half_life
    // What the score rests on besides the head: the importance's bits and (with decay) the
    // last use. Entries alike in both lie together, in key order: a run that scores alike.
    std::uint32_t importance = 0;
    std::uint64_t last = 0;
    friend auto operator<=>(const Pos&, const Pos&) = default;
  };
  using Placed = std::pair<Pos, std::string>;
  // Orders the placed keys; a bare position stands after every key placed at it, so
  // lower_bound(pos) finds the first key of the next run.
  struct Order {
    using is_transparent = void;
    bool operator()(const Placed& a, const Placed& b) const { return a < b; }
    bool operator()(const Placed& a, const Pos& p) const { return !(p < a.first); }
    bool operator()(const Pos& p, const Placed& b) const { return p < b.first; }
  };
  Pos position(const entry::Entry& e, std::optional<std::uint64_t> read) const;
  void place(std::string_view key, const commit::EntryMap& entries, const ReadOf& read_of);
  void add(const std::string& key, const entry::Entry& e, const ReadOf& read_of);

  commit::CommitPtr seen_;
  double half_life_ = 0;
  std::shared_ptr<const Exempt> exempt_;
  std::set<Placed, Order> order_;
  std::unordered_map<std::string, Pos> pos_;
  // The exempt keys of the head and their sizes, and the sum of those sizes.
  std::unordered_map<std::string, std::uint64_t> exempt_sizes_;
  std::uint64_t exempt_weight_ = 0;
};

}  // namespace lorimet::core::evict
