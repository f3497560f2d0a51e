#pragma once
// Write transactions: stage validated puts and deletes on a branch's head, then commit them
// as one commit, optimistically against the head the transaction started from.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/commit.hpp"
#include "core/db.hpp"
#include "core/entry.hpp"
#include "core/error.hpp"

namespace lorimet::core::db {
class Batch;
}

namespace lorimet::core::txn {

using error::Result;

// One staged change; staging a key again replaces it.
struct Staged {
  struct Put {
    entry::Value value;
  };
  struct Delete {};
  std::variant<Put, Delete> v;
};

// Applies ops in order to `map` at sequence `seq`: a put keeps the existing entry's
// created_seq (else `seq`) and sets last_access_seq to `seq`; Delete and Evict remove the key.
void apply_ops(commit::EntryMap& map, std::span<const entry::Op> ops, std::uint64_t seq);

class Txn {
 public:
  // Opens on the branch's current head (NoSuchBranch, NoSuchCommit).
  [[nodiscard]] static Result<Txn> open(const db::Db& db, std::string_view branch);

  // Reads through the staged changes; nullptr when absent. A staged put reads as the entry
  // the commit would make.
  entry::EntryPtr get(std::string_view key) const;
  // EmptyKey, KeyTooLong, BadImportance, EmptyEmbedding or DimensionMismatch, checked in that
  // order; nothing is staged on failure and the transaction stays usable. The first embedding
  // staged in a database fixes its dimension, even if this transaction never commits.
  [[nodiscard]] Result<void> put(std::string_view key, entry::Value value);
  // EmptyKey or KeyTooLong. (Named `del`: `delete` is reserved.)
  [[nodiscard]] Result<void> del(std::string_view key);
  // Commits the staged changes in key order (a delete of a key the base lacks is dropped).
  // With nothing to commit returns the base and writes nothing. BranchMoved when another
  // writer moved the head since open, counting every change queued before this commit.
  [[nodiscard]] Result<id::CommitId> commit(std::optional<std::string> message) &&;

  const std::string& branch() const noexcept { return branch_; }
  const id::CommitId& base() const noexcept { return base_; }
  std::uint64_t base_seq() const noexcept { return base_seq_; }

 private:
  friend class db::Db;
  friend class db::Batch;
  Txn(db::Db db, std::string branch, std::shared_ptr<db::BranchHandle> handle,
      commit::CommitPtr base);
  // The commit the staged changes make on the base (nothing when there is nothing to commit);
  // consumes what is staged.
  std::optional<db::CommitParts> into_parts(std::optional<std::string> message);
  [[nodiscard]]
  static Result<Txn> open_on(const db::Db& db, std::string_view branch,
                             std::shared_ptr<db::BranchHandle> handle);
  // What a transaction on `base` staging only a put of `value` (or, given nullptr, only a
  // delete) of `key` would commit, checked the same way, without staging it.
  [[nodiscard]]
  static Result<std::optional<db::CommitParts>> one_change(const db::Db& db,
                                                           const commit::Commit& base,
                                                           std::string_view key,
                                                           const entry::Value* value);
  // put()'s checks of the value, the dimension an embedding fixes included.
  [[nodiscard]] static Result<void> check_value(const db::Db& db, const entry::Value& value);

  db::Db db_;
  std::string branch_;
  std::shared_ptr<db::BranchHandle> handle_;
  commit::EntryMap entries_;  // the base commit's map (a constant-cost copy)
  id::CommitId base_;
  std::uint64_t base_seq_ = 0;
  std::map<std::string, Staged, std::less<>> staged_;
};

}  // namespace lorimet::core::txn
