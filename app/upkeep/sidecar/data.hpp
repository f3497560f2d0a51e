#pragma once
// The sidecar document: the daemon's bookkeeping that is not memory. Plain value types; every
// default is zero, false, empty or absent. Maps and sets are ordered by the bytes of their keys.
// Members and caps: doc/formats.md#sidecar-document
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/upkeep/sidecar/journal_entry.hpp"
#include "support/json.hpp"

namespace lorimet::upkeep::sidecar {

// Byte-ordered maps and sets with lookups by string_view.
template <class T>
using Map = std::map<std::string, T, std::less<>>;
using Set = std::set<std::string, std::less<>>;

// Usage counters of one client in one project.
struct Counters {
  std::uint64_t briefings = 0;
  std::uint64_t briefing_bytes = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t lessons_recorded = 0;
  std::uint64_t lessons_served = 0;
  std::uint64_t facts_fresh = 0;
  std::uint64_t facts_stale = 0;
  std::uint64_t facts_unverified = 0;
  std::uint64_t claims = 0;
  std::uint64_t claim_conflicts = 0;
  std::uint64_t finds = 0;
  std::uint64_t handoffs_picked_up = 0;

  bool operator==(const Counters&) const = default;
  // Field-wise 64-bit addition (wrapping).
  Counters& operator+=(const Counters& other);
  // The twelve counters as a JSON object, in declaration order.
  support::json::Value to_json() const;
};

// Source hashes recorded when one version of a fact was written (null: no hash then).
struct FactRecord {
  std::uint64_t order = 0;
  Map<std::optional<std::string>> hashes;

  bool operator==(const FactRecord&) const = default;
};

// The head commit a client last saw on a branch.
struct SeenRecord {
  std::string commit;
  std::uint64_t seq = 0;
  std::uint64_t order = 0;

  bool operator==(const SeenRecord&) const = default;
};

// One briefing given out.
struct Briefing {
  std::uint64_t order = 0;
  std::uint64_t seq = 0;
  std::string branch;
  std::string to;
  std::uint64_t bytes = 0;
  std::vector<std::string> keys;
  std::optional<std::string> handoff;
  std::optional<std::uint64_t> since_commits;
  Map<std::uint64_t> omitted;
  std::optional<std::string> task;

  bool operator==(const Briefing&) const = default;
};

// Maintenance-task state of one project.
struct Maintenance {
  bool off = false;
  Map<std::string> fired; // target -> board task key
  std::uint64_t next = 0;

  bool operator==(const Maintenance&) const = default;
};

// Autopilot journal and orphan list of one namespace.
struct AutopilotSide {
  std::vector<JournalEntry> journal;
  std::vector<std::string> orphans;

  bool operator==(const AutopilotSide&) const = default;
};

// The whole document.
struct Data {
  std::uint32_t version = 0;
  Map<Map<Counters>> stats;                // project -> client -> counters
  Map<FactRecord> facts;                   // record id -> record
  std::uint64_t next_order = 0;            // shared by facts, seen, briefings, journal entries
  Map<Map<Map<SeenRecord>>> seen;          // project -> client -> branch -> record
  Map<Maintenance> maintenance;            // project -> state
  Map<Set> stale;                          // project -> fact keys last reported stale
  Map<Set> fresh;                          // project -> fact keys last reported fresh
  Map<std::vector<Briefing>> briefings;    // project -> briefings, oldest first
  Map<AutopilotSide> autopilot;            // namespace -> journal and orphans
  Map<std::uint64_t> reflog_cursors;       // worktree -> reflog position
  Map<Set> followed;                       // repository -> followed branch names

  bool operator==(const Data&) const = default;
};

}  // namespace lorimet::upkeep::sidecar
