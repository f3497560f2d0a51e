#pragma once
// What the rest of the process keeps on autopilot's behalf: the directory of live MCP sessions
// held by the shared state. The journal entry the sidecar stores is defined beside the sidecar.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/upkeep/sidecar/journal_entry.hpp"

namespace lorimet::tools::dispatch {
class Session;
}

namespace lorimet::autopilot::engine {

// The daemon's live MCP sessions, held weakly: a session that has gone is pruned the next time
// the list is read.
class Directory {
 public:
  void add(std::weak_ptr<tools::dispatch::Session> session);
  // The sessions still alive, in the order they were added; drops the dead ones.
  std::vector<std::shared_ptr<tools::dispatch::Session>> live();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<tools::dispatch::Session>> sessions_;
};

}  // namespace lorimet::autopilot::engine
