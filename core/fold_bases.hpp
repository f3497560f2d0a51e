#pragma once
// Engine-internal: what a fold pins for merges, the lowest common ancestors of every two live
// heads, worked out before the fold joins the writer queue and kept from one fold to the next,
// so that the queue, which every writer waits behind, only settles what moved meanwhile. Not
// for use outside core/.
//
// An answer depends on its two heads alone (the history behind a commit id never changes, and
// the search runs on the whole graph), so it is kept by the pair of head ids. A branch that
// moved since by commits of one parent each does not need a search either: when neither old
// head is an ancestor of the other, none of the new commits is a common ancestor, and the
// answer is the one for the old heads (see FoldBases::answer). What is left to search after a
// round of writes is the pairs of branches that merged, were made, or were moved elsewhere.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/commit.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/id.hpp"
#include "core/merge_base.hpp"

namespace lorimet::core::db {

struct DbInner;

class FoldBases {
 public:
  using IdSet = std::unordered_set<id::CommitId, id::CommitIdHash>;
  using Handles = std::span<const std::pair<std::string, std::shared_ptr<BranchHandle>>>;
  using Heads = std::span<const commit::CommitPtr>;

  // Outside the writer queue, holding none of the engine's locks: the answers for every two
  // heads of this instant, each head held by a reference meanwhile (so nothing its search walks
  // is dropped). commits_mu is taken for one search at a time: a writer waits at most for one.
  [[nodiscard]] error::Result<void> prepare(DbInner& in);

  // In the writer queue, with in.commits_mu held (shared): every base to pin for `heads` (held
  // or not), searching only the pairs whose heads moved since the last prepare in a way the
  // answers kept cannot settle. A fold without a prepare before it searches every pair.
  [[nodiscard]] error::Result<IdSet> pins(const DbInner& in, Handles handles, Heads heads);

  // After the writer queue, with no engine lock held: keeps the answers pins() carried over
  // for the heads it saw, so that the next fold finds them.
  void settle();

  // What the last prepare or pins did, pair by pair.
  struct Counts {
    std::size_t reused = 0;   // the same two heads answered before
    std::size_t derived = 0;  // heads moved by commits of one parent from two answered before
    std::size_t searched = 0;
  };
  Counts last() const noexcept { return last_; }

 private:
  struct PairKey {
    id::CommitId low, high;  // the two heads, in byte order
    friend bool operator==(const PairKey&, const PairKey&) = default;
  };
  struct PairHash {
    std::size_t operator()(const PairKey& k) const noexcept {
      return id::CommitIdHash{}(k.low) * 0x9E3779B97F4A7C15ull ^ id::CommitIdHash{}(k.high);
    }
  };
  static PairKey key(const id::CommitId& x, const id::CommitId& y) {
    return x < y ? PairKey{x, y} : PairKey{y, x};
  }
  // A branch's head as the answers kept know it.
  struct Seen {
    std::shared_ptr<BranchHandle> handle;  // keeps the handle's address its own
    id::CommitId head;
    std::uint64_t generation = 0;
  };
  // A live head, and the head seen last on its branch when the commits between (this one down
  // its first parents, that one excluded) have one parent each: then the head's ancestors are
  // those of the one seen and these commits.
  struct Move {
    commit::CommitPtr head;
    std::optional<id::CommitId> from;
    bool moved() const { return from && *from != head->id; }
  };
  struct Answer {
    std::vector<id::CommitId> bases;
    bool known = true;  // false: the search refused (history an earlier build folded); not kept
    // Reused or derived: the answer kept it came from (its bases are in pinned_ already).
    const std::vector<id::CommitId>* kept = nullptr;
  };
  using Search = std::function<error::Result<MergeBase>(const id::CommitId&, const id::CommitId&)>;

  // With in.commits_mu held (shared).
  Move move_of(const DbInner& in, const std::shared_ptr<BranchHandle>& handle,
               const commit::CommitPtr& head) const;
  error::Result<Answer> answer(const Move& a, const Move& b, const Search& search);
  // The answer for every two live heads, less the pairs of two `settled` ones: its bases into
  // `pinned`, and into `answers` when known.
  // With `later`, an answer kept already is not copied: it is noted in later_ and kept under
  // the new pair by settle().
  error::Result<void> answer_all(Heads heads, const std::vector<Move>& moves,
                                 const std::vector<bool>& settled, const Search& search,
                                 std::unordered_map<PairKey, std::vector<id::CommitId>, PairHash>& answers,
                                 IdSet& pinned, bool later = false);
  // The heads the answers kept are for from now on.
  void remember(Handles handles, Heads heads);

  std::unordered_map<const BranchHandle*, Seen> seen_;
  std::unordered_map<PairKey, std::vector<id::CommitId>, PairHash> answers_;
  IdSet pinned_;  // every base of the seen heads' pairs, refused searches' included
  // Pairs whose answer pins() took from an answer kept, for settle(): (pair, that answer).
  std::vector<std::pair<PairKey, const std::vector<id::CommitId>*>> later_;
  Counts last_;
};

}  // namespace lorimet::core::db
