#pragma once
// Engine-internal: the search for the lowest common ancestors of two commits, on the whole
// history graph: the commits the store holds and, below them, the nodes of the graph for every
// commit whose contents a fold dropped. Not for use outside core/.
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/id.hpp"

namespace lorimet::core::db {

struct DbInner;

// What the search found: the lowest common ancestors, greatest generation first (then by id),
// so the first is the one a merge names; or, where a side reaches history a fold of an earlier
// build dropped without keeping its place, no answer.
struct MergeBase {
  std::vector<id::CommitId> bases;
  bool unknown = false;            // refused: history not known may hold the answer
  std::uint64_t unknown_seq = 0;   // the sequence of the commit where that history begins
  bool unknown_on_source = false;  // ... which the source's side reached (else the target's)
};

// The lowest common ancestors of `source` and `target`, with in.commits_mu held (shared). An
// error reading the graph is returned as it is.
[[nodiscard]]
error::Result<MergeBase> find_merge_base(const DbInner& in, const id::CommitId& source,
                                         const id::CommitId& target);

// For a commit of parents `first` and `others` (held, or with nodes), with in.commits_mu held
// (shared): no higher than the lowest generation of what `others` reach and `first` does not
// (graph::kNone when that is nothing; 0 when it reaches history not known). A node's `low`.
[[nodiscard]]
error::Result<std::uint64_t> lowest_brought_in(const DbInner& in, const id::CommitId& first,
                                               std::span<const id::CommitId> others);

}  // namespace lorimet::core::db
