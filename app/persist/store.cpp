#include "app/persist/store.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "support/file_ops.hpp"
#include "support/fs.hpp"

namespace lorimet::persist {

namespace fs = std::filesystem;
using lorimet::core::journal::Record;

std::string Options::debug() const {
  return fmt::format("Options {{ fsync: {}, retention: {} }}", fsync.debug_name(), retention);
}

std::string OpenError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, lorimet::core::error::Error>)
          return "the recorded history could not be replayed: " + e.to_string();
        else
          return e.message();
      },
      v_);
}

namespace {

// The refusal of a log without a whole header (`length` bytes of it, or none at all) beside a
// snapshot of folded history.
wal::WalError log_lost(const fs::path& log, std::uint64_t length, const snapshot::Cover& cover) {
  struct stat st {};
  const bool missing = ::stat(log.c_str(), &st) != 0 && errno == ENOENT;
  const std::string what = missing       ? std::string("the log is missing")
                           : length == 0 ? std::string("the log is empty")
                                         : fmt::format("the log ends {} byte(s) into its {}-byte header",
                                                       length, wal::kHeaderLen);
  return wal::WalError::io_text(
      "cannot replay " + log.string(),
      fmt::format("{}, and the snapshot continues generation {}; a fold always leaves a whole log, "
                  "so the changes made since the last fold are gone with it",
                  what, cover.generation),
      missing ? ENOENT : EINVAL);
}

}  // namespace

std::expected<Opened, OpenError> Store::open(const fs::path& dir, Options options) {
  auto lock = lock::DirLock::acquire(dir);
  if (!lock) return std::unexpected(OpenError(lock.error()));
  // From here on, returning drops the lock, which removes the endpoint and frees the
  // directory again. Publishing syncs the directory: a log's name an earlier owner could not
  // sync (its log broke there) is on the disk before anything is appended to it.
  if (auto p = lock->publish(lock::Endpoint::for_this_process()); !p)
    return std::unexpected(OpenError(p.error()));

  Opened out{lorimet::core::db::Db::build("main"), nullptr, std::nullopt, 0, 0, 0, std::nullopt,
             std::nullopt, std::nullopt, 0, 0, std::nullopt, std::nullopt};
  // Keys, branch names and resume texts are nobody else's business.
  out.privacy = lock::make_private(dir);

  // Discards met during replay sweep unreachable commits once, at the end.
  struct ReplayBracket {
    lorimet::core::db::Db& db;
    explicit ReplayBracket(lorimet::core::db::Db& d) : db(d) { db.begin_replay(); }
    ~ReplayBracket() { db.end_replay(); }
  };
  const fs::path log_path = dir / "lorimet.wal";
  // What a fold that stopped half way left behind (a new snapshot or log not yet in place); a
  // directory or anything else under those names is set aside, for the fold needs them. What
  // cannot be cleared now stops the fold that needs the name, which then says why.
  for (const char* leftover : {"lorimet.snapshot.tmp", "lorimet.wal.tmp"})
    (void)support::fs::clear_leftover(AT_FDCWD, (dir / leftover).native());
  std::optional<wal::Tail> replay;
  std::optional<snapshot::Cover> cover;  // a snapshot of folded history reaches this far
  std::shared_ptr<graph::GraphFile> history;
  out.db.set_retention(options.retention);
  {
    ReplayBracket bracket(out.db);
    auto snap = snapshot::read(dir);
    if (!snap) return std::unexpected(OpenError(snap.error()));
    // The graph as the snapshot left it (nodes a fold gave out after it are read over, and
    // written over by the next fold: nothing on the disk changes before the open goes ahead).
    auto g = *snap ? graph::GraphFile::open(dir, (*snap)->graph_ends, (*snap)->graph_sums)
                   : graph::GraphFile::open(dir, {});
    if (!g) return std::unexpected(OpenError(g.error()));
    history = std::move(*g);
    out.db.set_graph(history);
    if (*snap && (*snap)->version == snapshot::kVersion) {
      for (auto& r : (*snap)->records) {
        if (auto a = out.db.apply_record(std::move(r)); !a)
          return std::unexpected(OpenError(a.error()));
        ++out.snapshot_records;
      }
    } else if (*snap) {
      // A graph without checksums is checked against what the snapshot holds before a fold
      // seals it.
      std::vector<graph::GraphFile::Placed> held;
      for (auto& c : (*snap)->commits) {
        std::optional<graph::GraphFile::Placed> placed;
        if (!(*snap)->graph_sums && c.number != lorimet::core::graph::kNone)
          placed = graph::GraphFile::Placed{c.number, {}, c.parents};
        auto a = out.db.restore(std::move(c));
        if (!a) return std::unexpected(OpenError(a.error()));
        if (placed) {
          placed->id = *a;
          held.push_back(std::move(*placed));
        }
        ++out.snapshot_records;
      }
      history->check_before_sealing(std::move(held));
      for (const auto& b : (*snap)->folded_branches) {
        if (auto a = out.db.restore_branch(b.name, b.forked_at, b.head, b.floor); !a)
          return std::unexpected(OpenError(a.error()));
      }
      // A source the snapshot does not hold as a branch is left unknown: a lesson from the
      // fork then goes where the history suggests.
      for (const auto& b : (*snap)->folded_branches)
        if (b.source) (void)out.db.restore_source(b.name, *b.source);
      // The answers of the fold's searches, for the heads it left: the first fold of this
      // process searches only the pairs whose heads the log moves otherwise.
      if ((*snap)->answers && !out.db.restore_answers((*snap)->folded_branches, *(*snap)->answers))
        out.answers_set_aside = "they do not fit the branches it holds";
      if ((*snap)->answers_unusable) out.answers_set_aside = (*snap)->answers_unusable;
      cover = (*snap)->cover;
      out.folded_retention = (*snap)->retention;
      out.db.set_retention((*snap)->retention);
    }
    // The log either continues the snapshot's generation (its frames before the snapshot's
    // offset are in the snapshot) or is the generation after it (a fold started it anew).
    std::uint64_t held_before = 0;
    auto check = [&](std::uint32_t generation) -> std::expected<std::uint64_t, wal::WalError> {
      const std::uint32_t covered = cover ? cover->generation : 0;
      if (cover && generation == covered) {
        held_before = cover->offset;
        return held_before;
      }
      if (generation == (cover ? covered + 1 : 0)) return 0;
      return std::unexpected(wal::WalError::io_text(
          "cannot replay " + log_path.string(),
          cover ? fmt::format("the log is generation {}, and the snapshot continues generation {}",
                              generation, covered)
                : fmt::format("the log is generation {}, which continues a snapshot of folded "
                              "history, and there is no such snapshot",
                              generation),
          EINVAL));
    };
    // A log of the snapshot's own generation is the one its fold stopped beside: the heads its
    // records before the cover offset leave are commits the snapshot knows (the heads at the
    // fold's instant, or, when the log's last frames never reached the disk, commits below
    // them). A log whose bit flipped from the next generation's has only commits made after
    // the fold there, and its frames would be passed over as held: it is refused instead.
    // Nothing can be said when no record there names a branch, or frames there were lost.
    std::map<std::string, lorimet::core::id::CommitId, std::less<>> held_heads;
    std::uint64_t next_frame = wal::kHeaderLen;  // where a frame starts when none was passed over
    bool held_whole = true;
    bool vouched = false;
    auto note_held = [&](std::string_view payload) {
      auto rec = lorimet::core::journal::decode(payload);
      if (!rec) {
        held_whole = false;
        return;
      }
      using lorimet::core::journal::Record;
      if (const auto* c = rec->get_if<Record::Commit>())
        held_heads[c->branch] = lorimet::core::commit::Commit::compute_id(c->parents, c->message, c->ops);
      else if (const auto* f = rec->get_if<Record::Fork>())
        held_heads.try_emplace(f->name, f->commit);
      else if (const auto* m = rec->get_if<Record::Move>())
        held_heads[m->name] = m->commit;
      else if (const auto* d = rec->get_if<Record::Discard>())
        held_heads.erase(d->name);
    };
    auto vouch = [&]() -> std::expected<void, wal::WalError> {
      vouched = true;
      if (!held_whole || held_heads.empty()) return {};
      for (const auto& [branch, id] : held_heads) {
        auto c = out.db.commit(id);
        if (c || !c.error().holds<lorimet::core::error::Error::NoSuchCommit>()) return {};
      }
      return std::unexpected(wal::WalError::io_text(
          "cannot replay " + log_path.string(),
          fmt::format("the log does not belong to this store's snapshot: it is generation {}, "
                      "which the snapshot continues from offset {}, and no branch its records "
                      "there leave is on a commit the snapshot knows",
                      cover->generation, cover->offset),
          EINVAL));
    };
    // Each record is applied as it is read: at no point is the whole log held decoded.
    std::optional<lorimet::core::error::Error> failed;
    std::uint64_t failed_at = 0;
    auto log = wal::read_frames(
        log_path,
        [&](std::uint64_t offset, std::string_view payload) -> std::expected<void, wal::WalError> {
          if (offset != next_frame) held_whole = false;
          next_frame = offset + wal::kFrameHeaderLen + payload.size();
          if (offset < held_before) {
            note_held(payload);
            return {};
          }
          if (held_before > 0 && !vouched) {
            if (auto v = vouch(); !v) return v;
          }
          auto rec = lorimet::core::journal::decode(payload);
          if (!rec) return std::unexpected(wal::decode_failure(log_path, offset, rec.error()));
          if (auto a = out.db.apply_record(std::move(*rec)); !a) {
            failed = std::move(a).error();
            failed_at = offset;
            return std::unexpected(wal::WalError::bad_record(offset, "not applied"));
          }
          ++out.log_records;
          return {};
        },
        check);
    if (failed) {
      // After a snapshot of folded history every record of its log builds on what the
      // snapshot holds: one naming a commit or branch it does not hold is another store's.
      using lorimet::core::error::Error;
      if (cover && (failed->holds<Error::NoSuchCommit>() || failed->holds<Error::NoSuchBranch>()))
        return std::unexpected(OpenError(wal::WalError::io_text(
            "cannot replay " + log_path.string(),
            fmt::format("the log does not belong to this store's snapshot: the record at offset "
                        "{} could not be applied ({})",
                        failed_at, failed->to_string()),
            EINVAL)));
      return std::unexpected(OpenError(std::move(*failed)));
    }
    if (!log) return std::unexpected(OpenError(log.error()));
    // A fold always leaves a whole log beside its snapshot: a snapshot of folded history that
    // finds none lost every change made since that fold with it.
    if (cover && !log->header) return std::unexpected(OpenError(log_lost(log_path, log->file_len, *cover)));
    if (log->held_damage) held_whole = false;
    if (held_before > 0 && !vouched) {
      if (auto v = vouch(); !v) return std::unexpected(OpenError(v.error()));
    }
    replay.emplace(*log);
  }
  out.held_damage = replay->held_damage;
  if (replay->torn) {
    // Damage, not a torn tail, when whole records follow the one that failed: they are cut off
    // with it (they may build on it), and counted.
    auto whole = wal::whole_frames_from(log_path, replay->valid_len);
    if (!whole) return std::unexpected(OpenError(whole.error()));
    // Keep the bytes about to be cut: damage in the middle of the log would otherwise take
    // every later record with it for good.
    auto copy = wal::save_tail(log_path, replay->valid_len);
    if (!copy) return std::unexpected(OpenError(copy.error()));
    if (auto t = wal::truncate(log_path, replay->valid_len); !t)
      return std::unexpected(OpenError(t.error()));
    out.torn = replay->torn;
    out.torn_bytes = replay->dropped();
    out.torn_copy = std::move(*copy);
    out.torn_at = replay->valid_len;
    out.torn_records = *whole;
  }

  auto w = wal::Wal::open(log_path, options.fsync, replay->valid_len,
                          cover ? cover->generation + 1 : 0);
  if (!w) return std::unexpected(OpenError(w.error()));
  // A fold stopped between putting its snapshot in place and starting the log anew: finish it,
  // so that no frame is ever appended to a log whose beginning the snapshot already holds.
  if (cover && w->generation() == cover->generation) {
    if (auto r = w->restart_from(cover->offset); !r) return std::unexpected(OpenError(r.error()));
  }

  out.store = std::shared_ptr<Store>(new Store(dir, std::move(*lock), std::move(*w), options, std::move(history)));
  out.db.set_journal(out.store);
  return out;
}

Store::Store(fs::path dir, lock::DirLock lock, wal::Wal wal, Options options,
             std::shared_ptr<graph::GraphFile> graph)
    : dir_(std::move(dir)), lock_(std::move(lock)), wal_(std::move(wal)), options_(options),
      graph_(std::move(graph)) {
  if (options_.fsync == wal::FsyncPolicy::Interval) flusher_ = std::thread([this] { flusher(); });
}

Store::~Store() {
  {
    support::Lock lk(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  // The log reaches the disk before the directory is given up, so the next owner never
  // reads a log that is still being written back.
  {
    support::Lock lk(mu_);
    if (wal_) (void)wal_->flush();  // nobody left to tell; `always` synced each change already
    wal_.reset();
  }
  lock_.reset();
}

std::expected<void, lock::LockError> Store::publish(const lock::Endpoint& endpoint) const {
  // The lock lives as long as the store; only the destructor lets it go.
  return lock_->publish(endpoint);
}

void Store::disown() {
  support::Lock lk(mu_);
  disowned_ = true;
  refusing_.store(true);
  lost_log();
}

bool Store::lost_log() {
  if (!log_removed_.load() && wal_->removed()) {
    disowned_ = true;
    log_removed_.store(true);
    refusing_.store(true);
  }
  return log_removed_.load();
}

void Store::note_broken(const wal::WalError& why) {
  if (log_broken_.load() || !wal_->broken()) return;
  broken_text_ = why.message();
  log_broken_.store(true);
  refusing_.store(true);
}

std::string Store::broken_text() const {
  support::Lock lk(mu_);
  return broken_text_;
}

std::string Store::disowned_text() const {
  return fmt::format("the data directory {} was removed or replaced under this process; nothing "
                     "more is written to it",
                     dir_.string());
}

void Store::flusher() {
  support::Lock lk(mu_);
  while (!stop_) {
    stop_cv_.wait_for(lk.held(), kFlushEvery, [&]() REQUIRES(mu_) { return stop_; });
    if (stop_) break;
    if (wal_->dirty()) (void)wait_durable(lk, written_);  // kept in sync_failed_ for writers
  }
}

std::expected<void, wal::WalError> Store::wait_durable(support::Lock& lk, std::uint64_t ticket) {
  const bool always = options_.fsync == wal::FsyncPolicy::Always;
  for (;;) {
    for (const auto& f : failed_)
      if (ticket >= f.first && ticket <= f.last) return std::unexpected(f.error);
    if (ticket <= durable_ || !wal_->dirty()) return {};
    if (syncing_) {
      synced_cv_.wait(lk.held());
      continue;
    }
    // Lead a sync covering every frame written so far; frames written while it runs wait
    // for the next one.
    syncing_ = true;
    const std::uint64_t target = written_;
    const std::uint64_t target_end = wal_->end();
    const int fd = wal_->fd();
    // Let go for the sync through the mutex itself, which the analysis follows (it cannot tell
    // that the caller's `lk` holds mu_); taken back before anything else happens.
    mu_.unlock();
    const int err = support::file_ops::sync(fd);
    mu_.lock();
    syncing_ = false;
    if (err == 0) {
      durable_ = std::max(durable_, target);
      wal_->note_synced(target_end);
      synced_cv_.notify_all();
      continue;
    }
    auto error = wal::WalError::io("cannot flush " + wal_->path().string(), err);
    if (always && written_ > durable_) {
      // These writers are told their changes failed: their frames must never be replayed.
      failed_.push_back({durable_ + 1, written_, error});
      // On failure the log refuses appends from now on.
      if (auto cut = wal_->cut_back(wal_->synced_end()); !cut) note_broken(cut.error());
      durable_ = written_;  // every ticket so far is settled: on the disk or in failed_
    }
    if (!always && !sync_failed_) sync_failed_ = error;
    synced_cv_.notify_all();
    if (!always) return std::unexpected(error);
  }
}

std::expected<void, std::string> Store::append(const Record& record) {
  auto a = append_all(std::span<const Record>(&record, 1));
  if (a.error) return std::unexpected(std::move(*a.error));
  return {};
}

lorimet::core::journal::Appended Store::append_all(std::span<const Record> records) {
  lorimet::core::journal::Appended out;
  if (records.empty()) return out;
  std::vector<std::string> payloads;
  try {
    payloads.reserve(records.size());
    for (const Record& r : records) payloads.push_back(lorimet::core::journal::encode(r));
  } catch (const std::bad_alloc&) {
    out.error = wal::WalError::io("cannot append to " + log_path().string(), ENOMEM).message();
    out.kept_out = true;
    return out;
  }
  support::Lock lk(mu_);
  if (disowned_) {
    // Disowned because the directory went: its log may have gone by now too.
    lost_log();
    out.error = disowned_text();
    out.kept_out = true;
    return out;
  }
  // A log broken before is refused without a byte written; one this batch breaks keeps what
  // could not be cut off again, and the next open may replay it.
  const bool broken_before = wal_->broken();
  std::expected<std::uint64_t, wal::WalError> end;
  try {
    end = wal_->write_frames(payloads);
  } catch (const std::bad_alloc&) {
    end = std::unexpected(wal::WalError::io("cannot append to " + log_path().string(), ENOMEM));
  }
  if (!end) {
    note_broken(end.error());
    out.error = end.error().message();
    out.kept_out = broken_before || !wal_->broken();
    return out;
  }
  const std::uint64_t ticket = ++written_;
  if (options_.fsync == wal::FsyncPolicy::Always) {
    if (auto d = wait_durable(lk, ticket); !d) {
      out.error = d.error().message();
      out.kept_out = !wal_->broken();  // the frames were cut off again, unless that failed
      return out;
    }
  }
  // No writer has been told yet: frames in a log that lost its name meanwhile will never be
  // read, so the batch is refused as if they had never been written. One fstat per batch,
  // under the store's mutex (the log a fold starts anew is the one looked at).
  if (lost_log()) {
    out.error = disowned_text();
    out.kept_out = true;
    return out;
  }
  out.accepted = records.size();
  return out;
}

std::expected<void, wal::WalError> Store::flush() {
  support::Lock lk(mu_);
  if (options_.fsync == wal::FsyncPolicy::Always) return {};
  if (auto d = wait_durable(lk, written_); !d) return d;
  if (sync_failed_) return std::unexpected(*sync_failed_);
  return {};
}

std::expected<Store::FoldReport, std::string> Store::fold(lorimet::core::db::Db& db) {
  support::Lock fold_lock(fold_mu_);
  const auto start = std::chrono::steady_clock::now();
  FoldReport report;
  if (options_.retention == 0) return report;
  // A store that takes no more writes folds nothing: not even the history in memory is dropped.
  {
    support::Lock lk(mu_);
    if (disowned_) return std::unexpected(disowned_text());
    if (wal_->broken()) return std::unexpected(wal_->refusal().message());
  }
  // Nothing lies before the windows and the disk holds what the last fold dropped: no fold, and
  // none of its searches (a stop with nothing due returns at once).
  if (!snapshot_behind_ && !db.fold_due(options_.retention, 0)) return report;
  // How far the log reaches at the fold's instant: no batch is being written then.
  snapshot::Cover cover;
  const std::function<void()> at_instant = [&] {
    support::Lock lk(mu_);
    cover = {wal_->generation(), wal_->end()};
  };
  lorimet::core::db::Db::Folded kept;
  {
    const std::uint64_t searched_before = db.fold_searches();
    auto folded = db.fold(options_.retention, at_instant);
    if (!folded) return std::unexpected(folded.error().to_string());
    report.dropped = folded->dropped;
    report.kept = folded->kept.size();
    // A fold that searched found answers the disk does not hold: written, so that the next
    // process does not search those pairs again, even when nothing was dropped.
    if (folded->dropped > 0 || db.fold_searches() != searched_before) snapshot_behind_ = true;
    if (!snapshot_behind_) return report;
    kept = std::move(*folded);
  }
  // The graph, the snapshot and the new log go in by the directory's path: only while that is
  // still this store's directory, looked at just before each of them.
  {
    support::Lock lk(mu_);
    if (disowned_ || !still_held()) return std::unexpected(disowned_text());
  }
  // The nodes the snapshot names are on the disk before it is.
  if (auto p = graph_->persist(); !p) return std::unexpected(p.error().message());
  const std::string bytes = snapshot::encode(kept, cover, options_.retention, graph_->ends(), graph_->sums());
  {
    support::Lock lk(mu_);
    if (disowned_ || !still_held()) return std::unexpected(disowned_text());
  }
  if (auto w = snapshot::write(dir_, bytes); !w) return std::unexpected(w.error().message());
  report.snapshot_bytes = bytes.size();
  {
    support::Lock lk(mu_);
    if (disowned_ || !still_held()) return std::unexpected(disowned_text());
    // A sync in progress works on the log's descriptor: the new log waits for it.
    synced_cv_.wait(lk.held(), [&]() REQUIRES(mu_) { return !syncing_; });
    if (auto r = wal_->restart_from(cover.offset); !r) {
      note_broken(r.error());
      return std::unexpected(r.error().message());
    }
    durable_ = written_;  // the new log is synced whole
  }
  // Only now: after a log that could not be started anew, the next fold writes both again.
  snapshot_behind_ = false;
  report.took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  return report;
}

std::string Store::describe() const {
  support::Lock lk(mu_);
  return fmt::format("Store {{ dir: \"{}\", lock: {}, wal: Mutex {{ data: {} }}, options: {} }}",
                     dir_.string(), lock_ ? lock_->debug() : "None",
                     wal_ ? wal_->debug() : "None", options_.debug());
}

}  // namespace lorimet::persist
