#pragma once
// State that belongs to a whole process rather than to one session: the board's clock and
// lease table, the project sidecar, the source-hash cache and the live MCP sessions. Created
// once, then only shared by reference; each part guards itself with its own mutex.
#include <filesystem>
#include <memory>
#include <optional>

#include "app/board/board.hpp"
#include "app/tools/directory.hpp"
#include "app/upkeep/facts.hpp"
#include "app/upkeep/sidecar.hpp"

namespace lorimet::tools {

struct Shared {
  // The default state: a SystemClock, no leases, a sidecar without a file (never written), an
  // empty hash cache and no sessions. The daemon then moves its opened sidecar into `sidecar`
  // before it shares the state.
  Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // The default state behind a shared reference, for runs without a daemon.
  static std::shared_ptr<Shared> in_memory();

  board::Board board;
  upkeep::sidecar::Sidecar sidecar;
  // The data directory the daemon serves; none without one. `stats` reports from it what an
  // open cut off the log and set aside.
  std::optional<std::filesystem::path> data_dir;
  upkeep::facts::Hasher hasher;
  tools::dispatch::Directory sessions;
};

}  // namespace lorimet::tools
