#pragma once
// The database: branches of content-addressed commits, the one write road, and reads.
//
// A Db is a handle to shared state; copies see the same database, which lives as long as any
// handle, transaction or view needs it. Every operation may be called from any thread. The
// engine starts no threads and touches no files: every change is handed to the attached
// journal (if any) before it takes effect, and a refusal leaves everything unchanged.
//
// Every change (put, delete, transaction commit, fork, merge, discard, eviction) waits in one
// writer queue. One writer at a time leads a batch of the changes at its front: each is judged
// in queue order against the heads the changes before it leave, so results are exactly those
// of one change at a time in the order the journal holds them, and a change that fails fails
// alone. The journal takes the batch's records at once (one write and one sync under
// `always`); only then are the new heads published. Reads see published heads only and never
// wait for the journal. core/batch.hpp, doc/locks.md#the-writer-queue.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/commit.hpp"
#include "core/entry.hpp"
#include "core/error.hpp"
#include "core/evict.hpp"
#include "core/graph.hpp"
#include "core/id.hpp"
#include "core/journal.hpp"
#include "core/merge.hpp"
#include "core/search.hpp"
#include "core/view.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::core::txn {
class Txn;
}

namespace lorimet::core::db {

using error::Result;

struct DbInner;

// One branch, shared by reference count. The head and the locks are the engine's own.
class BranchHandle {
 public:
  BranchHandle(const id::CommitId& at, commit::CommitPtr held, access::Reads reads = {})
      : forked_at(at), head_id_(at), head_(std::move(held)), reads_(std::move(reads)) {}
  BranchHandle(const BranchHandle&) = delete;
  BranchHandle& operator=(const BranchHandle&) = delete;

  const id::CommitId forked_at;  // the commit the branch was created at; never changes

  id::CommitId head() const {
    support::Lock lock(head_mu_);
    return head_id_;
  }
  // True once the branch has been discarded (its name may since name another branch).
  bool discarded() const {
    support::Lock lock(head_mu_);
    return removed_;
  }
  // The name of the branch this one was forked from, while that very branch lives: none for a
  // branch made at a commit or by a first commit, and none once the source is discarded (a
  // branch made again under its name is another branch).
  std::optional<std::string> source() const;
  // Names `from` (a live branch, the handle it has) as the branch this one was forked from.
  void set_source(std::string name, const std::shared_ptr<BranchHandle>& from);

 private:
  friend struct DbInner;
  friend class Db;
  friend class txn::Txn;
  friend class Batch;
  friend class FoldChange;

  // The sequence of the oldest commit the branch's history kept at the last fold (0 before
  // any): a fold is due once the head is far enough past it.
  std::atomic<std::uint64_t> floor_{0};

  // Guards the published head and removed_; held only to read or swap them, never across a
  // journal append, so readers never wait on the disk.
  mutable support::Mutex head_mu_;
  id::CommitId head_id_ GUARDED_BY(head_mu_);
  // nullptr when the store does not hold head_id_.
  commit::CommitPtr head_ GUARDED_BY(head_mu_);
  bool removed_ GUARDED_BY(head_mu_) = false;  // set by discard
  // The source by name and by the handle it had then: the name alone cannot tell the source
  // from a branch made again under its name after a discard.
  std::string source_name_ GUARDED_BY(head_mu_);
  std::weak_ptr<BranchHandle> source_ GUARDED_BY(head_mu_);

  // Reads noted while a budget is set: this branch's own, so no lock is shared between
  // branches on the read path. `reread_` lists the keys read since the eviction order last
  // looked; past kMaxReread the order is rebuilt instead.
  static constexpr std::size_t kMaxReread = 65536;
  mutable support::Mutex access_mu_;
  access::Reads reads_ GUARDED_BY(access_mu_);
  std::vector<std::string> reread_ GUARDED_BY(access_mu_);
  bool reread_overflow_ GUARDED_BY(access_mu_) = false;
  // The eviction order of the head, kept by the writer queue's leader alone.
  evict::Index index_;
};

// What commit_onto stores: the resulting map, the ops, message, parents and sequence.
struct CommitParts {
  commit::EntryMap entries;
  std::vector<entry::Op> ops;
  std::optional<std::string> message;
  commit::ParentList parents;
  std::uint64_t seq = 0;
};

// A record of a discarded branch, kept in a ring of the last 100 discards.
struct Discarded {
  std::string name;
  id::CommitId forked_at;    // the branch's fork point
  std::uint64_t commits = 0;  // head seq - fork point seq (0 when negative); the head's seq
                              // when the fork point is gone; 0 when the head is gone
  friend bool operator==(const Discarded&, const Discarded&) = default;
};

// The difference from map a to map b, in key order. Walks only the subtrees in which the maps
// differ: O(changes * log n).
std::vector<view::Change> diff_roots(const commit::EntryMap& a, const commit::EntryMap& b);

// A branch name is 1 to 255 bytes of UTF-8 without white space (Unicode White_Space) or
// control characters (U+0000-U+001F, U+007F-U+009F); otherwise InvalidBranchName.
[[nodiscard]] Result<void> validate_branch_name(std::string_view name);

// What the changes made on one thread came to, counted from the thread's start. Two readings
// around some work tell whether it changed the database, and whether a change the journal
// refused may still come back when the journal is read (a refused change is otherwise as if it
// had never been asked for).
struct WritesHere {
  std::uint64_t published = 0;  // changes that took effect, wholly or in part
  std::uint64_t uncertain = 0;  // changes the journal refused without keeping them out of it
  friend bool operator==(const WritesHere&, const WritesHere&) = default;
};
// The calling thread's count.
WritesHere writes_here() noexcept;

class Db {
 public:
  // A database with its genesis commit and one branch `default_branch` at it. The name is not
  // checked here (check user-given names with validate_branch_name first).
  static Db build(std::string default_branch);

  const std::string& default_branch() const noexcept;

  // ---- journal and the write road ----

  // Attaches the journal, replacing and releasing any earlier one.
  void set_journal(std::shared_ptr<journal::Journal> journal);
  // Hands a record to the attached journal directly, outside the writer queue (success when
  // none is attached).
  [[nodiscard]] Result<void> record(const journal::Record& record) const;
  // How many changes are in the writer queue now, the batch being written included (for
  // tests and measurements).
  std::size_t queued() const;

  // Stores a commit on `branch` if its head is still `expected` when the queue reaches it: the
  // journal receives the Commit record first. NoSuchBranch, BranchMoved, NoSuchCommit (a
  // parent the store no longer holds) or Journal leave everything unchanged.
  [[nodiscard]]
  Result<id::CommitId> commit_onto(std::string_view branch, const id::CommitId& expected,
                                   CommitParts parts);

  // One validated put committed as "put {key}" on the branch's head as the queue reaches it.
  // Returns the new head; an error of the budget step that follows is returned instead,
  // though the value stays committed (put_with_budget tells the two apart).
  //
  // Under a memory budget the put never evicts the key it wrote: its eviction chooses among
  // the branch's other entries. An entry the budget counts that alone takes more than the
  // whole budget is refused before anything is written (OverBudget).
  [[nodiscard]]
  Result<id::CommitId> put(std::string_view branch, std::string_view key,
                           const entry::Value& value);
  // What put_with_budget did: the commit that wrote the value, and the outcome of the memory
  // budget step after it (the eviction, nothing, or the error that stopped it). The value
  // stays committed whatever the budget step says.
  struct PutOutcome {
    id::CommitId commit;
    Result<std::optional<evict::Eviction>> evicted;
  };
  // `put` with its two steps reported apart: fails only when the value was not committed.
  [[nodiscard]]
  Result<PutOutcome> put_with_budget(std::string_view branch, std::string_view key,
                                     const entry::Value& value);
  // One delete committed as "delete {key}"; deleting an absent key makes no commit and
  // returns the head as it is. (Named `del`: `delete` is reserved.)
  [[nodiscard]] Result<id::CommitId> del(std::string_view branch, std::string_view key);

  // Runs `stage` on a transaction at the branch's head and commits it as `message`. The stage
  // runs on the caller's thread when its change reaches the front of the writer queue, with
  // every change queued before it published, so nothing can move the head under it (it is
  // never starved by other writers; `attempts` is kept for callers and no longer needed).
  // Other writers wait while it runs: it must not write to the database, nor wait for
  // anything a writer may hold. Stage errors are returned as they are; no budget is enforced.
  [[nodiscard]]
  Result<id::CommitId> write(std::string_view branch, const std::string& message, int attempts,
                             const std::function<Result<void>(txn::Txn&)>& stage);

  // ---- lookups ----

  bool has_branch(std::string_view name) const;
  [[nodiscard]] Result<std::shared_ptr<BranchHandle>> branch_handle(std::string_view name) const;
  [[nodiscard]] Result<id::CommitId> head(std::string_view name) const;
  // The commit held under `id`: FoldedHistory when a fold dropped what it holds (the graph still
  // has its place), NoSuchCommit when the store knows no such commit.
  [[nodiscard]] Result<commit::CommitPtr> commit(const id::CommitId& id) const;
  // Every commit held, in ascending id order.
  std::vector<commit::CommitPtr> all_commits() const;
  // How many commits the store holds, every branch's together: the commit map's size.
  std::size_t commit_count() const;
  // For tests, with no change under way: every head held, and every held commit's count
  // recounted from scratch (heads, the last fold's pins, held children) and what awaits each
  // parent not held, against what the store keeps; the first difference, or nothing.
  std::optional<std::string> recount_references() const;
  // A branch name (preferred), else a commit id in hex; NoSuchBranch when it is neither, and
  // as commit() for an id.
  [[nodiscard]] Result<commit::CommitPtr> resolve(std::string_view ref) const;

  // ---- branch creation ----

  // Creates `name` at commit `at`, journaling a Fork record first. A commit the store does not
  // hold makes a branch whose reads report NoSuchCommit.
  [[nodiscard]] Result<void> create_branch(std::string_view name, const id::CommitId& at);
  // The same without a journal record (replay).
  [[nodiscard]]
  Result<void> create_branch_unrecorded(std::string_view name, const id::CommitId& at);
  // A new branch at `source`'s head, with a copy of its access log. Returns the fork point.
  [[nodiscard]] Result<id::CommitId> fork(std::string_view source, std::string_view name);
  // A new branch at `source` as it was at `seq` (no access log). Returns the fork point.
  [[nodiscard]]
  Result<id::CommitId> fork_at(std::string_view source, std::uint64_t seq, std::string_view name);

  // ---- reads ----

  // The entry under `key` at the branch's head, nullptr when absent.
  [[nodiscard]] Result<entry::EntryPtr> get(std::string_view branch, std::string_view key) const;
  // Keys starting with `prefix`, ascending, at most `limit` of them.
  [[nodiscard]]
  Result<view::KeyEntries> list(std::string_view branch, std::string_view prefix,
                                std::optional<std::size_t> limit = std::nullopt) const;
  // The entries `list` would give, handed to `visit` one by one without copying them. Reads
  // are noted as `list` notes them.
  [[nodiscard]]
  Result<void> each(std::string_view branch, std::string_view prefix, std::size_t limit,
                    const std::function<void(const std::string&, const entry::EntryPtr&)>& visit)
      const;
  // A view of the branch's head. Reads through it note nothing: the way to look at entries
  // for the system's own purposes (similar keys, word search candidates, flags, upkeep).
  [[nodiscard]] Result<view::ReadView> read(std::string_view branch) const;
  // Notes `keys` as read at `seq` on the branch, as get, list and search note the entries they
  // return (only while a budget is set): for callers that looked through a view and hand some
  // of what they found to their own caller. Nothing is noted for a branch that is gone.
  void note_reads(std::string_view branch, std::uint64_t seq,
                  std::span<const std::string_view> keys) const;
  // A view of the branch as it was at `seq`: the first commit down its first-parent chain
  // whose sequence is at most `seq`. O(log n) steps, whatever the history's length.
  [[nodiscard]] Result<view::ReadView> at(std::string_view branch, std::uint64_t seq) const;
  // The branch's first-parent history, newest first.
  [[nodiscard]]
  Result<std::vector<commit::LogEntry>> log(std::string_view branch,
                                            std::optional<std::size_t> limit = std::nullopt) const;
  // Every branch, by name, taken as one consistent snapshot.
  std::vector<view::BranchInfo> branches() const;

  // The first-parent history as `log` gives it, and the sequence of its oldest commit when
  // older ones were folded into the snapshot (nothing when the history is whole, or when
  // `limit` stopped the listing first).
  struct History {
    std::vector<commit::LogEntry> rows;
    std::optional<std::uint64_t> folded_from;
    std::uint64_t retention = 0;  // the retention that folded them
  };
  [[nodiscard]]
  Result<History> history(std::string_view branch,
                          std::optional<std::size_t> limit = std::nullopt) const;

  // Every branch, every commit and the ring of discards, read at one instant: every head listed
  // is among the commits. For views of the whole history (branch listings, history drawings).
  struct Graph {
    std::vector<view::BranchInfo> branches;
    std::vector<commit::CommitPtr> commits;
    std::vector<Discarded> discarded;
  };
  Graph graph() const;

  // ---- merge and diff ----

  // Merges branch `source` into branch `target`: up-to-date, fast-forward (one Move record),
  // or one merge commit with parents [target head, source head]. Under MergePolicy::Fail any
  // conflict is MergeConflict and nothing changes. Judged in the writer queue on both heads as
  // the changes queued before it leave them.
  [[nodiscard]]
  Result<merge::MergeOutcome> merge(std::string_view source, std::string_view target,
                                    merge::MergePolicy policy);
  // The common ancestors a merge of commit `source` into commit `target` builds on: their
  // lowest common ancestors, the one of the greatest generation first (then by id: the one a
  // merge names); none when they share no history. Found on the whole history graph, so a
  // fold changes none of them; a base's map may be gone (commit() says so). FoldedHistory,
  // naming `target_branch`, where history an earlier build folded away may hold one. merge::merge_base_of makes the base map of several.
  [[nodiscard]]
  Result<std::vector<id::CommitId>> merge_bases(std::string_view target_branch,
                                                const id::CommitId& source,
                                                const id::CommitId& target) const;
  // The changes from `a` to `b`, each a branch name or a commit id (resolved like resolve).
  [[nodiscard]]
  Result<std::vector<view::Change>> diff(std::string_view a, std::string_view b) const;
  // Moves `branch` from `expected` to `new_head`, journaling a Move record first. NoSuchCommit
  // when the store does not hold `new_head` (a discard may have swept it since the caller read
  // it); its descent from `expected` is not checked.
  [[nodiscard]]
  Result<id::CommitId> fast_forward(std::string_view branch, const id::CommitId& expected,
                                    const id::CommitId& new_head);

  // ---- memory budget ----

  // Sets the per-branch ceiling in accounted bytes and the half-life in commits (<= 0: no
  // decay), and the keys whose entries the budget neither counts nor evicts (none when
  // empty). From then on reads feed the access log and every put is followed by
  // enforce_budget on its branch.
  void set_budget(std::uint64_t memory_budget, double half_life, evict::Exempt exempt = {});
  // When the branch's head is over budget, evicts the lowest-scoring entries in one commit
  // "evict {n} entr(ies) over budget" and returns its id; nothing when within budget, when no
  // budget is set, or when the head kept moving for 1024 attempts.
  [[nodiscard]] Result<std::optional<id::CommitId>> enforce_budget(std::string_view branch);

  // ---- similarity search ----

  // The k entries of the branch's head whose embeddings are closest to `query` by cosine
  // similarity, optionally only under a key prefix. QueryDimensionMismatch when a dimension
  // is fixed and a non-empty query differs from it.
  [[nodiscard]]
  Result<std::vector<search::SearchHit>> search(std::string_view branch,
                                                std::span<const float> query, std::size_t k,
                                                std::optional<std::string_view> prefix =
                                                    std::nullopt);

  // ---- discarding ----

  // Deletes a branch (never the default one), forgets its access log, notes it in the ring of
  // discards, and drops the commits only it reached: the cost follows the discarded branch,
  // not the store's history.
  [[nodiscard]] Result<void> discard(std::string_view name);
  // The ring of the last 100 discards, oldest first.
  std::vector<Discarded> discarded() const;
  // Drops every commit that no branch head reaches and no operation under way holds.
  void collect_unreachable();

  // ---- bounded history ----

  // Folding keeps every commit's place in the history graph (core/graph.hpp) and drops only
  // what commits hold: their operations and the maps they imply. The graph the database folds
  // into: a MemoryGraph unless another is given before anything else uses the database (a
  // store gives the one on its disk, before it replays).
  void set_graph(std::shared_ptr<graph::Graph> graph);

  // What a fold kept: the whole store as it stood at the fold's instant, which a snapshot
  // holds in place of everything the log had before that instant.
  struct Folded {
    struct Branch {
      std::string name;
      id::CommitId forked_at;
      id::CommitId head;
      std::uint64_t floor = 0;  // the oldest sequence its history keeps
      std::optional<std::string> source = std::nullopt;  // BranchHandle::source()
    };
    struct Kept {
      commit::CommitPtr commit;
      graph::Number number = graph::kNone;  // its node in the graph
      bool whole = false;   // its first parent is not held: its entries are kept whole
      bool pinned = false;  // kept for the merges of two live heads, or as a fork point
    };
    // The lowest common ancestors of two heads, as a search found them.
    struct Answer {
      std::vector<id::CommitId> bases;
      bool known = true;  // false: the search refused (history an earlier build folded)
      friend bool operator==(const Answer&, const Answer&) = default;
    };
    std::vector<Branch> branches;  // in name order
    std::vector<Kept> kept;        // every commit held, parents before children
    std::uint64_t dropped = 0;     // commits whose contents this fold dropped from memory
    // Pairs of live heads whose lowest common ancestors the fold searched in the writer queue
    // (heads that moved while it searched outside it, in a way the answers kept do not settle).
    std::uint64_t searched = 0;
    // The answers the fold pinned by, for every two branches of `branches`: those of branches 1
    // and 0, then 2 and 0, 2 and 1, 3 and 0, and so on (none where none is kept). An answer
    // depends on the two heads alone, so a later process given them back (restore_answers)
    // searches only the pairs whose heads moved since in a way the answers cannot settle.
    std::vector<std::optional<Answer>> answers;
  };
  // Keeps what each branch's last `retention` commits (its window) hold, and what every live
  // branch's fork point and the lowest common ancestors of every two live heads hold (the maps
  // merges build on); drops what every other commit holds, after giving every commit held a
  // node in the graph. The searches for those ancestors run first, outside the writer queue,
  // and their answers are kept for later folds; then the fold runs in the writer queue, first
  // in a batch and on this thread, so it sees only published commits and no change is under
  // way, and settles only the heads that moved meanwhile; `at_instant` runs there too (the
  // store notes how far its log reaches). Reads, histories and forks before a window then give
  // FoldedHistory, and so does a merge whose base's map is gone.
  [[nodiscard]]
  // `planned` runs once the fold has worked out what goes, and again once it has caught up
  // with what changed meanwhile, before it joins the queue (tests act there as writers would).
  Result<Folded> fold(std::uint64_t retention, const std::function<void()>& at_instant = {},
                      const std::function<void()>& planned = {});
  // True when some branch's head is more than `retention` + `margin` commits past the oldest
  // commit its history kept at the last fold.
  bool fold_due(std::uint64_t retention, std::uint64_t margin) const;
  // The retention named by FoldedHistory errors.
  void set_retention(std::uint64_t retention);
  // Pairs of heads whose lowest common ancestors folds searched, in all, since the database was
  // made (outside the writer queue and in it).
  std::uint64_t fold_searches() const noexcept;

  // A commit as a snapshot of folded history holds it (replay only, before set_journal): its
  // entries are given when its first parent is not held, else rebuilt from that parent. Held
  // parents come before it; a parent not held is found through its node in the graph, or is
  // unknown (a fold of an earlier build dropped it without keeping its place).
  struct Restored {
    commit::ParentList parents;
    std::uint64_t seq = 0;
    std::optional<std::string> message;
    std::vector<entry::Op> ops;
    std::optional<commit::EntryMap> entries;
    graph::Number number = graph::kNone;  // its node, once a fold of this build numbered it
    bool pinned = false;                  // held for merges and forks though nothing points at it
    // As the store held it; else (a snapshot of an earlier build that kept none) worked out from
    // the parents held and `below`, the commits held that it reached through dropped parents.
    std::optional<std::uint64_t> generation;
    std::vector<id::CommitId> below;
    // (A snapshot of an earlier build only.) Down its first-parent line, where that line was
    // dropped, the first commit the fold kept: reads at a sequence go on there.
    std::optional<id::CommitId> first_kept;
  };
  [[nodiscard]] Result<id::CommitId> restore(Restored restored);
  // Sets a branch as a snapshot holds it (creating it unless it is the default branch).
  [[nodiscard]]
  Result<void> restore_branch(std::string_view name, const id::CommitId& forked_at,
                              const id::CommitId& head, std::uint64_t floor);
  // Names `source` as the branch `name` was forked from, once a snapshot's branches are all
  // restored (a source may come after its fork in name order): NoSuchBranch for either.
  [[nodiscard]] Result<void> restore_source(std::string_view name, std::string_view source);
  // The answers a fold kept (Folded::answers) for `branches`, once each is restored with the
  // head named there and before anything else moves them: the next fold starts from them.
  // False, and nothing kept, when they do not fit (another count, a branch missing, repeated or
  // at another head): that fold then searches every pair.
  bool restore_answers(std::span<const Folded::Branch> branches,
                       std::span<const std::optional<Folded::Answer>> answers);

  // ---- replay ----

  // Applies one journal record as the engine wrote it (no journal record, no budget, no access
  // log, no dimension). Meant for a database nobody else uses yet, before set_journal: it
  // bypasses the writer queue (a Discard goes through it). Commits it leaves unreachable stay
  // until end_replay or collect_unreachable.
  [[nodiscard]] Result<void> apply_record(journal::Record record);
  // Brackets a replay: between them commits that lose their last reference stay, so a later
  // record may still name them, and the outermost end_replay drops those still unreachable.
  void begin_replay();
  void end_replay();

 private:
  friend class txn::Txn;
  explicit Db(std::shared_ptr<DbInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<DbInner> inner_;
};

}  // namespace lorimet::core::db
