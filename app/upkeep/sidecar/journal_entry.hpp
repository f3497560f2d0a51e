#pragma once
// One entry of a namespace's autopilot journal, as the sidecar keeps it. Defined here, below
// autopilot, because the sidecar stores it; autopilot writes and reads it.
#include <cstdint>
#include <optional>
#include <string>

namespace lorimet::autopilot {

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

}  // namespace lorimet::autopilot
