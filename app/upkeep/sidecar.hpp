#pragma once
// The daemon's sidecar store: the bookkeeping document (app/upkeep/sidecar/data.hpp) kept in memory
// behind one mutex, with an atomic dirty flag beside it, and written back whole to
// `lorimet-sidecar.json` in the data directory when it has changed.
//
// Every operation holds the mutex for its whole call and never touches a file under it. The
// flush clears the dirty flag, encodes under the mutex and writes outside it; a change made
// meanwhile, or a failed write, leaves the store dirty for the next flush.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/upkeep/sidecar/journal_entry.hpp"
#include "app/upkeep/sidecar/data.hpp"
#include "support/json.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::upkeep::sidecar {

inline constexpr std::string_view kFileName = "lorimet-sidecar.json";

// Bounds that keep the document small.
inline constexpr std::size_t kBriefingsKept = 100;
inline constexpr std::size_t kSeenCap = 10'000;
inline constexpr std::size_t kFactSetCap = 1'000;
inline constexpr std::size_t kFactRecordCap = 50'000;
inline constexpr std::size_t kJournalKept = 50;
inline constexpr std::size_t kFollowedCap = 1'000;

struct LastSeen {
  std::string commit;
  std::uint64_t seq = 0;

  bool operator==(const LastSeen&) const = default;
};

struct Opened;

class Sidecar {
 public:
  // No file: never written. Empty data at version 1, clean.
  Sidecar();
  // Moving is for setting up (the daemon puts its opened sidecar into the shared state); it
  // must not race with operations on either side.
  Sidecar(Sidecar&& other) noexcept;
  Sidecar& operator=(Sidecar&& other) noexcept;
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // Opens the sidecar of a data directory. Never fails: a missing file gives empty data; a file
  // that cannot be read or decoded (or is no regular file: it is never waited on) is set aside
  // as `lorimet-sidecar.json.unreadable`, or `.unreadable.1`, `.2`, ... when that is taken (an
  // earlier copy is never written over), so the next flush never overwrites it, and reported in
  // the notice. One that cannot be set aside either is left alone: the sidecar then has no path
  // and keeps its data in memory only. A temporary file a flush left is cleared (support::fs::
  // clear_leftover).
  static Opened open(const std::filesystem::path& data_dir);

  // Writes the document when it changed since the last successful write. Flushes of one
  // sidecar are serialised.
  [[nodiscard]] std::expected<void, std::string> flush();

  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool dirty() const { return dirty_.load(); }
  // Why what is recorded now is not being kept: the failure of the last write of the file
  // when no write succeeded after it ("cannot write {path}: {why}"), or the notice of a file
  // that could be neither read nor set aside. Nothing when all is kept.
  std::optional<std::string> unsaved() const;
  // A copy of the whole document.
  Data data() const;

  // --- counters, briefings, seen records ---
  // Adds `change` field by field to the row of project and client.
  void count(std::string_view project, std::string_view client, const Counters& change);
  // Records a briefing (its order is assigned here). True when it delivered a handoff that its
  // recipient had not been briefed with among the briefings kept.
  bool note_briefing(std::string_view project, Briefing briefing);
  std::vector<Briefing> briefings(std::string_view project) const;
  void saw(std::string_view project, std::string_view client, std::string_view branch,
           std::string_view commit, std::uint64_t seq);
  std::optional<LastSeen> last_seen(std::string_view project, std::string_view client,
                                    std::string_view branch) const;
  // {"projects": {project: {client: counters}}, "total": counters}
  support::json::Value stats(std::optional<std::string_view> project) const;

  // --- facts ---
  // Checks are (fact key, status) pairs; "stale" and "fresh" count, other statuses do not.
  void note_facts(std::string_view project,
                  std::span<const std::pair<std::string, std::string>> checks);
  std::vector<std::string> stale_facts(std::string_view project) const;
  std::vector<std::string> fresh_facts(std::string_view project) const;
  void record_fact(std::string_view id, Map<std::optional<std::string>> hashes);
  std::optional<Map<std::optional<std::string>>> fact(std::string_view id) const;

  // --- maintenance ---
  // Numbers a new task for the project and stores key(number) under the target. `key` runs
  // under the sidecar's lock and must not call back into the sidecar.
  std::string fire(std::string_view project, std::string_view target,
                   const std::function<std::string(std::uint64_t)>& key);
  std::optional<std::string> fired(std::string_view project, std::string_view target) const;
  Map<std::string> fired_all(std::string_view project) const;
  void rearm(std::string_view project, std::string_view target);
  void set_maintenance(std::string_view project, bool on);
  bool maintenance_on(std::string_view project) const;

  // --- autopilot ---
  void journal(std::string_view ns, JournalEntry entry);
  std::vector<JournalEntry> journal_entries(std::string_view ns) const;
  void set_orphans(std::string_view ns, std::vector<std::string> orphans);
  std::vector<std::string> orphans(std::string_view ns) const;
  void note_followed(std::string_view repo, std::string_view branch);
  std::vector<std::string> followed(std::string_view repo) const;
  std::optional<std::uint64_t> reflog_cursor(std::string_view worktree) const;
  void set_reflog_cursor(std::string_view worktree, std::uint64_t position);

 private:
  // Oldest-first indexes over the capped maps, so that a full map finds its oldest record
  // without a scan. The views point at keys of nodes of `data_`, which stay put.
  using SeenKey = std::tuple<std::uint64_t, std::string_view, std::string_view, std::string_view>;
  using FactKey = std::pair<std::uint64_t, std::string_view>;

  void rebuild_indexes() REQUIRES(mutex_);
  void mark_dirty() { dirty_.store(true); }

  std::optional<std::filesystem::path> path_;
  mutable support::Mutex mutex_;
  Data data_ GUARDED_BY(mutex_);
  std::set<SeenKey> seen_index_ GUARDED_BY(mutex_);
  std::set<FactKey> fact_index_ GUARDED_BY(mutex_);
  std::atomic<bool> dirty_{false};
  std::optional<std::string> unsaved_ GUARDED_BY(mutex_);
  // Guards no member: one flush at a time. Taken before mutex_.
  std::mutex flush_mutex_;
};

struct Opened {
  Sidecar sidecar;
  std::optional<std::string> notice;
};

}  // namespace lorimet::upkeep::sidecar
