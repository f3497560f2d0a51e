#include "core/graph.hpp"

#include <limits>

namespace lorimet::core::graph {

using error::Error;

bool fits(std::uint64_t generation, std::uint64_t seq) {
  // kNone stays free to say "none" in the fields that hold generations.
  return generation < kNone && seq <= std::numeric_limits<std::uint32_t>::max();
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
  if (nodes_.size() + batch.size() >= kLimit) return std::unexpected(Error::Journal{"the history graph is full"});
  for (const Node& node : batch) {
    numbers_.try_emplace(node.id, static_cast<Number>(nodes_.size()));
    nodes_.push_back(node);
  }
  return {};
}

}  // namespace lorimet::core::graph
