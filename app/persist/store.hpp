#pragma once
// An open data directory: its exclusive lock, the published endpoint, the open write-ahead
// log and the options it was opened with. Store::open turns a directory into a ready
// database: lock, endpoint (no port yet), replay of the snapshot and then the log, a cut of
// any torn or damaged log tail (the cut bytes are copied aside first, and the whole records
// among them counted; damage in the part a snapshot already holds costs nothing), the log
// opened for appending, and only then the store attached as the database's journal, so nothing
// replayed is written again. A snapshot of folded history opens only with a whole log of its
// own beside it.
//
// Durability of appends. The engine's writer queue hands the store one batch of records at a
// time (append_all): their frames go into the log with one write, and under `always` the call
// returns only once they are on the disk, with one sync for the whole batch. The engine
// publishes none of a batch's changes before that. If the write or the sync fails, every
// frame not known to be on the disk is cut off again and the whole batch is refused. Under
// `interval` the log is synced by a flusher thread once a second (and when the store closes);
// under `never` only when the store closes or its owner calls flush. Before a batch is taken,
// once its frames are written (and under `always` synced), the store checks that the log still
// has a name: a log removed meanwhile, alone or with its directory (`rm -rf` under a running
// daemon), is read by no one again, so the batch is refused and the store disowns itself
// (log_removed()). A log that a failed write left broken (its frames could not be cut off again,
// or a new log's name could not be synced) refuses every append until the directory is opened
// again (log_broken()); its owner is to let the store go so that the next open makes it whole.
// Locks: doc/locks.md#the-store.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/persist/graph.hpp"
#include "app/persist/lock.hpp"
#include "app/persist/snapshot.hpp"
#include "app/persist/wal.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/journal.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::persist {

struct Options {
  wal::FsyncPolicy fsync = wal::FsyncPolicy::Always;
  // How many commits of each branch's history fold() keeps; 0 keeps every commit.
  std::uint64_t retention = 0;
  // Options { fsync: Always, retention: 0 }
  std::string debug() const;
};

class [[nodiscard]] OpenError {
 public:
  enum class Kind { Lock, Wal, Snapshot, Replay, Graph };
  using Variant = std::variant<lock::LockError, wal::WalError, snapshot::SnapshotError,
                               lorimet::core::error::Error, graph::GraphError>;

  OpenError(lock::LockError e) : v_(std::move(e)) {}
  OpenError(wal::WalError e) : v_(std::move(e)) {}
  OpenError(snapshot::SnapshotError e) : v_(std::move(e)) {}
  OpenError(lorimet::core::error::Error e) : v_(std::move(e)) {}
  OpenError(graph::GraphError e) : v_(std::move(e)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  std::string message() const;

 private:
  Variant v_;
};

class Store;

// A successful open.
struct Opened {
  lorimet::core::db::Db db;             // default branch "main"
  std::shared_ptr<Store> store;
  std::optional<std::string> torn;     // why the log's tail was cut, when it was
  std::uint64_t snapshot_records = 0;  // records replayed from the snapshot
  std::uint64_t log_records = 0;       // records replayed from the log
  std::uint64_t torn_bytes = 0;        // bytes cut off the log's tail
  std::optional<std::filesystem::path> torn_copy;  // where the cut bytes were saved
  // What lock::make_private found and did, when the directory was open to other users.
  std::optional<std::string> privacy;
  // The retention the history on disk was folded with, when a fold wrote the snapshot: its
  // refusals name it until this store folds with its own.
  std::optional<std::uint64_t> folded_retention;
  std::uint64_t torn_at = 0;  // where the log was cut
  // Whole records found after the one that failed, cut off with it: the log was damaged there
  // (a torn tail has none).
  std::uint64_t torn_records = 0;
  // Why a record in the part of the log the snapshot already holds was not accepted, when one
  // was not: it cost nothing, nothing was cut, and the records after that part were replayed.
  std::optional<std::string> held_damage;
  // Why the answers the snapshot kept for the next fold were set aside (that fold then searches
  // every pair of branches again), when they were.
  std::optional<std::string> answers_set_aside;

  // What the cut of the log's tail set aside, when there was one.
  std::optional<wal::SetAside> set_aside() const {
    if (!torn_copy) return std::nullopt;
    return wal::SetAside{*torn_copy, torn_at, torn_bytes, torn_records};
  }
};

class Store final : public lorimet::core::journal::Journal {
 public:
  // How often the flusher thread syncs the log under `interval`.
  static constexpr std::chrono::milliseconds kFlushEvery{1000};

  [[nodiscard]]
  static std::expected<Opened, OpenError> open(const std::filesystem::path& dir, Options options);

  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The journal operation: writes the record's frame (and under `always` waits until it is
  // on the disk). Failure: the log error's message; the change must then not take effect.
  [[nodiscard]]
  std::expected<void, std::string> append(const lorimet::core::journal::Record& record) override;
  // A batch of records: their frames in one write and, under `always`, one sync. All of them
  // are taken or none: a failed write or sync leaves none of their frames to be replayed.
  lorimet::core::journal::Appended append_all(
      std::span<const lorimet::core::journal::Record> records) override;
  std::string describe() const override;

  // Makes everything appended so far durable (the daemon calls this before it stops). After
  // a sync of the log has failed once, this fails for the rest of the store's life.
  [[nodiscard]] std::expected<void, wal::WalError> flush();

  // What one fold did.
  struct FoldReport {
    std::uint64_t dropped = 0;         // commits dropped from memory
    std::uint64_t kept = 0;            // commits the snapshot holds
    std::uint64_t snapshot_bytes = 0;  // 0 when no snapshot was written
    std::chrono::microseconds took{0};
  };
  // Folds the history of `db` (the database this store is the journal of) that lies before
  // each branch's last `retention` commits: the database drops what it holds from memory at
  // one instant between two batches (Db::fold), the history graph's new nodes are written and
  // synced, a snapshot of everything it kept then is written under a temporary name, synced and
  // renamed over `lorimet.snapshot`, and the log is started anew from the frames after that
  // instant (Wal::restart_from, under the store's mutex). A failure
  // leaves the store working: what is on disk still opens to the same store. Nothing happens
  // with a retention of 0, nor while no branch is past its window (Db::fold_due) and the disk
  // holds what the last fold dropped: no search of the bases either. A fold that drops nothing
  // writes the snapshot only when it searched (its answers are kept there for the next
  // process). Folds run one at a time.
  [[nodiscard]] std::expected<FoldReport, std::string> fold(lorimet::core::db::Db& db);

  // Runs `f(wal::Wal&)` under the store's mutex.
  template <class F>
  auto with_wal(F&& f) {
    support::Lock lk(mu_);
    return f(*wal_);
  }

  // Publishes the endpoint again through the directory lock (the daemon adds its port and
  // tokens once it listens).
  [[nodiscard]] std::expected<void, lock::LockError> publish(const lock::Endpoint& endpoint) const;

  // Whether the directory is still this store's: `lorimet.lock` there is still the file its
  // lock holds. It is not once the directory was removed (and perhaps made anew, for another
  // process to own) or its lock file replaced; a fold then writes nothing into it.
  bool still_held() const { return lock_->still_held(); }
  // For an owner that found the directory is no longer the store's: from now on every append
  // and every fold is refused with disowned_text(), so nothing more is acknowledged into files
  // that are gone.
  void disown();
  // True once the store found its log without a name: it refused the batch it was about to
  // take and disowned itself (a disowned store notes it too when it looks). Nothing the store
  // ever wrote is then where the directory's next owner reads, so every answer still owed may
  // say that its request never ran. Read without a lock.
  bool log_removed() const { return log_removed_.load(); }
  // "the data directory {} was removed or replaced under this process; nothing more is
  // written to it"
  std::string disowned_text() const;
  // True once a failed write left the log broken: every append and fold is refused until the
  // directory is opened again, which cuts off what could not be cut here. Read without a lock.
  bool log_broken() const { return log_broken_.load(); }
  // Once log_broken(): the failure that left it so (the log error's message).
  std::string broken_text() const;
  // Disowned, log_removed() or log_broken(): the store takes no more writes. Read without a lock.
  bool refusing() const { return refusing_.load(); }

  const std::filesystem::path& dir() const { return dir_; }
  const Options& options() const { return options_; }
  // The log's path, which never changes while the store lives: read without the lock (the
  // analysis is off for it).
  const std::filesystem::path& log_path() const NO_THREAD_SAFETY_ANALYSIS { return wal_->path(); }

 private:
  Store(std::filesystem::path dir, lock::DirLock lock, wal::Wal wal, Options options,
        std::shared_ptr<graph::GraphFile> graph);

  // With `lk` held: returns once every frame up to `ticket` is on the disk, starting a sync
  // or joining the one in progress; or the failure that took the frame out again.
  [[nodiscard]]
  std::expected<void, wal::WalError> wait_durable(support::Lock& lk, std::uint64_t ticket)
      REQUIRES(mu_);
  // When the log has no name left: notes it (log_removed()) and disowns the store. Returns
  // log_removed().
  bool lost_log() REQUIRES(mu_);
  // After a call on the log failed with `why`: when that left the log broken, notes it
  // (log_broken()) with `why` as the reason.
  void note_broken(const wal::WalError& why) REQUIRES(mu_);
  void flusher();

  struct Failed {
    std::uint64_t first, last;  // tickets of the frames that were cut off
    wal::WalError error;
  };

  std::filesystem::path dir_;
  std::optional<lock::DirLock> lock_;
  mutable support::Mutex mu_;
  std::condition_variable synced_cv_;
  std::optional<wal::Wal> wal_ GUARDED_BY(mu_);
  Options options_;
  // The history graph the database folds into; a fold writes what it gave out before the
  // snapshot that names it.
  std::shared_ptr<graph::GraphFile> graph_;

  // Tickets: one per write (a batch's frames), never reused.
  std::uint64_t written_ GUARDED_BY(mu_) = 0;
  std::uint64_t durable_ GUARDED_BY(mu_) = 0;  // every ticket up to this one is on the disk
  bool syncing_ GUARDED_BY(mu_) = false;       // a sync runs outside the mutex
  std::vector<Failed> failed_ GUARDED_BY(mu_);
  // Under `interval` and `never`: the first failed sync. The frames it covered stay in the
  // file but may be missing from the disk, and a later sync of the same file succeeds
  // without writing them again, so every later flush reports this.
  std::optional<wal::WalError> sync_failed_ GUARDED_BY(mu_);
  bool disowned_ GUARDED_BY(mu_) = false;  // see disown()
  std::string broken_text_ GUARDED_BY(mu_);
  // Set under mu_, read without it.
  std::atomic<bool> log_removed_{false};
  std::atomic<bool> log_broken_{false};
  std::atomic<bool> refusing_{false};

  bool stop_ GUARDED_BY(mu_) = false;
  std::condition_variable stop_cv_;
  std::thread flusher_;

  support::Mutex fold_mu_ ACQUIRED_BEFORE(mu_);  // one fold at a time
  // A fold dropped history (or searched answers the disk lacks), and the snapshot and the new
  // log that leave it out are not both in place yet.
  bool snapshot_behind_ GUARDED_BY(fold_mu_) = false;
};

}  // namespace lorimet::persist
