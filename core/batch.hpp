#pragma once
// Engine-internal: the writer queue and its batches. Every change to a database waits in one
// queue; one writer at a time leads (the first that finds no leader, or the front one woken
// when a leader finishes). It takes the changes from the queue's front in order, judges
// each against the batch's pending state (the heads as the changes before it in the batch
// leave them), hands all their records to the journal at once (under `always` one write and
// one sync), then publishes what the journal took and hands every writer its own result.
// Readers see published heads only. Lock order and the rules for what joins a batch:
// doc/locks.md#the-writer-queue.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet::core::db {

class Batch;

// One change waiting in the queue: made by its writer, judged by a leader.
class Change {
 public:
  Change() : writer_(std::this_thread::get_id()) {}
  virtual ~Change() = default;
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  enum class Step { Taken, Wait };
  // Judges the change against the batch's pending state and adds what it writes, setting its
  // result as if the batch will be published; or Wait when it cannot be judged in this batch
  // (it then comes first in the next one). Runs on the leader's thread.
  virtual Step evaluate(Batch& b) = 0;
  // The journal did not take part `part` of the change (see Batch::part): nothing of it or of
  // the parts after it is published.
  virtual void refused(int part, const error::Error& e) = 0;
  // True for a change that must be judged on its writer's own thread (a caller's staging
  // function): at the front of the queue, only that thread leads.
  virtual bool own_thread() const noexcept { return false; }

  std::thread::id writer() const noexcept { return writer_; }
  // Once settled: some of the change took effect; the journal refused some of it without
  // keeping it out.
  bool published() const noexcept { return published_; }
  bool uncertain() const noexcept { return uncertain_; }
  // An exception judging the change, thrown again on the writer's thread.
  void rethrow_if_thrown() const {
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  friend struct DbInner;
  friend class Batch;
  std::thread::id writer_;
  std::exception_ptr thrown_;
  // Set by the leader before done_: some of the change took effect; the journal refused some of
  // it without keeping it out (core/db.hpp, writes_here).
  bool published_ = false;
  bool uncertain_ = false;
  bool done_ = false;             // under DbInner::queue_mu
  std::condition_variable wake_;  // done, or at the front when no one leads
};

// The pending state of one batch and what it will write and publish.
class Batch {
 public:
  // `db` is the handle of the writer that leads; it outlives the batch.
  Batch(DbInner& in, const Db& db)
      : in_(in),
        db_(db),
        branches_(&arena_),
        made_(&arena_),
        effects_(&arena_),
        units_(&arena_),
        mark_{0, 0, 0, 0, decltype(Mark::branches)(&arena_), decltype(Mark::made)(&arena_)} {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // A branch as the changes so far leave it.
  struct Branch {
    std::shared_ptr<BranchHandle> handle;  // the published one, or the one a change creates
    id::CommitId head_id;
    commit::CommitPtr head;  // nullptr when the store does not hold head_id
    bool removed = false;
    bool changed = false;  // created, moved or removed by a change of this batch
  };

  DbInner& inner() noexcept { return in_; }
  const Db& db() const noexcept { return db_; }
  // True until a change has been taken: the first change sees published state only.
  bool first() const noexcept { return taken_ == 0; }
  // Whether records of `bytes` more bytes still fit (always for the first change).
  bool fits(std::size_t bytes) const noexcept { return first() || bytes_ + bytes <= kMaxBytes; }
  // The thread that leads this batch.
  bool led_by(std::thread::id t) const noexcept { return t == leader_; }

  // The branch: NoSuchBranch when it does not exist or a change of the batch removed it.
  [[nodiscard]] Result<Branch*> branch(std::string_view name);
  // Whether a branch of that name exists in the pending state.
  bool exists(std::string_view name);
  // True when a change of this batch created, moved or removed the branch.
  bool changed(std::string_view name) const;
  // A commit the pending state holds (made in this batch or published); nullptr otherwise.
  commit::CommitPtr find(const id::CommitId& id) const;
  // A transaction on the branch's pending head, and the commit its staged changes make.
  txn::Txn transaction(std::string_view name, const Branch& b) const;
  static std::optional<CommitParts> parts_of(txn::Txn& t, std::optional<std::string> message);
  // The commit a lone put (a delete when `value` is nullptr) makes on the branch's pending head
  // (nothing when it changes nothing), without a transaction.
  [[nodiscard]]
  Result<std::optional<CommitParts>> one_change(const Branch& b, std::string_view key,
                                                const entry::Value* value) const;
  // A copy of the branch's access log (O(1)).
  static access::Reads reads_of(const Branch& b);

  // The current change's output is part `p` from here on (0 unless a put's eviction follows).
  void part(int p);
  // Stores a commit on the branch (found with branch() first). Returns its id.
  id::CommitId commit(std::string_view name, CommitParts parts);
  // Moves the branch's head (found with branch() first) to a commit the pending state holds.
  void move(std::string_view name, const id::CommitId& to, commit::CommitPtr c);
  // Creates a branch at `at` (a Fork record unless `recorded` is false). A fork names the
  // branch it was made from (`source`, found with branch() first); none for a branch made at a
  // commit.
  void create(std::string_view name, const id::CommitId& at, access::Reads reads, bool recorded,
              const Branch* source = nullptr, std::string_view source_name = {});
  // Discards the branch (found with branch() first), noting it in the ring when published.
  void discard(std::string_view name, Discarded noted);
  // When the branch's pending head is over the budget, evicts in one commit; never `keep`.
  [[nodiscard]]
  Result<std::optional<evict::Eviction>> evict(std::string_view name,
                                               const evict::BudgetSettings& settings,
                                               std::optional<std::string_view> keep);

  // Judges every change it is handed in order until one waits or the batch is full, then
  // writes, publishes and settles. Returns how many changes it took (at least one).
  std::size_t run(std::span<Change* const> changes) noexcept;

  // A batch is full past this many bytes of records, or this many changes. A change that
  // alone is larger makes a batch of its own.
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxChanges = 1024;

 private:
  struct Effect {
    enum class Kind { Commit, Create, Move, Discard } kind;
    std::shared_ptr<BranchHandle> handle;
    std::shared_ptr<commit::Commit> made;  // Commit: the commit to store
    id::CommitId id;                       // Create: the fork point; Move: the new head
    std::map<std::string, std::shared_ptr<BranchHandle>, std::less<>>::node_type node;  // Create
    std::string name;                      // Commit: the branch (its record); others: the name
    Discarded noted;                       // Discard
    bool recorded = true;                  // Create: false for a branch made without a record
    std::string source = {};               // Create: the branch forked from, else empty
  };
  // What one part of one change wrote: its records and effects, ranges in the batch's lists.
  struct Unit {
    Change* change;
    int part;
    std::size_t records_begin, records_end;
    std::size_t effects_begin, effects_end;
  };

  // The branch's entry, its state before this change saved so that it can be undone.
  Branch& edit(std::string_view name);
  void begin(Change* c);
  void rollback();
  void add(Effect e, std::size_t record_bytes);
  void close_unit();
  void finish();
  void publish(Effect& e) noexcept;
  std::vector<journal::Record> records();
  void give_back(std::vector<journal::Record>& recs) noexcept;

  DbInner& in_;
  const Db& db_;
  std::thread::id leader_ = std::this_thread::get_id();
  std::size_t taken_ = 0;
  // The batch's own bookkeeping lives in a buffer of its own, so that a batch of a change or
  // two (a lone writer's every batch) allocates none of it; a larger one takes more memory as
  // it needs it and gives it all back at its end.
  alignas(std::max_align_t) std::byte buffer_[4096];
  std::pmr::monotonic_buffer_resource arena_{buffer_, sizeof buffer_};
  std::pmr::map<std::string, Branch, std::less<>> branches_;
  std::pmr::unordered_map<id::CommitId, std::shared_ptr<commit::Commit>, id::CommitIdHash> made_;
  std::pmr::vector<Effect> effects_;
  std::pmr::vector<Unit> units_;
  std::size_t records_ = 0;  // effects that write a record
  std::size_t bytes_ = 0;    // their encoded size

  // The change being judged, and how to undo it when it waits or does not fit.
  Change* current_ = nullptr;
  int part_ = 0;
  std::size_t unit_records_ = 0, unit_effects_ = 0;
  struct Mark {
    std::size_t effects, units, records, bytes;
    std::pmr::vector<std::pair<std::string, std::optional<Branch>>> branches;  // earlier states
    std::pmr::vector<id::CommitId> made;
  } mark_;
};

// ---- the changes ----

// A put, a delete, or a caller's staging function, on a transaction at the pending head.
class StageChange final : public Change {
 public:
  enum class Kind { Put, Del, Write };
  StageChange(Kind kind, std::string_view branch, std::string message)
      : kind_(kind), branch_(branch), message_(std::move(message)) {}
  std::string_view key;
  const entry::Value* value = nullptr;                           // Put
  const std::function<Result<void>(txn::Txn&)>* stage = nullptr;  // Write
  bool evict_after = false;                                       // Put: then the budget

  Result<id::CommitId> result;
  Result<std::optional<evict::Eviction>> evicted = std::optional<evict::Eviction>();

  Step evaluate(Batch& b) override;
  void refused(int part, const error::Error& e) override;
  bool own_thread() const noexcept override;

 private:
  Kind kind_;
  std::string_view branch_;
  std::optional<std::string> message_;
};

// A commit made by the caller, stored if the branch's head is still `expected`.
class CommitChange final : public Change {
 public:
  CommitChange(std::string_view branch, std::shared_ptr<BranchHandle> handle,
               const id::CommitId& expected, CommitParts parts)
      : branch_(branch), handle_(std::move(handle)), expected_(expected), parts_(std::move(parts)) {}
  Result<id::CommitId> result;
  Step evaluate(Batch& b) override;
  void refused(int, const error::Error& e) override { result = std::unexpected(e); }

 private:
  std::string_view branch_;
  std::shared_ptr<BranchHandle> handle_;  // when set, the branch must still be this one
  id::CommitId expected_;
  CommitParts parts_;
};

// A head moved to another commit without a new one (a fast-forward).
class ForwardChange final : public Change {
 public:
  ForwardChange(std::string_view branch, const id::CommitId& expected, const id::CommitId& to)
      : branch_(branch), expected_(expected), to_(to) {}
  Result<id::CommitId> result;
  Step evaluate(Batch& b) override;
  void refused(int, const error::Error& e) override { result = std::unexpected(e); }

 private:
  std::string_view branch_;
  id::CommitId expected_, to_;
};

// A merge of one branch into another.
class MergeChange final : public Change {
 public:
  MergeChange(std::string_view source, std::string_view target, merge::MergePolicy policy)
      : source_(source), target_(target), policy_(policy) {}
  Result<merge::MergeOutcome> result;
  Step evaluate(Batch& b) override;
  void refused(int, const error::Error& e) override { result = std::unexpected(e); }

 private:
  std::string_view source_, target_;
  merge::MergePolicy policy_;
};

// A new branch: at a commit, at another branch's head, or at another branch's past sequence.
class CreateChange final : public Change {
 public:
  enum class Kind { At, Fork, ForkAt };
  CreateChange(Kind kind, std::string_view name) : kind_(kind), name_(name) {}
  std::string_view source;  // Fork, ForkAt
  std::uint64_t seq = 0;    // ForkAt
  id::CommitId at;          // At
  bool recorded = true;     // At: false writes no record (replay)
  Result<id::CommitId> result;
  Step evaluate(Batch& b) override;
  void refused(int, const error::Error& e) override { result = std::unexpected(e); }

 private:
  Kind kind_;
  std::string_view name_;
};

class DiscardChange final : public Change {
 public:
  explicit DiscardChange(std::string_view name) : name_(name) {}
  Result<void> result;
  Step evaluate(Batch& b) override;
  void refused(int, const error::Error& e) override { result = std::unexpected(e); }

 private:
  std::string_view name_;
};

// The memory budget applied to a branch on its own.
class EvictChange final : public Change {
 public:
  explicit EvictChange(std::string_view branch) : branch_(branch) {}
  Result<std::optional<id::CommitId>> result = std::optional<id::CommitId>();
  Step evaluate(Batch& b) override;
  void refused(int, const error::Error& e) override { result = std::unexpected(e); }

 private:
  std::string_view branch_;
};

// A fold of history older than each branch's window (Db::fold): judged first in its batch, on
// the folding thread, with nothing under way; it writes nothing.
// What a fold worked out before it joined the queue (core/db_fold.cpp).
struct FoldPlan;

class FoldChange final : public Change {
 public:
  // `bases`: the answers the fold's searches outside the queue prepared (DbInner::fold_bases,
  // whose lock the fold's thread holds); `plan`: the windows and what goes, as of before.
  FoldChange(std::uint64_t retention, const std::function<void()>& at_instant, FoldBases& bases,
             FoldPlan& plan)
      : retention_(retention), at_instant_(at_instant), bases_(bases), plan_(plan) {}
  Result<Db::Folded> result;
  // What the fold dropped: freed with the change, once the writers go on.
  std::vector<commit::CommitPtr> dropped;
  // The slots it emptied, to erase once the writers go on.
  std::vector<id::CommitId> emptied;
  Step evaluate(Batch& b) override;
  void refused(int, const error::Error&) override {}
  bool own_thread() const noexcept override { return true; }

 private:
  std::uint64_t retention_;
  const std::function<void()>& at_instant_;
  FoldBases& bases_;
  FoldPlan& plan_;
};

}  // namespace lorimet::core::db
