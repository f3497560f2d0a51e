/*
 * Holds the checks every walk over the history graph makes, plus the graph kept in memory.
 * check_below and check_place turn a failed test into the graph's damage error, and below_text and
 * place_text give its detail. MemoryGraph keeps nodes in a vector indexed by number and a map from
 * id to number, both under one shared mutex: reads take it shared and append takes it exclusive,
 * so readers see a batch whole or not at all.
 */
#include "core/graph.hpp"

#include <limits>

#include <fmt/format.h>

namespace lorimet::core::graph {

using error::Error;

bool fits(std::uint64_t generation, std::uint64_t seq) {
  // kNone stays free to say "none" in the fields that hold generations.
  return generation < kNone && seq <= std::numeric_limits<std::uint32_t>::max();
}

error::Error Graph::damage(std::string detail) const {
  return Error::Journal{"the history graph could not be read: " + detail};
}

std::string below_text(Number from, const Node& node, Number to, const Node& below) {
  return fmt::format("node {} (generation {}, seq {}) names node {} (generation {}, seq {}) below it", from,
                     node.generation, node.seq, to, below.generation, below.seq);
}

std::string place_text(Number n, const id::CommitId& id) {
  return fmt::format("node {} is not the node of commit {}", n, id.to_hex());
}

Result<void> check_below(const Graph& graph, Number from, const Node& node, Number to, const Node& below,
                         bool line) {
  // On the first-parent line both values must fall: a node of generation 5, seq 3 may step to
  // generation 4, seq 2, but not to generation 4, seq 3. Off the line only the generation is
  // compared.
  if (below.generation < node.generation && (!line || below.seq < node.seq)) return {};
  return std::unexpected(graph.damage(below_text(from, node, to, below)));
}

Result<void> check_place(const Graph& graph, Number n, const Node& node, const id::CommitId& id) {
  if (node.id == id) return {};
  return std::unexpected(graph.damage(place_text(n, id)));
}

Number MemoryGraph::size() const {
  support::SharedLock lock(mu_);
  return static_cast<Number>(nodes_.size());
}

Result<Node> MemoryGraph::node(Number n) const {
  support::SharedLock lock(mu_);
  if (n >= nodes_.size()) return std::unexpected(Error::Journal{"the history graph has no node " + std::to_string(n)});
  return nodes_[n];
}

Result<std::optional<Number>> MemoryGraph::find(const id::CommitId& id) const {
  support::SharedLock lock(mu_);
  auto it = numbers_.find(id);
  if (it == numbers_.end()) return std::optional<Number>();
  return std::optional<Number>(it->second);
}

Result<void> MemoryGraph::append(std::span<const Node> batch) {
  support::WriteLock lock(mu_);
  // The limit is checked for the whole batch before any node goes in, so a refused batch adds
  // nothing.
  if (nodes_.size() + batch.size() >= kLimit) return std::unexpected(Error::Journal{"the history graph is full"});
  for (const Node& node : batch) {
    // try_emplace keeps the first number for an id seen again, so find returns the earliest node
    // of a commit folded twice.
    numbers_.try_emplace(node.id, static_cast<Number>(nodes_.size()));
    nodes_.push_back(node);
  }
  return {};
}

}  // namespace lorimet::core::graph
