#pragma once
// One entry of a namespace's autopilot journal, as the sidecar keeps it. It is the sidecar's
// record (autopilot, above, writes and reads it), so it lives in the sidecar's namespace.
#include <cstdint>
#include <optional>
#include <string>

namespace lorimet::upkeep::sidecar {

// One entry of a namespace's autopilot journal. The sidecar numbers it (`order`) when it is
// stored and otherwise keeps it whole.
struct JournalEntry {
  std::uint64_t order = 0;
  std::string time;                   // when the entry was made
  std::string kind;                   // what happened
  std::optional<std::string> branch;  // absent when the entry concerns no branch
  std::string detail;

  bool operator==(const JournalEntry&) const = default;
};

}  // namespace lorimet::upkeep::sidecar
