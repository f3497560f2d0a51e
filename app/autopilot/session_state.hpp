#pragma once
// What autopilot keeps per tool session. The session holds it behind a mutex of its own and
// hands it out locked; autopilot reads and changes it under that lock.
#include <vector>

#include "support/json.hpp"

namespace lorimet::autopilot {

struct SessionState {
  // Notes autopilot leaves for the client, in the order they were queued. The next successful
  // tool call whose result is an object takes them all into its "autopilot" member.
  std::vector<support::json::Value> notes;
};

}  // namespace lorimet::autopilot
