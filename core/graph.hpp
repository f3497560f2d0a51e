#pragma once
// The history graph: every commit's place in the history (its id, its parents, its generation
// and its sequence), kept for every commit a fold has numbered, long after the store has let go
// of what the commit holds. A fold drops a commit's operations and the map they imply; its node
// stays here, so the search for lowest common ancestors runs on the exact graph, and a commit
// made again is found by its id. Layout on disk: doc/formats.md#history-graph
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/id.hpp"
#include "support/small_list.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::core::graph {

using error::Result;

// A node's number: its place in the order the graph was given its nodes (parents first).
using Number = std::uint32_t;
inline constexpr Number kNone = 0xFFFFFFFF;  // no node: a root's parent, no jump
// A parent that a fold of an earlier build dropped without keeping its place: the history
// below it is not known, and a search that needs it refuses.
inline constexpr Number kUnknown = 0xFFFFFFFE;
// Numbers stay below this; a graph past it takes no more nodes.
inline constexpr Number kLimit = 0xFFFFFFF0;

// A node's parents, in the commit's order: up to two held inline, more out of line.
using Parents = support::SmallList<Number, 2>;

// One commit's place in the history.
struct Node {
  id::CommitId id;
  Parents parents;             // numbers, kUnknown for a parent whose place is not known
  // Down the first-parent line: a node further down with every node from this one to it
  // (itself excluded) having exactly one parent, a known one; kNone when this node does not
  // have exactly one known parent. Skew-binary, so any node of such a run is O(log n) jumps
  // away: a search steps over a run of history only one side reaches at once.
  Number jump = kNone;
  std::uint32_t generation = 0;  // 0 for a root, else 1 + the largest parent generation
  std::uint32_t seq = 0;         // the sequence on its branch: its first parent's + 1
  friend bool operator==(const Node&, const Node&) = default;
};

// The graph's nodes, by number. Every call may come from any thread.
class Graph {
 public:
  virtual ~Graph() = default;

  // How many numbers were given out.
  virtual Number size() const = 0;
  // The node numbered `n` (below size()).
  [[nodiscard]] virtual Result<Node> node(Number n) const = 0;
  // The number of the node with this id, nothing when the graph has none.
  [[nodiscard]] virtual Result<std::optional<Number>> find(const id::CommitId& id) const = 0;
  // Gives `node` the next number and returns it. Its parents and jump name nodes the graph has
  // already. Only one caller appends at a time (a fold).
  [[nodiscard]] virtual Result<Number> append(const Node& node) = 0;
};

// A graph held in memory: what a store that keeps nothing on disk folds into.
class MemoryGraph final : public Graph {
 public:
  Number size() const override;
  Result<Node> node(Number n) const override;
  Result<std::optional<Number>> find(const id::CommitId& id) const override;
  Result<Number> append(const Node& node) override;

 private:
  mutable support::SharedMutex mu_;
  std::vector<Node> nodes_ GUARDED_BY(mu_);
  std::unordered_map<id::CommitId, Number, id::CommitIdHash> numbers_ GUARDED_BY(mu_);
};

// The jump of a node whose one parent, a known one, is `parent`: where the parent's jump and
// the jump of the node it jumps to pass over runs of equal length, both at once, else the
// parent itself. Lengths are counted by sequence, which falls by one a step down a
// first-parent line. `get` reads a node by number (Number -> Result<Node>).
template <class Get>
Result<Number> jump_for(Number parent, Get&& get) {
  Result<Node> p = get(parent);
  if (!p) return std::unexpected(p.error());
  if (p->jump == kNone) return parent;
  Result<Node> pj = get(p->jump);
  if (!pj) return std::unexpected(pj.error());
  if (pj->jump == kNone) return parent;
  Result<Node> pjj = get(pj->jump);
  if (!pjj) return std::unexpected(pjj.error());
  if (p->seq - pj->seq == pj->seq - pjj->seq) return pj->jump;
  return parent;
}

// The lengths the generation and sequence fields hold: a node past them cannot be numbered.
bool fits(std::uint64_t generation, std::uint64_t seq);

}  // namespace lorimet::core::graph
