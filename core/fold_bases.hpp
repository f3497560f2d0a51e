#pragma once
// Engine-internal: what a fold pins for merges, the lowest common ancestors of every two live
// heads, worked out before the fold joins the writer queue and kept from one fold to the next,
// so that the queue, which every writer waits behind, only settles what moved meanwhile. Not
// for use outside core/.
//
// An answer depends on its two heads alone (the history behind a commit id never changes, and
// the search runs on the whole graph), so it is kept for the pair of branches with the heads it
// was found for. A branch that moved since by commits of one parent each does not need a search
// either: when neither old head is an ancestor of the other, none of the new commits is a common
// ancestor, and the answer is the one for the old heads (see FoldBases::update). Each branch
// counts the answers that name its head; when none does, a move of one parent a commit carries
// every answer of its pairs over untouched, so the work after a round of writes is per branch
// that moved, and per pair only for the branches that merged, were made, or were moved
// elsewhere (and those whose head an answer names).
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

  // Pairs of live heads the last prepare or pins searched.
  struct Counts {
    std::size_t searched = 0;
  };
  Counts last() const noexcept { return last_; }

  // The answers the last pins settled, for the live heads it was given, in their order: those
  // of the second and the first, the third and the first, the third and the second, and so on
  // (Db::Folded::answers).
  std::vector<std::optional<Db::Folded::Answer>> kept() const;
  // Answers kept so (`answers`, for `heads` of `handles`, none of them null), in place of any
  // known: how a process that restored a snapshot starts.
  void restore(Handles handles, Heads heads, std::span<const std::optional<Db::Folded::Answer>> answers);

 private:
  // A branch as the answers kept know it. A slot whose branch is gone is free (no handle).
  struct Slot {
    std::shared_ptr<BranchHandle> handle;  // keeps the handle's address its own
    id::CommitId head;
    std::uint64_t generation = 0;
    std::size_t named = 0;    // answers of its pairs that name `head`
    std::size_t unknown = 0;  // answers of its pairs the search refused
  };
  // The answer for two slots' heads.
  struct Pair {
    std::vector<id::CommitId> bases;
    bool set = false;
    bool known = true;  // false: the search refused (history an earlier build folded)
  };
  // How a live head stands to the one its slot knows.
  enum class Moved : std::uint8_t {
    same,
    line,   // down commits of one parent each, its first parents, to the one known
    other,  // anyhow else, or a branch not known
  };
  using Search = std::function<error::Result<MergeBase>(const id::CommitId&, const id::CommitId&)>;

  // With in.commits_mu held (shared): how `head` moved from the one the slot knows.
  Moved move_of(const DbInner& in, const Slot& slot, const commit::CommitPtr& head) const;
  // Brings the answers to `heads`: `moved` says how each head moved from its slot's (`at`, an
  // index into slots_). With `again`, the pairs whose search refused are searched again.
  error::Result<void> update(Heads heads, const std::vector<std::size_t>& at, const std::vector<bool>& fresh,
                             const std::vector<Moved>& moved, const Search& search, bool again);
  // The slot of each live head's branch, made (`fresh`, by slot) for a branch not known; the
  // slots of branches gone are freed.
  std::vector<std::size_t> place(Handles handles, Heads heads, std::vector<bool>& fresh);
  Pair& pair(std::size_t i, std::size_t j) { return i < j ? rows_[j][i] : rows_[i][j]; }
  // Puts `next` in the place of the answer for slots i and j, found for `hi` and `hj` (their
  // heads from now on), keeping the counts of what answers name.
  void replace(std::size_t i, std::size_t j, const id::CommitId& hi, const id::CommitId& hj, Pair next);
  void free(std::size_t i);

  std::vector<Slot> slots_;
  std::vector<std::vector<Pair>> rows_;  // rows_[i][j], j < i: the answer for slots i and j
  std::unordered_map<const BranchHandle*, std::size_t> index_;  // live slots by handle
  std::unordered_map<id::CommitId, std::size_t, id::CommitIdHash> pins_;  // base: answers naming it
  Counts last_;
  std::vector<std::size_t> settled_;  // the slots of the live heads the last pins was given
};

}  // namespace lorimet::core::db
