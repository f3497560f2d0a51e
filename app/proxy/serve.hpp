#pragma once
// MCP over standard input and output: one JSON-RPC message per line each way.
//
// The reading thread answers most requests itself, in order; requests that may wait (a tool
// call that starts the daemon) run on threads of their own, so `ping` and the lists are never
// held up by them. Each answer is written as one whole line under one writer lock. At the end
// of input nothing new is started, waiters for a connect are released, calls waiting for the
// daemon's answer are ended, and every call thread is joined before serving returns.
#include <expected>
#include <functional>
#include <string>

#include "app/mcp/server_session.hpp"
#include "app/proxy/proxy.hpp"

namespace lorimet::proxy {

// Why serving ended other than by the client closing its input after `initialize`.
struct ServeFailure {
  enum class Kind {
    NotEstablished,  // input ended (or failed) before a successful `initialize`
    Stopped,         // reading the input failed after the session was set up
  };
  Kind kind = Kind::Stopped;
  std::string reason;
};

struct LineServer {
  // Requests answered on their own thread; the others are answered in order by the reader.
  std::function<bool(const mcp::jsonrpc::Request&)> concurrent;
  // Called once input has ended, before the call threads are joined.
  std::function<void()> on_input_end;
};

// A line longer than this (64 MiB) is not kept: it is answered as a parse error and skipped.
inline constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// Serves `session` on the descriptors until the input ends.
std::expected<void, ServeFailure> serve_lines(mcp::ServerSession& session, int in, int out,
                                              const LineServer& options);

// The proxy on the descriptors (standard input and output by default): "cannot start the MCP
// proxy: {}" when no session was set up, "the MCP proxy stopped with an error: {}" when the
// input failed later. At the end the upstream session, if one was opened, is closed once.
std::expected<void, std::string> serve_stdio(Proxy proxy, int in = 0, int out = 1);

}  // namespace lorimet::proxy
