#pragma once
// The history graph on disk: `lorimet.graph`, the node of every commit a fold numbered (its id,
// its parents, its generation and sequence, a jump down its first-parent line and the lowest
// generation the line's merges bring in), one record per number. It only grows: a fold appends
// the batch of nodes it gave out, in the order of their ids, and syncs it before the snapshot
// that names it (and where each batch ends) goes in. Nothing of it is held in memory but the
// nodes not yet written, where the batches end, and a small cache of what was read, so a store
// of 10^6 commits starts, and searches near its heads, as one of 10^5 does. A node is found by
// its id with a binary search in each batch. The snapshot holds a checksum of every stretch of
// kStretch records: a stretch is checked against it the first time anything of it is read, so
// damage (or a graph of another store, or of a diverged copy of this one) is refused, never
// answered, and an open reads no more than the last stretch. Layout: doc/formats.md#history-graph
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/persist/file_error.hpp"
#include "core/commit.hpp"
#include "core/graph.hpp"
#include "support/owned_fd.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::persist::graph {

using lorimet::core::graph::Node;
using lorimet::core::graph::Number;

inline constexpr const char* kFileName = "lorimet.graph";
inline constexpr std::string_view kMagic = "LORIGRPH";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::size_t kNodeBytes = 56;
// Records under one checksum, from a multiple of it.
inline constexpr Number kStretch = 256;

// The checksum of a stretch's records: the first 8 bytes of their BLAKE3, little-endian.
std::uint64_t stretch_sum(std::string_view records);
// How many stretches `count` records make.
inline std::size_t stretches(Number count) { return (std::size_t{count} + kStretch - 1) / kStretch; }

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
  // The graph in `dir` as the snapshot that names its batches left it: `ends` are where they
  // end (ascending; the last is how many numbers the snapshot names), `sums` the checksum of
  // each stretch of them (none from a snapshot written before they were kept: the first persist
  // works them out from the file as it stands). Numbers past those (given out by a fold whose
  // snapshot never went in) are read over, and cut off by the next persist: the open changes
  // nothing on the disk, so an open refused later leaves the file as it was. A graph no
  // snapshot names yet is made by the first persist; one shorter than the snapshot says, not of
  // its kind, or whose last stretch does not match its checksum, is refused.
  [[nodiscard]]
  static std::expected<std::shared_ptr<GraphFile>, GraphError> open(
      const std::filesystem::path& dir, std::vector<Number> ends,
      std::optional<std::vector<std::uint64_t>> sums = std::nullopt);

  Number size() const override;
  lorimet::core::error::Result<Node> node(Number n) const override;
  lorimet::core::error::Result<std::optional<Number>> find(const lorimet::core::id::CommitId& id) const override;
  Number span_of(const Node& node) const override;
  lorimet::core::error::Result<void> append(std::span<const Node> batch) override;

  // Writes the batches appended since the last persist and syncs the file (made first when
  // missing, its directory synced). A failure keeps them to be written by the next persist.
  //
  // The first persist of a graph whose snapshot named no checksums (one the build before
  // wrote) seals the records on the disk under checksums worked out from them. Before that it
  // checks what can be checked without them, and refuses (for good: every later persist gives
  // the same error) a graph that fails: every record decodes as the walks read it, what a
  // parent or a jump lands on lies below it, each batch is in the order of ids, and each commit
  // given to check_before_sealing has its id at its node, and its parents' ids where the node
  // names them.
  [[nodiscard]] std::expected<void, GraphError> persist();

  // A commit the snapshot holds, and the node it names for it.
  struct Placed {
    Number number = lorimet::core::graph::kNone;
    lorimet::core::id::CommitId id;
    lorimet::core::commit::ParentList parents;
  };
  // For a graph whose snapshot named no checksums: the commits that snapshot holds, which the
  // first persist checks against their nodes before it seals the records (and then forgets).
  void check_before_sealing(std::vector<Placed> held);
  // Where every batch ends, those not yet written included: what a snapshot names.
  std::vector<Number> ends() const;
  // The checksum of every stretch of the records written: what a snapshot names beside ends()
  // once persist() has got through.
  std::vector<std::uint64_t> sums() const;
  lorimet::core::error::Error damage(std::string detail) const override;

 private:
  GraphFile(std::filesystem::path dir, std::vector<Number> ends)
      : dir_(std::move(dir)), durable_(ends.empty() ? 0 : ends.back()), ends_(std::move(ends)) {}

  // With mu_ held: the bytes of record `n` (on the disk or pending).
  std::expected<std::array<char, kNodeBytes>, GraphError> record(Number n) const REQUIRES_SHARED(mu_);
  lorimet::core::error::Result<Node> decode(Number n) const REQUIRES_SHARED(mu_);
  std::expected<Node, GraphError> read_node(Number n) const REQUIRES_SHARED(mu_);
  // The checks persist() makes before the first checksums (there).
  std::expected<void, GraphError> check_unsealed() REQUIRES_SHARED(mu_) REQUIRES(persist_mu_);
  // Reads stretch `s` of the records on the disk into `out` and checks it against its checksum
  // (when the snapshot named one).
  std::expected<void, GraphError> read_stretch(std::size_t s, std::string& out) const REQUIRES_SHARED(mu_);
  GraphError failed(const char* what, int err) const;
  GraphError damaged(std::string detail) const;

  const std::filesystem::path dir_;
  // One persist at a time.
  support::Mutex persist_mu_ ACQUIRED_BEFORE(mu_);

  mutable support::SharedMutex mu_;
  support::OwnedFd fd_ GUARDED_BY(mu_);  // lorimet.graph, once there
  Number durable_ GUARDED_BY(mu_);       // numbers on the disk
  std::string pending_ GUARDED_BY(mu_);  // records appended since, back to back
  std::vector<Number> ends_ GUARDED_BY(mu_);
  // The checksum of each stretch of the `durable_` records; unknown until the first persist
  // when the snapshot named none.
  std::vector<std::uint64_t> sums_ GUARDED_BY(mu_);
  bool sums_known_ GUARDED_BY(mu_) = false;
  // What check_unsealed looks at, and why the records on the disk cannot be sealed once it found
  // that.
  std::vector<Placed> to_check_ GUARDED_BY(persist_mu_);
  std::optional<GraphError> unsealable_ GUARDED_BY(persist_mu_);
  bool sealable_ GUARDED_BY(persist_mu_) = false;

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
  // The stretches found to match their checksums: each is checked once.
  mutable std::vector<bool> checked_ GUARDED_BY(cache_mu_);
};

}  // namespace lorimet::persist::graph
