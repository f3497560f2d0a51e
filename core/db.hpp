#pragma once
// The database: branches of content-addressed commits, the one write road, and reads.
//
// A Db is a handle to shared state; copies see the same database, which lives as long as any
// handle, transaction or view needs it. Every operation may be called from any thread. The
// engine starts no threads and touches no files: every change is handed to the attached
// journal (if any) before it takes effect, and a refusal leaves everything unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/commit.hpp"
#include "core/entry.hpp"
#include "core/error.hpp"
#include "core/id.hpp"
#include "core/journal.hpp"
#include "core/view.hpp"

namespace lorimet_core::txn {
class Txn;
}

namespace lorimet_core::db {

using error::Result;

struct DbInner;

// One branch, shared by reference count. The head and the writer lock are the engine's own.
class BranchHandle {
 public:
  explicit BranchHandle(const id::CommitId& at) : forked_at(at), head_(at) {}
  BranchHandle(const BranchHandle&) = delete;
  BranchHandle& operator=(const BranchHandle&) = delete;

  const id::CommitId forked_at;  // the commit the branch was created at; never changes

  id::CommitId head() const {
    std::lock_guard lock(head_mu_);
    return head_;
  }

 private:
  friend struct DbInner;
  friend class Db;
  friend class txn::Txn;

  mutable std::mutex head_mu_;  // guards head_ and removed_
  id::CommitId head_;
  bool removed_ = false;        // set by discard; a commit re-checks it under head_mu_
  std::mutex writer_;           // serialises puts, deletes and merges into the branch
};

// What commit_onto stores: the resulting map, the ops, message, parents and sequence.
struct CommitParts {
  commit::EntryMap entries;
  std::vector<entry::Op> ops;
  std::optional<std::string> message;
  commit::ParentList parents;
  std::uint64_t seq = 0;
};

// A branch name is 1 to 255 bytes of UTF-8 without white space (Unicode White_Space) or
// control characters (U+0000-U+001F, U+007F-U+009F); otherwise InvalidBranchName.
Result<void> validate_branch_name(std::string_view name);

class Db {
 public:
  // A database with its genesis commit and one branch `default_branch` at it. The name is not
  // checked here (check user-given names with validate_branch_name first).
  static Db build(std::string default_branch);

  const std::string& default_branch() const noexcept;

  // ---- journal and the write road ----

  // Attaches the journal, replacing and releasing any earlier one.
  void set_journal(std::shared_ptr<journal::Journal> journal);
  // Hands a record to the attached journal (success when none is attached).
  Result<void> record(const journal::Record& record) const;

  // Stores a commit on `branch` if its head is still `expected`: the journal receives the
  // Commit record first. NoSuchBranch, BranchMoved or Journal leave everything unchanged.
  Result<id::CommitId> commit_onto(std::string_view branch, const id::CommitId& expected,
                                   CommitParts parts);

  // One validated put committed as "put {key}" (retried while other writers move the head).
  // Returns the new head.
  Result<id::CommitId> put(std::string_view branch, std::string_view key,
                           const entry::Value& value);
  // One delete committed as "delete {key}"; deleting an absent key makes no commit and
  // returns the head as it is. (Named `del`: `delete` is reserved.)
  Result<id::CommitId> del(std::string_view branch, std::string_view key);

  // ---- lookups ----

  bool has_branch(std::string_view name) const;
  Result<std::shared_ptr<BranchHandle>> branch_handle(std::string_view name) const;
  Result<id::CommitId> head(std::string_view name) const;
  Result<commit::CommitPtr> commit(const id::CommitId& id) const;
  // Every commit held, in ascending id order.
  std::vector<commit::CommitPtr> all_commits() const;
  // A branch name (preferred), else a commit id in hex; NoSuchBranch when it is neither.
  Result<commit::CommitPtr> resolve(std::string_view ref) const;

  // ---- branch creation ----

  // Creates `name` at commit `at` (not looked up: pass a commit the store holds), journaling
  // a Fork record first.
  Result<void> create_branch(std::string_view name, const id::CommitId& at);
  // The same without a journal record (replay).
  Result<void> create_branch_unrecorded(std::string_view name, const id::CommitId& at);
  // A new branch at `source`'s head, with a copy of its access log. Returns the fork point.
  Result<id::CommitId> fork(std::string_view source, std::string_view name);
  // A new branch at `source` as it was at `seq` (no access log). Returns the fork point.
  Result<id::CommitId> fork_at(std::string_view source, std::uint64_t seq, std::string_view name);

  // ---- reads ----

  // The entry under `key` at the branch's head, nullptr when absent.
  Result<entry::EntryPtr> get(std::string_view branch, std::string_view key) const;
  // Keys starting with `prefix`, ascending, at most `limit` of them.
  Result<view::KeyEntries> list(std::string_view branch, std::string_view prefix,
                                std::optional<std::size_t> limit = std::nullopt) const;
  // A view of the branch's head.
  Result<view::ReadView> read(std::string_view branch) const;
  // A view of the branch as it was at `seq`: the first commit down its first-parent chain
  // whose sequence is at most `seq`. O(log n) steps, whatever the history's length.
  Result<view::ReadView> at(std::string_view branch, std::uint64_t seq) const;
  // The branch's first-parent history, newest first.
  Result<std::vector<commit::LogEntry>> log(std::string_view branch,
                                            std::optional<std::size_t> limit = std::nullopt) const;
  // Every branch, by name, taken as one consistent snapshot.
  std::vector<view::BranchInfo> branches() const;

 private:
  friend class txn::Txn;
  explicit Db(std::shared_ptr<DbInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<DbInner> inner_;
};

}  // namespace lorimet_core::db
