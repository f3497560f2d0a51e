#pragma once
// The /events answer: newline-delimited JSON, a hello line naming the daemon and the MCP
// clients connected right now, then one line per event published on the bus, until the stop
// signal fires, the bus closes or the watcher goes away (which drops the stream and with it
// the subscription). A watcher that falls behind the bus's ring skips what it lost, silently.
#include <cstdint>
#include <memory>

#include "app/daemon/http.hpp"
#include "app/daemon/stop.hpp"
#include "app/events/events.hpp"

namespace lorimet::daemon {

// The snapshot of connected clients and the subscription are taken now, before the answer is
// returned; lines are produced only as the watcher reads them.
Response event_stream(const std::shared_ptr<events::Events>& events, std::uint16_t port,
                      const StopSignal& stop);

}  // namespace lorimet::daemon
