#pragma once
// The daemon's MCP service: MCP over streamable HTTP on the JSON-RPC core, one session table
// shared by every request that reaches it (every path the guard hands to MCP).
//
// POST carries one JSON-RPC message:
//   `initialize` without Mcp-Session-Id   opens a session (id: 32 hex digits from the system's
//                                         entropy source, in the answer's Mcp-Session-Id)
//   a request with a known session id     200 text/event-stream, one `message` event holding
//                                         the response
//   a request with no session id          served outside a session by a fresh server object,
//                                         200 application/json
//   a notification or a response          202, no body
// GET with a session id opens the session's one stream of keep-alive comments; DELETE ends
// the session (its tool session then publishes "disconnected").
//
// Refusals, plain text: an unknown or expired session id 404 "Not Found: Session not found";
// a POST whose Content-Type is not application/json 415; an Accept that does not take both
// application/json and text/event-stream (a wildcard takes either) 406, for GET one that does
// not take text/event-stream; GET or DELETE without a session id 400; an MCP-Protocol-Version
// header naming none of the known versions 400; a body over the limit 413 (in the server's
// words for a body over its own limit); a second GET
// stream for one session 409; any other method 405 with Allow. A body that holds no message
// is 400 with the JSON-RPC error as JSON.
//
// Threads: a request message is answered on the blocking pool, unless the options' `at_once`
// says it is quick (in the daemon: a tool call that only reads memory), when it is answered on
// the thread that received it, sparing the two thread wake-ups of the trip to the pool.
// A session that gets no request for the keep-alive time is gone: a lookup finds it expired
// even before the reaper (a thread of this service, joined when it is destroyed) removes it.
// At most max_sessions live at once; opening one more ends the one idle longest. Streams end
// with their session or the stop signal; destroying the service ends every session.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "app/daemon/http.hpp"
#include "app/daemon/serve.hpp"
#include "app/daemon/sessions.hpp"
#include "app/daemon/stop.hpp"
#include "app/mcp/jsonrpc.hpp"

namespace lorimet::daemon {

namespace mcp_texts {
inline constexpr std::string_view kNoSession = "Not Found: Session not found";
inline constexpr std::string_view kContentType =
    "Unsupported Media Type: Content-Type must be application/json";
inline constexpr std::string_view kAcceptPost =
    "Not Acceptable: Client must accept both application/json and text/event-stream";
inline constexpr std::string_view kAcceptGet = "Not Acceptable: Client must accept text/event-stream";
inline constexpr std::string_view kSessionRequired = "Bad Request: Mcp-Session-Id header is required";
inline constexpr std::string_view kSessionHeader = "Bad Request: more than one Mcp-Session-Id header";
inline constexpr std::string_view kVersion = "Bad Request: Unsupported MCP-Protocol-Version: {}";
inline constexpr std::string_view kStreamOpen =
    "Conflict: this session already has its event stream open";
inline constexpr std::string_view kMethod = "Method Not Allowed: MCP takes GET, POST and DELETE";
}  // namespace mcp_texts

struct McpOptions {
  // A session that gets no request for this long is gone.
  std::chrono::milliseconds keep_alive{1000};
  std::size_t max_sessions = 10'000;
  std::size_t max_body = mcp::jsonrpc::kMaxHttpMessage;
  // How often an open stream gets a keep-alive comment.
  std::chrono::milliseconds heartbeat{15'000};
  // How often expired sessions are removed; 0: a quarter of the keep-alive, from 50 ms to 1 s.
  std::chrono::milliseconds reap_every{0};
  // Which requests of a session are answered where they were received; none when empty. It
  // must only choose requests that never wait (no disk, no lock held across slow work) and do
  // little work: the other connections of that thread wait meanwhile.
  std::function<bool(const mcp::jsonrpc::Request&)> at_once{};
  // Admits each answer before it is sent (serve.hpp's admitted); none: not counted. A refused
  // answer goes as the JSON-RPC error -32603 with the budget's text.
  std::shared_ptr<AnswerBudget> answers{};
};

class McpService {
 public:
  McpService(SessionFactory factory, std::function<bool(std::function<void()>)> blocking,
             StopSignal stop, McpOptions options);
  // Ends every session (their "disconnected" events follow) and joins the reaper.
  ~McpService();
  McpService(const McpService&) = delete;
  McpService& operator=(const McpService&) = delete;

  void handle(Request&& request, Respond respond);
  // Sessions live now, for tests.
  std::size_t sessions() const;

  struct Core;

 private:
  void reap();

  std::shared_ptr<Core> core_;
  struct Reaper;
  std::unique_ptr<Reaper> reaper_;
};

// The route of every path no other rule names: a service with the daemon's per-session
// factory, blocking pool, stop signal and session timeout.
Handler mcp_route(const Services& services);

}  // namespace lorimet::daemon
