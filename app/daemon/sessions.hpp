#pragma once
// The per-session factory of the daemon's MCP service: every MCP session a client opens (and
// every request served outside a session) gets a server object on a fresh tool session that
// publishes on the daemon's event bus and shares the daemon's state, listed (weakly) in
// autopilot's directory of live sessions.
#include <functional>
#include <memory>

#include "app/daemon/serve.hpp"
#include "app/mcp/server.hpp"

namespace lorimet::daemon {

using SessionFactory = std::function<std::shared_ptr<mcp::LorimetServer>()>;

// The factory holds clones of the store handle, the event bus and the shared state. It never
// fails.
SessionFactory session_factory(const Services& services);

}  // namespace lorimet::daemon
