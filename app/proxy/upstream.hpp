#pragma once
// One MCP session with the daemon of a data directory, spoken as JSON-RPC over HTTP to the
// daemon's MCP endpoint on 127.0.0.1, plus the two plain JSON routes a client uses beside
// it: fact reports and autopilot requests.
//
// Every message is one HTTP request, answered by exactly one message taken from that HTTP
// answer (a JSON body or an event stream); the session never listens for messages the
// daemon starts on its own. Calls block the calling thread and may run from several threads
// at once on one session: ids come from an atomic counter, the session id sits behind a
// mutex held only to read or replace it, and connections come from a shared keep-alive
// pool. No call starts a thread, and each has one deadline covering connect, send, the
// answer's head and (but for a message) its body; a message's answer, once it has begun, is
// read as long as it keeps coming.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/daemon/client/daemon.hpp"
#include "app/persist/lock.hpp"
#include "app/proxy/answer.hpp"
#include "app/proxy/error.hpp"
#include "app/proxy/wire.hpp"
#include "support/json.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::proxy {

// The branch every new session starts on: the default branch of a daemon's store.
inline constexpr std::string_view kStartBranch = "main";

// Who opens a session: the identity a client process presents in its `initialize`.
struct Hello {
  std::string namespace_;  // the project namespace
  std::optional<std::string> client;
  std::optional<std::string> session;

  // {"experimental":{"lorimet/session":{"namespace":…, "client":…, "session":…}}}, client
  // and session only when set.
  support::json::Value capabilities() const;
};

// How long one attempt may take, connect, send, head and body together; for a message, how
// long until its answer begins (connect, send and head), and then how long a pause in the
// answer's body may be. The daemon answers a message well within it: a large answer that must
// wait for room is refused after AnswerBudget::kPatience (app/daemon/answer_budget.hpp).
struct UpstreamLimits {
  std::chrono::milliseconds message{30'000};
  std::chrono::milliseconds autopilot{5'000};
  std::chrono::milliseconds close{2'000};  // also a fact report
};

class Upstream {
 public:
  static constexpr std::string_view kProtocolVersion = "2025-06-18";
  static constexpr std::string_view kClientName = "lorimet-proxy";

  using Limits = UpstreamLimits;

  // Checks the port, then the token ("the endpoint file names no port", "the endpoint file
  // carries no token"), sends `initialize` (id 1) and the initialized notification. A failure
  // of either returns that error and drops the half-made session without closing it.
  [[nodiscard]]
  static std::expected<std::unique_ptr<Upstream>, UpstreamError> connect(
      const persist::lock::Endpoint& endpoint, const Hello& hello, Limits limits = {});

  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Posts one JSON-RPC message to the MCP endpoint; the answer's body for any 2xx status.
  // 404 while a session id is held: SessionLost; 401: Unexpected with the token marked
  // rejected; 413: Mcp -32602 "the request is larger than the Lorimet daemon's limit of 4 MiB";
  // other statuses: Unexpected "HTTP {status}: {body}". An answer over 64 MiB: Mcp -32603 "the
  // answer is larger than the 64 MiB a Lorimet client reads; ask for less: a `limit`, or a
  // `prefix`".
  [[nodiscard]] std::expected<std::string, UpstreamError> post(const support::json::Value& message);

  // One request with the next id; its `result` (null included), or an Mcp error when the
  // answer carries `error` (even beside a `result`), or Unexpected "no result in {}".
  [[nodiscard]]
  std::expected<support::json::Value, UpstreamError> request(std::string_view method,
                                                             support::json::Value params);

  // A `tools/call` with the parameters as an MCP client sends them: an object with a string
  // `name`, `arguments` an object when present, and any other members of that form, passed
  // on in their order. Anything else fails with Unexpected "cannot encode the call: {}".
  // The result is the daemon's raw `result` value.
  [[nodiscard]]
  std::expected<support::json::Value, UpstreamError> call_tool(const support::json::Value& params);
  // The same for a tool name and its arguments object.
  [[nodiscard]]
  std::expected<support::json::Value, UpstreamError> call_tool(std::string_view name,
                                                               support::json::Value arguments);

  // Ends the session on the daemon's side (DELETE) when an id is held; waits at most the
  // close limit and ignores every outcome. The id stays stored.
  void close() noexcept;
  // Ends every message waiting for its answer at once, and refuses later ones with Unreachable
  // "the session was stopped"; close() still goes out.
  void stop() noexcept;
  // Posts a fact report to "/report"; waits at most the close limit; ignores every outcome.
  void report(const support::json::Value& body) noexcept;
  // Posts an autopilot request to "/autopilot": the daemon's JSON answer for a 2xx status,
  // Unexpected "the answer did not parse: {}" or "HTTP {status}: {body}" otherwise.
  [[nodiscard]]
  std::expected<support::json::Value, UpstreamError> autopilot(const support::json::Value& body);

  // "http://127.0.0.1:{port}/mcp"
  const std::string& base() const { return base_; }
  // The record of the daemon the session was opened with.
  const persist::lock::Endpoint& endpoint() const { return endpoint_; }
  std::optional<std::string> session_id() const;

 private:
  Upstream(persist::lock::Endpoint endpoint, daemon::client::Daemon daemon, Limits limits);

  enum class Route { Mcp, Report, Autopilot };
  static std::string_view path(Route route);
  // "http://127.0.0.1:{port}" and the route's path.
  std::string address(Route route) const;
  // The wire bytes of a request to `route`, with its headers in their order, or the failure
  // to build it ("cannot build the request: {}").
  [[nodiscard]]
  std::expected<std::string, std::string> build(std::string_view method, Route route,
                                                std::string body,
                                                const std::optional<std::string>& session) const;
  void keep_session_id(const std::optional<std::string>& value);
  // Posts one message to the MCP endpoint: the whole answer for any 2xx status (with its
  // message when it was read on arrival), the failures of post() otherwise.
  [[nodiscard]]
  std::expected<wire::Answer, UpstreamError> exchange(const support::json::Value& message);

  persist::lock::Endpoint endpoint_;
  daemon::client::Daemon daemon_;
  Limits limits_;
  std::string base_;
  wire::Pool pool_;
  mutable support::Mutex session_mu_;
  std::optional<std::string> session_ GUARDED_BY(session_mu_);
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace lorimet::proxy
