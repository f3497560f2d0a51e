#pragma once
// Commits and rows of a branch's history.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/entry.hpp"
#include "core/id.hpp"
#include "core/pmap.hpp"
#include "support/small_list.hpp"

namespace lorimet::core::commit {

// Weighs an entry by its accounted size, so a map's weight() is the accounted size of a head.
struct EntrySizeWeigh {
  std::uint64_t operator()(const entry::EntryPtr& e) const noexcept {
    return e ? e->accounted_size : 0;
  }
};

// The whole key space after a commit: persistent, copies in O(1), entries shared.
using EntryMap = pmap::Map<entry::EntryPtr, EntrySizeWeigh>;

// A commit's parents: up to two held inline (ordinary and merge commits), more out of line.
using ParentList = support::SmallList<id::CommitId, 2>;

// One commit. Immutable once stored; shared by reference count.
struct Commit {
  id::CommitId id;                     // compute_id(parents, message, ops)
  ParentList parents;                  // none (genesis), one, or two (target, then source)
  std::optional<std::string> message;
  std::vector<entry::Op> ops;          // in the order they were applied
  std::uint64_t seq = 0;               // 0 for genesis, else first parent's seq + 1
  EntryMap entries;                    // the key space after this commit

  // In-memory bookkeeping, never hashed or journaled, filled when the commit is stored:
  std::uint64_t generation = 0;        // 0 for a root, else 1 + the largest parent generation
  std::uint64_t depth = 0;             // number of first-parent steps down to a root
  // A first-parent ancestor further down (skew-binary jumps, so any depth is reached in
  // O(log n) steps), and the smallest sequence among the commits from this one (included)
  // down to the jump target (excluded). `has_jump` is false for roots.
  bool has_jump = false;
  id::CommitId jump;
  std::uint64_t jump_depth = 0;
  std::uint64_t jump_min_seq = 0;

  // The content address (BLAKE3). Preimage: doc/formats.md#commit-id
  static id::CommitId compute_id(std::span<const id::CommitId> parents,
                                 const std::optional<std::string>& message,
                                 std::span<const entry::Op> ops);
};

using CommitPtr = std::shared_ptr<const Commit>;

// One row of a branch's first-parent history, newest first.
struct LogEntry {
  id::CommitId id;
  std::vector<id::CommitId> parents;
  std::uint64_t seq = 0;
  std::optional<std::string> message;
  std::uint64_t op_count = 0;
  std::uint64_t key_count = 0;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

}  // namespace lorimet::core::commit
