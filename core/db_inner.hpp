#pragma once
// Engine-internal: the shared state behind Db handles, and the helpers the engine's own
// translation units share. Not for use outside core/.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/access.hpp"
#include "core/db.hpp"
#include "core/evict.hpp"
#include "core/fold_bases.hpp"
#include "core/graph.hpp"
#include "core/merge_base.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::core::db {

class Change;

// Every change waits in the writer queue (`queue_mu`, `queue`); one writer at a time leads a
// batch of the changes at its front (core/batch.hpp). Only a leader changes heads, branches and the commit map's counts
// (besides replay and collect_unreachable), one batch at a time, and it holds none of the
// locks below while it judges changes or while the journal writes.
//
// Locks, outermost first; an operation takes only locks further down the list than those it
// already holds:
//   0. `fold_mu`: one fold at a time, held by Db::fold from its searches to its end;
//   1. `queue_mu`: held only to join, leave or look at the queue, never across anything else;
//   2. `publish_mu`: written while a batch (or a replayed record) is published, read by
//      all_heads() for heads of one instant; never held across a journal append;
//   3. `branches_mu`: held only briefly, never across a journal append;
//   4. a branch's head lock, held only to read or swap the published head;
//   5. `journal_mu`, read, while the journal appends a batch (nothing else is held then);
//   6. `commits_mu`: write to insert, reference or drop commits, read for lookups.
// `dimension_mu`, `budget_mu`, `discarded_mu` and a branch's access lock are leaves.
//
// Commits are reference-counted by the heads that point at them, the held commits that name
// them as parents, and the last fold's pins. A commit whose count falls to zero is dropped at
// once, and its parents' counts fall in turn: a discard costs what it drops, not the store's
// history. While a batch is published, and while a replay runs, drops are deferred to its end,
// so every commit a batch's changes saw stays until all of them are published (as replay,
// which defers them to its own end, sees them too).
//
// A held commit holds each of its parents that is held, and only those: a fold that drops what
// a parent holds takes the child's reference away (the child then awaits the parent), and a
// parent made again is held by the children awaiting it. Every commit a fold numbered has its
// node in `graph` whether or not it is held; a held commit without a number was made since the
// last fold that dropped anything, and its parents are all held (or, restored from a snapshot
// an earlier build folded, not known).
struct DbInner {
  explicit DbInner(std::string default_name) : default_branch(std::move(default_name)) {
    discarded.reserve(kDiscardRing);
  }

  struct Slot {
    commit::CommitPtr c;     // nullptr while only reserved
    std::uint64_t refs = 0;  // heads, child commits held, and the last fold's pin
    std::uint32_t pending = 0;  // commits of the batch being written that reserved this slot
    graph::Number number = graph::kNone;  // its node in the graph, once a fold numbered it
  };

  support::Mutex queue_mu;
  std::deque<Change*> queue GUARDED_BY(queue_mu);  // the writer queue, in arrival order
  bool leading GUARDED_BY(queue_mu) = false;       // a writer is leading a batch
  bool alone GUARDED_BY(queue_mu) = false;  // ... of its own change, which it did not queue

  // Guards no member: the heads of one instant (see the order above).
  mutable support::SharedMutex publish_mu;

  mutable support::SharedMutex commits_mu;
  std::unordered_map<id::CommitId, Slot, id::CommitIdHash> commits GUARDED_BY(commits_mu);
  // Counts that fell to zero while drops were deferred.
  std::vector<id::CommitId> zeros GUARDED_BY(commits_mu);
  // Held commits with a parent that is not held (its contents were folded away), by that
  // parent: should the parent be made again, they hold it as they hold every parent held.
  std::unordered_map<id::CommitId, std::vector<id::CommitId>, id::CommitIdHash> awaiting
      GUARDED_BY(commits_mu);
  // What the last fold kept for merges and forks (the lowest common ancestors of two live
  // heads, the live branches' fork points): one reference each, until the next fold.
  std::vector<id::CommitId> pins GUARDED_BY(commits_mu);
  // Commits restored from a snapshot of an earlier build whose first parent that build dropped:
  // the first commit it kept down their first-parent line (Restored::first_kept). Once a fold
  // numbers such a commit, its node's jump says the same (doc/formats.md#history-graph).
  std::unordered_map<id::CommitId, id::CommitId, id::CommitIdHash> earlier_lines
      GUARDED_BY(commits_mu);
  // While a fold works out outside the writer queue what it drops: the commits stored or
  // dropped since it looked, in order, so that the queue settles what changed rather than
  // looking at every commit again. Room is reserved up front and doubled when full, up to
  // kChurnMost; past that, or when memory runs out, `churn_full` says the list is not whole
  // (and the fold looks at every commit in the queue instead).
  static constexpr std::size_t kChurnMost = std::size_t{1} << 21;
  // Slots a fold emptied and has not erased yet (it erases them after the queue, a stretch at a
  // time): commit_count() leaves them out.
  std::size_t emptied_slots GUARDED_BY(commits_mu) = 0;
  std::vector<id::CommitId> churn GUARDED_BY(commits_mu);
  bool noting_churn GUARDED_BY(commits_mu) = false;
  bool churn_full GUARDED_BY(commits_mu) = false;
  void note_churn(const id::CommitId& id) noexcept REQUIRES(commits_mu) {
    if (!noting_churn || churn_full) return;
    if (churn.size() == churn.capacity()) {
      churn_full = churn.size() >= kChurnMost;
      if (churn_full) return;
      try {
        churn.reserve(std::max<std::size_t>(16, churn.size() * 2));
      } catch (...) {
        churn_full = true;
        return;
      }
    }
    churn.push_back(id);
  }
  // Every commit's place in the history, for what a fold numbered: set before the database is
  // shared (Db::set_graph), never null.
  std::shared_ptr<graph::Graph> graph = std::make_shared<graph::MemoryGraph>();

  std::atomic<std::uint64_t> retention{0};  // named by FoldedHistory

  // One fold at a time (outermost of the engine's locks: held while the fold searches outside
  // the writer queue and while it waits in it), and the answers folds keep for the next.
  support::Mutex fold_mu;
  FoldBases fold_bases GUARDED_BY(fold_mu);
  std::atomic<std::uint64_t> fold_searches{0};  // pairs folds searched, in all (Db::fold_searches)

  mutable support::SharedMutex branches_mu;
  std::map<std::string, std::shared_ptr<BranchHandle>, std::less<>> branches
      GUARDED_BY(branches_mu);

  const std::string default_branch;

  mutable support::SharedMutex dimension_mu;
  std::optional<std::size_t> dimension GUARDED_BY(dimension_mu);

  mutable support::SharedMutex journal_mu;
  std::shared_ptr<journal::Journal> journal GUARDED_BY(journal_mu);

  mutable support::SharedMutex budget_mu;
  std::optional<evict::BudgetSettings> budget GUARDED_BY(budget_mu);
  std::atomic<bool> has_budget{false};

  // The ring of the last kDiscardRing discards, its room reserved up front so that noting a
  // discard whose record is written cannot fail; `discarded_next` is the oldest once full.
  static constexpr std::size_t kDiscardRing = 100;
  mutable support::Mutex discarded_mu;
  std::vector<Discarded> discarded GUARDED_BY(discarded_mu);
  std::size_t discarded_next GUARDED_BY(discarded_mu) = 0;

  std::atomic<int> deferring{0};  // replays and batch publications under way: drops wait

  // ---- the writer queue ----

  // Queues the change and returns once it is settled: led by this thread when it reaches the
  // front, else by the leader whose batch took it. An exception judging it is thrown here.
  void submit(const Db& db, Change& change);

  // ---- helpers ----

  [[nodiscard]] Result<std::shared_ptr<BranchHandle>> find_branch(std::string_view name) const;
  // nullptr when the commit map does not hold the id.
  commit::CommitPtr find_commit(const id::CommitId& id) const;
  [[nodiscard]] Result<commit::CommitPtr> fetch_commit(const id::CommitId& id) const;
  // The head of a branch and its commit.
  [[nodiscard]] Result<commit::CommitPtr> head_commit(std::string_view name) const;
  // The published head of a handle: NoSuchBranch once it is discarded, NoSuchCommit when the
  // branch points at a commit the store does not hold.
  [[nodiscard]]
  Result<commit::CommitPtr> fetch_head(std::string_view name, const BranchHandle& handle) const;
  [[nodiscard]] Result<void> record(const journal::Record& record) const;
  std::optional<evict::BudgetSettings> budget_settings() const;

  // Every branch with its head at one instant (null for a discarded one), in name order: no
  // batch is published meanwhile, also while `while_held` runs.
  struct Heads {
    std::vector<std::pair<std::string, std::shared_ptr<BranchHandle>>> handles;
    std::vector<commit::CommitPtr> heads;
  };
  Heads all_heads(const std::function<void()>& while_held = {}) const;

  // ---- references ----

  // Takes a reference on a held commit; nullptr (and nothing taken) when it is not held.
  commit::CommitPtr acquire(const id::CommitId& id);
  // A reference on each, or none at all: then the first id the store does not hold. `first`,
  // when given, receives the first id's commit.
  std::optional<id::CommitId> acquire_all(std::span<const id::CommitId> ids,
                                          commit::CommitPtr* first = nullptr);
  // Gives references back, dropping what no longer has any.
  void release(std::span<const id::CommitId> ids) noexcept;
  // With commits_mu held: the slot of a held commit, else nullptr.
  const Slot* slot_of(const id::CommitId& id) const REQUIRES_SHARED(commits_mu) {
    auto it = commits.find(id);
    return it == commits.end() || !it->second.c ? nullptr : &it->second;
  }
  // With commits_mu held: the commit when the store holds it, else nullptr.
  const commit::Commit* held(const id::CommitId& id) const REQUIRES_SHARED(commits_mu) {
    auto it = commits.find(id);
    return it == commits.end() ? nullptr : it->second.c.get();
  }
  // With commits_mu held for writing: a held commit `c` about to go: the parents it holds (those
  // held) go to `todo` to be released, and it stops awaiting the others.
  void forget_locked(const commit::Commit& c, std::vector<id::CommitId>& todo) REQUIRES(commits_mu);
  // With commits_mu held for writing: `c` is held now; the held commits that await it (it is
  // their parent, made again) hold it from now on.
  void arrived_locked(const id::CommitId& id) REQUIRES(commits_mu);
  // With commits_mu held for writing: releases `todo`, cascading; dropped commits are moved
  // into `dropped` for the caller to free after the lock.
  void release_locked(std::vector<id::CommitId>& todo, std::vector<commit::CommitPtr>& dropped)
      REQUIRES(commits_mu);
  // Drops the commits whose count fell to zero while drops were deferred.
  void drop_zeros();

  // With commits_mu held: fills in a commit's bookkeeping that needs its parents (generation,
  // first-parent jumps) from those held, and from `below` besides (the commits a snapshot of an
  // earlier build says it reached through dropped parents). `generation`, when given, is the
  // one the commit had (from a snapshot).
  void link_locked(commit::Commit& c, std::span<const id::CommitId> below = {},
                   std::optional<std::uint64_t> generation = std::nullopt) const
      REQUIRES_SHARED(commits_mu);
  // Builds a commit (its id) from its parts; the bookkeeping that needs the parents is filled
  // in when it is adopted.
  std::shared_ptr<commit::Commit> make_commit(CommitParts parts) const;
  // Stores a commit whose parents the caller has acquired (they become its references to
  // them), with one reference for the head about to point at it. When the store already holds
  // the same commit, that one gets the head reference and the parents' are given back.
  // `parent`, when given, is the commit's first parent (saves looking it up).
  commit::CommitPtr adopt(std::shared_ptr<commit::Commit> c,
                          const commit::CommitPtr& parent = nullptr);
  // With commits_mu held: a slot for a commit about to be journaled, reserved first so that
  // storing the commit once its record is written allocates nothing: a failure then would
  // leave the log and the store apart. fill_slot stores it (with one reference for the head;
  // the caller acquired its parents); abandon_slot gives the slot up when the record was
  // refused.
  void reserve_slot(const id::CommitId& id) REQUIRES(commits_mu);
  commit::CommitPtr fill_slot(std::shared_ptr<commit::Commit> c) noexcept;
  void abandon_slot(const id::CommitId& id) noexcept;
  // Points the handle at `c` (whose reference the caller hands over) and releases the head it
  // replaces.
  void publish(BranchHandle& handle, const id::CommitId& id, commit::CommitPtr c);

  // Replay's branch creation at `at`, without a record; `held` is a reference the caller
  // acquired on it (nullptr when the store does not hold it), handed over.
  [[nodiscard]]
  Result<void> create_unrecorded(std::string_view name, const id::CommitId& at,
                                 commit::CommitPtr held);
  // Notes keys as read at `seq` on the branch, when a budget is set.
  void note_reads(BranchHandle& handle, std::uint64_t seq,
                  std::span<const std::string_view> keys) const;
  // Reading at a sequence.
  [[nodiscard]] Result<commit::CommitPtr> at(std::string_view branch, std::uint64_t seq) const;
  // With commits_mu held: down the first-parent line in the graph from `c` (held, its first
  // parent not), the first commit held again, at `seq` or above it; nullptr when the line
  // reaches `seq` before one (or leaves what the graph knows).
  [[nodiscard]] Result<const commit::Commit*> down_the_graph(const commit::Commit& c, std::uint64_t seq) const
      REQUIRES_SHARED(commits_mu);
  // The lowest common ancestors of `source` and `target` on the whole history graph
  // (core/merge_base.hpp).
  [[nodiscard]] Result<MergeBase> merge_base(const id::CommitId& source, const id::CommitId& target) const;
  // With commits_mu held: for a commit restored from a snapshot of an earlier build (its first
  // parent not held), the first commit that build kept down its line, when it is held.
  const commit::Commit* earlier_first(const commit::Commit& c) const REQUIRES_SHARED(commits_mu);
  // With commits_mu held: down the first-parent line from `c` (held, its first parent not),
  // through the history graph, the first commit the store holds; nullptr when none is (or the
  // line leaves what the graph knows first). The cost is a few steps for each sequence the
  // commits held below `c` have, not the length of the line.
  [[nodiscard]] Result<const commit::Commit*> held_below(const commit::Commit& c) const
      REQUIRES_SHARED(commits_mu);
  // The same, given held_seqs() of the same moment: a walk past several gaps makes it once.
  [[nodiscard]] Result<const commit::Commit*> held_below(const commit::Commit& c,
                                                         std::span<const std::uint64_t> seqs) const
      REQUIRES_SHARED(commits_mu);
  // The sequences of the commits held, highest first (one per commit; repeats are harmless).
  std::vector<std::uint64_t> held_seqs() const REQUIRES_SHARED(commits_mu);
  // Why a commit named by id is not held: FoldedHistory when the graph has its place,
  // NoSuchCommit otherwise.
  error::Error not_held(const id::CommitId& id) const;
  // Whether a commit with a node in the graph is an ancestor of a live head (or a search
  // cannot tell).
  bool in_live_history(const id::CommitId& id) const;
  // The branch's floor, named by every refusal of a read below it and by `log`: the oldest
  // commit held down the first-parent line from `head`, through the history graph across a
  // gap (commits a fold dropped) where what lies below it is still within the branch's window
  // (the last `retention` sequences).
  std::uint64_t kept_from(const commit::Commit& head) const;
};

}  // namespace lorimet::core::db
