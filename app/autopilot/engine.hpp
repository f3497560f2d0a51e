#pragma once
// What the rest of the process keeps on autopilot's behalf: the journal entry stored in the
// sidecar, and the directory of live MCP sessions held by the shared state.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lorimet::tools {
class Session;
}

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

namespace lorimet::autopilot::engine {

// The daemon's live MCP sessions, held weakly: a session that has gone is pruned the next time
// the list is read.
class Directory {
 public:
  void add(std::weak_ptr<tools::Session> session);
  // The sessions still alive, in the order they were added; drops the dead ones.
  std::vector<std::shared_ptr<tools::Session>> live();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<tools::Session>> sessions_;
};

}  // namespace lorimet::autopilot::engine
