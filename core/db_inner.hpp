#pragma once
// Engine-internal: the shared state behind Db handles, and the helpers the engine's own
// translation units share. Not for use outside core/.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/access.hpp"
#include "core/db.hpp"
#include "core/evict.hpp"
#include "core/rwlock.hpp"

namespace lorimet_core::db {

// Locks, outermost first; an operation takes only locks further down the list than those it
// already holds:
//   1. a branch's writer lock (puts, deletes and merges into it, for their whole run);
//   2. `topology`, the database-wide topology lock (see below);
//   3. `branches_mu`: read only to look a handle up, write around creation and discard;
//   4. a branch's head lock (several at once only in ascending name order, by branches());
//   5. `journal_mu`, read, while the journal appends;
//   6. `commits_mu`: write to insert or sweep, read for lookups.
// No head lock is taken while `commits_mu` is held. `dimension_mu`, `budget_mu`,
// `replay_mu`, the access log's mutexes and `discarded_mu` are leaves: held briefly,
// nothing else is taken under them (except the access log's own two levels).
//
// The topology lock makes discard safe against everything that adds commits or points
// branches at them. Commits, fast-forwards, branch creation (with fork and fork_at reading
// their source inside it), merges and replay hold it shared; discard holds it exclusive for
// its whole run, sweep included. So no commit can be added or become a head while the sweep
// decides what is unreachable, and no fork or merge can pick up a commit the sweep then
// removes. A commit also re-checks under its head lock that its branch was not discarded
// (`removed_`), so nothing lands on a branch that is gone. The lock prefers writers, so a
// discard is not starved by a steady stream of commits; no thread takes it shared twice.
struct DbInner {
  explicit DbInner(std::string default_name) : default_branch(std::move(default_name)) {}

  mutable detail::WriterPreferringLock topology;

  mutable std::shared_mutex commits_mu;
  std::map<id::CommitId, commit::CommitPtr> commits;

  mutable std::shared_mutex branches_mu;
  std::map<std::string, std::shared_ptr<BranchHandle>, std::less<>> branches;

  const std::string default_branch;

  mutable std::shared_mutex dimension_mu;
  std::optional<std::size_t> dimension;

  mutable std::shared_mutex journal_mu;
  std::shared_ptr<journal::Journal> journal;

  mutable std::shared_mutex budget_mu;
  std::optional<evict::BudgetSettings> budget;

  access::AccessLog access;

  mutable std::mutex discarded_mu;
  std::deque<Discarded> discarded;

  std::mutex replay_mu;
  int replay_depth = 0;        // begin_replay calls not yet ended
  bool sweep_pending = false;  // a discard ran while replaying

  // ---- helpers ----

  Result<std::shared_ptr<BranchHandle>> find_branch(std::string_view name) const;
  // nullptr when the commit map does not hold the id.
  commit::CommitPtr find_commit(const id::CommitId& id) const;
  Result<commit::CommitPtr> fetch_commit(const id::CommitId& id) const;
  // The head of a branch and its commit.
  Result<commit::CommitPtr> head_commit(std::string_view name) const;
  // The commit a handle's head names. When it is gone because the branch was discarded
  // meanwhile, NoSuchBranch rather than NoSuchCommit.
  Result<commit::CommitPtr> fetch_head(std::string_view name, const BranchHandle& handle) const;
  Result<void> record(const journal::Record& record) const;
  std::optional<evict::BudgetSettings> budget_settings() const;

  // Builds a commit (id and in-memory bookkeeping) from its parts. Takes commits_mu (read).
  commit::CommitPtr make_commit(CommitParts parts) const;
  // Inserts unless the id is held already; returns the held commit.
  commit::CommitPtr insert_commit(commit::CommitPtr c);

  // The write road's tail; the caller holds `topology` shared.
  Result<id::CommitId> commit_onto_locked(std::string_view name,
                                          const std::shared_ptr<BranchHandle>& handle,
                                          const id::CommitId& expected, CommitParts parts);
  // Branch creation; the caller holds `topology` shared.
  Result<void> create_branch_locked(std::string_view name, const id::CommitId& at,
                                    bool recorded);
  // Reading at a sequence; no lock held by the caller.
  Result<commit::CommitPtr> at(std::string_view branch, std::uint64_t seq) const;
  // Moving a head without a commit; the caller holds `topology` shared.
  Result<id::CommitId> fast_forward_locked(std::string_view name,
                                           const std::shared_ptr<BranchHandle>& handle,
                                           const id::CommitId& expected,
                                           const id::CommitId& new_head);
  // Drops every commit no branch head reaches; the caller holds `topology` exclusively.
  void sweep_locked();
  // The first commit, breadth-first from `target`, that `source` reaches; nothing when none.
  std::optional<id::CommitId> merge_base(const id::CommitId& source,
                                         const id::CommitId& target) const;
};

}  // namespace lorimet_core::db
