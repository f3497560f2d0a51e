#pragma once
// The history graph on disk: `lorimet.graph`, the node of every commit a fold numbered (its id,
// its parents, its generation and sequence, and a jump down its run of history), and
// `lorimet.graph.index`, which finds a node by its id. Both only grow: a fold appends the nodes
// it gave out and their index entries, and syncs both before the snapshot that names them goes
// in. Nothing is held in memory but the nodes not yet written and a small cache of what was
// read, so a store of 10^6 commits starts, and searches near its heads, as one of 10^5 does.
// Layout: doc/formats.md#history-graph
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/persist/file_error.hpp"
#include "core/graph.hpp"
#include "support/owned_fd.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::persist::graph {

using lorimet::core::graph::Node;
using lorimet::core::graph::Number;

inline constexpr const char* kFileName = "lorimet.graph";
inline constexpr const char* kIndexName = "lorimet.graph.index";
inline constexpr std::string_view kMagic = "LORIGRPH";
inline constexpr std::string_view kIndexMagic = "LORIGIDX";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::size_t kNodeBytes = 52;
// The index's first table: its slots; each table after it has twice as many.
inline constexpr std::uint32_t kFirstSlots = 1024;

class [[nodiscard]] GraphError : public FileError<GraphError> {
 public:
  enum class Kind { Io, BadMagic, Version, Damaged };
  static GraphError damaged(std::string path, std::string reason) {
    return make({Form::Damaged, std::move(path), std::move(reason), 0, 0});
  }
  Kind kind() const { return static_cast<Kind>(form()); }

  static constexpr std::string_view kWhat = "history graph";
  static std::string versions_read() { return "version 1"; }
  static std::string damage(const Fields& f) {
    return fmt::format("the history graph at {} could not be read: {}", f.context, f.detail);
  }
};

class GraphFile final : public lorimet::core::graph::Graph {
 public:
  // The graph in `dir` as a snapshot that names its first `count` numbers left it: numbers past
  // those (given out by a fold whose snapshot never went in) are cut off. A graph that is not
  // there yet is made by the first persist; one shorter than `count`, or not of its kind, is
  // refused. An index that is missing or not of its kind is made again from the nodes.
  [[nodiscard]]
  static std::expected<std::shared_ptr<GraphFile>, GraphError> open(const std::filesystem::path& dir,
                                                                     Number count);

  Number size() const override;
  lorimet::core::error::Result<Node> node(Number n) const override;
  lorimet::core::error::Result<std::optional<Number>> find(const lorimet::core::id::CommitId& id) const override;
  lorimet::core::error::Result<Number> append(const Node& node) override;

  // Writes the nodes appended since the last persist, and their index entries, and syncs both
  // files (made first when missing, their directory synced). A failure keeps the nodes to be
  // written by the next persist.
  [[nodiscard]] std::expected<void, GraphError> persist();

 private:
  GraphFile(std::filesystem::path dir, Number count) : dir_(std::move(dir)), durable_(count) {}

  struct Place {
    std::uint64_t offset;  // of the table in the index file
    std::uint64_t slots;   // a power of two
  };
  // The index table that holds number `n`'s entry, its place, and the first number it holds.
  static std::size_t table_of(Number n);
  static Place place_of(std::size_t table);
  static Number first_of(std::size_t table);

  // With mu_ held: the 52 bytes of record `n` (durable or pending).
  std::expected<std::array<char, kNodeBytes>, GraphError> record(Number n) const REQUIRES_SHARED(mu_);
  lorimet::core::error::Result<Node> decode(Number n) const REQUIRES_SHARED(mu_);
  // Makes the file at `path` with its header when it is missing; its descriptor.
  std::expected<void, GraphError> create(support::OwnedFd& fd, const std::filesystem::path& path,
                                         std::string_view magic, std::uint32_t field) REQUIRES(persist_mu_);
  // Puts number `n`, whose id is `id`, into its index table.
  std::expected<void, GraphError> index(Number n, const lorimet::core::id::CommitId& id) REQUIRES(persist_mu_);
  // Rebuilds the index from the nodes below `count`.
  std::expected<void, GraphError> rebuild_index(Number count) REQUIRES(persist_mu_);
  GraphError failed(const char* what, const std::filesystem::path& path, int err) const;
  lorimet::core::error::Error read_error(const GraphError& e) const;

  const std::filesystem::path dir_;
  // One persist at a time; the descriptors are made and written under it.
  support::Mutex persist_mu_ ACQUIRED_BEFORE(mu_);
  support::OwnedFd fd_;        // lorimet.graph, once there
  support::OwnedFd index_fd_;  // lorimet.graph.index, once there

  mutable support::SharedMutex mu_;
  Number durable_ GUARDED_BY(mu_);  // numbers on the disk
  // Records appended since, their bytes back to back, and their ids.
  std::string pending_ GUARDED_BY(mu_);
  std::unordered_map<lorimet::core::id::CommitId, Number, lorimet::core::id::CommitIdHash> pending_ids_
      GUARDED_BY(mu_);
  std::vector<std::pair<Number, lorimet::core::id::CommitId>> pending_nodes_ GUARDED_BY(mu_);

  // Blocks of records read from the disk lately, each kBlock records from a multiple of kBlock.
  static constexpr Number kBlock = 64;
  static constexpr std::size_t kBlocks = 64;
  struct Block {
    Number first = lorimet::core::graph::kNone;
    Number count = 0;
    std::array<char, kBlock * kNodeBytes> bytes;
  };
  mutable support::Mutex cache_mu_ ACQUIRED_AFTER(mu_);
  mutable std::vector<Block> cache_ GUARDED_BY(cache_mu_);
};

}  // namespace lorimet::persist::graph
