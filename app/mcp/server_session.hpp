#pragma once
// The server side of the MCP protocol, whatever carries the messages: the handshake, the
// protocol version, the answers every server gives alike, and the routing of the other
// requests to a `Server`.
//
// Versions: the five below are known. An `initialize` that asks for one of them is answered
// with it; any other request, or none, is answered with kDefaultVersion. No version is ever
// refused, and later requests follow the version settled for the session.
//
// Handshake, in a session: before a successful `initialize` only `initialize`, `ping` and
// `server/discover` are answered; any other request is an invalid request (-32600) and the
// session keeps waiting. A repeated `initialize` is answered again and settles the version
// again. Notifications are never answered, and answers from the peer are dropped (this side
// asks nothing of it).
//
// Stateless: one request answered as if the session were initialised, with nothing kept
// (the daemon's requests that come outside any session).
//
// Defaults, for what the `Server` leaves to the session: `initialize` answers the server
// information; `ping` answers {}; `server/discover` answers the discovery result built from
// `get_info` at the time of the request; any other request is -32601.
//
// Threads: several requests of one session may be handled at once; the session's own state
// (initialised, version, the peer's initialize parameters) is guarded by one short lock that is
// never held while the `Server` runs. A `Server` that throws answers -32603; nothing escapes.
#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/mcp/jsonrpc.hpp"
#include "support/json.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::mcp {

using Value = support::json::Value;

// The newest version known. The proxy settles no version this new: it answers it, as an
// unknown one, with kDefaultVersion.
inline constexpr std::string_view kNewestVersion = "2026-07-28";
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", kNewestVersion};
inline constexpr std::string_view kDefaultVersion = "2025-11-25";

// The version to answer an `initialize` that asked for `requested` (absent: asked for none).
std::string_view settle_version(const Value* requested);

// Who a server is and what it offers.
struct ServerInfo {
  std::string name;
  std::optional<std::string> title;
  std::string version;
  std::string protocol_version{kDefaultVersion};
  Value capabilities = Value::object();
  std::optional<std::string> instructions;
};

// {"protocolVersion", "capabilities", "serverInfo": {name, title, version}, "instructions"}
Value initialize_result(const ServerInfo& info, std::string_view protocol_version);
// {"resultType":"complete", "supportedVersions", "capabilities", "instructions", "ttlMs":0,
//  "cacheScope":"private", "_meta": {"io.modelcontextprotocol/serverInfo": {name, title,
//  version}}}; the info's own protocol version is not part of it.
Value discover_result(const ServerInfo& info);

// What a request handler sees besides the request.
struct RequestContext {
  std::string protocol_version;  // settled for the session (for `initialize`: just settled)
  bool stateless = false;
};

// A result already written as compact JSON text, for a server that has the text at hand (a
// tool result holds its structured content twice, once as text): it is not written again.
struct EncodedResult {
  std::string json;
};
// Spare capacity a large encoded result keeps, so that the envelope and a transport's framing
// can be put around it in place (std::string::insert within capacity moves, never copies).
inline constexpr std::size_t kEnvelopeRoom = 256;
using Result = std::variant<Value, EncodedResult>;
using Answer = std::expected<Result, jsonrpc::ErrorObject>;

class Server {
 public:
  virtual ~Server() = default;
  // The server information, built when asked.
  virtual ServerInfo get_info() const = 0;
  // The answer to one request, or nullopt to leave it to the session's default handling.
  virtual std::optional<Answer> handle_request(const jsonrpc::Request& request,
                                               const RequestContext& context) = 0;
};

class ServerSession {
 public:
  explicit ServerSession(std::shared_ptr<Server> server);

  // One message as received: the text to send back, or nothing (notifications, answers,
  // malformed notifications).
  std::optional<std::string> receive(std::string_view text);
  std::optional<std::string> receive(const jsonrpc::Message& message);

  // One message outside any session: no handshake, nothing kept.
  static std::optional<std::string> stateless(Server& server, std::string_view text);
  static std::optional<std::string> stateless(Server& server, const jsonrpc::Message& message);

  bool initialized() const;
  // The version settled by the last successful `initialize` (kDefaultVersion before).
  std::string protocol_version() const;
  // The parameters of the last successful `initialize`, as the client sent them.
  std::optional<Value> peer() const;

  Server& server() const { return *server_; }

 private:
  struct State {
    bool initialized = false;
    std::string protocol_version{kDefaultVersion};
    std::optional<Value> peer;
  };

  std::string answer(const jsonrpc::Request& request);

  std::shared_ptr<Server> server_;
  mutable support::Mutex mutex_;
  State state_ GUARDED_BY(mutex_);
};

}  // namespace lorimet::mcp
