#pragma once
// MCP over standard input and output for the proxy, on the stdio server's loop (app/mcp/stdio):
// one JSON-RPC message per line each way, lines up to 16 MiB.
//
// The reading thread answers everything but tool calls itself, in order, so `ping` and the
// lists are never held up by a call that waits (one that starts the daemon, say). Tool calls
// run on a fixed set of at most kCallsInFlight threads; while all of them are busy nothing more
// is read, and the rest of the input waits, in order, in the pipe. At the end of the input
// nothing more is read and every call already read is answered, each within the forwarding's
// own limits (a daemon's start, 30 s for its answer, an acceptance run's time limit), so a
// client may send its requests and close its input at once. A client gone altogether (its end
// of the output closed) reads no answer: then a wait for a connect or for the daemon's answer
// ends at once and acceptance runs are killed. Lease keeping ends with serving, and every
// thread is joined before serving returns.
#include <cstddef>
#include <expected>
#include <string>

#include "app/proxy/proxy.hpp"

namespace lorimet::proxy {

// The most tool calls handled at once, and threads serving them.
inline constexpr std::size_t kCallsInFlight = 64;

// The proxy on the descriptors (standard input and output by default): "cannot start the MCP
// proxy: {}" when no session was set up, "the MCP proxy stopped with an error: {}" when the
// input failed later. At the end the upstream session, if one was opened, is closed once.
[[nodiscard]] std::expected<void, std::string> serve_stdio(Proxy proxy, int in = 0, int out = 1);

}  // namespace lorimet::proxy
