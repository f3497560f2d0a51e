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
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/id.hpp"
#include "support/small_list.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::core::graph {

using error::Result;

// A node's number: its place in the graph. A fold gives the commits it numbers the next
// numbers as one batch, ordered by id, so that a node is found by its id in each batch.
using Number = std::uint32_t;
inline constexpr Number kNone = 0xFFFFFFFF;  // no node: a root's parent, no jump; no low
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
  Parents parents;  // numbers, kUnknown for a parent whose place is not known
  // Down the first-parent line, a node further down, skew-binary, so that any node of the line
  // is O(log n) jumps away; kNone when the first parent is not known (or there is none).
  Number jump = kNone;
  // The lowest generation that the commits from this one down to its jump (the jump excluded)
  // bring in through their other parents: of what those parents reach and the first parent
  // does not. kNone when none of them has another parent; 0 when one is not known. A search
  // that only one side's paint reaches steps over the whole range at once when the range, and
  // everything it brings in, lies above every commit still to be looked at.
  std::uint32_t low = kNone;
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
  // The number of a node with this id (the same commit folded twice may have two), nothing
  // when the graph has none.
  [[nodiscard]] virtual Result<std::optional<Number>> find(const id::CommitId& id) const = 0;
  // How many numbers `node` takes (a node of many parents may take more than one).
  virtual Number span_of(const Node& node) const = 0;
  // Gives the nodes of one batch the next numbers, in order (ascending ids), each taking
  // span_of() of them. Their parents and jumps name nodes the graph has already or nodes of the
  // batch. Only one caller appends at a time (a fold).
  [[nodiscard]] virtual Result<void> append(std::span<const Node> batch) = 0;
  // The error for a graph found damaged (`detail` says how), naming where it is kept.
  virtual error::Error damage(std::string detail) const;
};

// What every walk down the graph checks of a step from node `from` to `to`, one of its parents
// or its jump (`line`: down its first-parent line, a parent or a jump): what it lands on lies
// below it, by generation, and on the line by sequence too. So no walk can go round: each
// step goes lower, and a walk takes no more steps than the graph has nodes. A step that does
// not go lower is damage.
[[nodiscard]] Result<void> check_below(const Graph& graph, Number from, const Node& node, Number to,
                                       const Node& below, bool line);
// A node read for a commit, by the number the store keeps with it: its id must be the commit's.
[[nodiscard]] Result<void> check_place(const Graph& graph, Number n, const Node& node, const id::CommitId& id);
// How the two say what they found (the detail of the graph's damage).
std::string below_text(Number from, const Node& node, Number to, const Node& below);
std::string place_text(Number n, const id::CommitId& id);

// A graph held in memory: what a store that keeps nothing on disk folds into.
class MemoryGraph final : public Graph {
 public:
  Number size() const override;
  Result<Node> node(Number n) const override;
  Result<std::optional<Number>> find(const id::CommitId& id) const override;
  Number span_of(const Node&) const override { return 1; }
  Result<void> append(std::span<const Node> batch) override;

 private:
  mutable support::SharedMutex mu_;
  std::vector<Node> nodes_ GUARDED_BY(mu_);
  std::unordered_map<id::CommitId, Number, id::CommitIdHash> numbers_ GUARDED_BY(mu_);
};

// The jump and low of a node whose first parent, a known one, is `parent`, and whose other
// parents bring in nothing below generation `side` (kNone: it has none): where the parent's
// jump and the jump of the node it jumps to pass over runs of equal length, both at once, else
// the parent itself. Lengths are counted by sequence, which falls by one a step down a
// first-parent line. `get` reads a node by number (Number -> Result<Node>).
template <class Get>
Result<std::pair<Number, std::uint32_t>> jump_for(Number parent, std::uint32_t side, Get&& get) {
  using Out = std::pair<Number, std::uint32_t>;
  Result<Node> p = get(parent);
  if (!p) return std::unexpected(p.error());
  if (p->jump == kNone) return Out{parent, side};
  Result<Node> pj = get(p->jump);
  if (!pj) return std::unexpected(pj.error());
  if (pj->jump == kNone) return Out{parent, side};
  Result<Node> pjj = get(pj->jump);
  if (!pjj) return std::unexpected(pjj.error());
  if (p->seq - pj->seq == pj->seq - pjj->seq) return Out{pj->jump, std::min({side, p->low, pj->low})};
  return Out{parent, side};
}

// The lengths the generation and sequence fields hold: a node past them cannot be numbered.
bool fits(std::uint64_t generation, std::uint64_t seq);

}  // namespace lorimet::core::graph
