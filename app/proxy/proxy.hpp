#pragma once
// The stdio proxy behind `lorimet mcp`: answers its MCP client from the compiled-in tables
// (set-up, tool list, prompts) without any daemon, and sends only tool calls to the shared
// daemon of the data directory over one upstream session, opened on the first call.
//
// A copy of a `Proxy` shares the upstream slot, the client name, the hash cache and the kept
// claims with the proxy it was made from; the namespace, session id and root are fixed at
// construction.
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/mcp/server_session.hpp"
#include "app/proxy/upstream.hpp"
#include "app/upkeep/facts.hpp"

namespace lorimet::proxy {

// Given the identity to present, makes sure a daemon serves and opens a session with it: the
// session, or the text that says why there is none. Blocks; called from a call's own thread.
using Connector =
    std::function<std::expected<std::unique_ptr<Upstream>, std::string>(const Hello&)>;

// The one upstream session of a proxy: empty until the first tool call connects. At most one
// connector run is in progress; calls that arrive meanwhile wait for its session, unless the
// proxy is stopping.
class UpstreamSlot {
 public:
  // The live session, connecting first through `connect` when there is none; the connector's
  // text, or "the MCP proxy is stopping" once stop() was called.
  std::expected<std::shared_ptr<Upstream>, std::string> current(
      const std::function<std::expected<std::unique_ptr<Upstream>, std::string>()>& connect);
  // The session held now, if any (never connects).
  std::shared_ptr<Upstream> held() const;
  // Wakes and refuses every call waiting for a connect; nothing connects afterwards.
  void stop();
  bool stopping() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool connecting_ = false;
  bool stopping_ = false;
  std::shared_ptr<Upstream> session_;
};

class Proxy {
 public:
  // Reads the working directory and its repository root; cannot fail.
  static Proxy make(Connector connector, std::string namespace_);
  // The same with the root given (for tests and for a caller that knows it).
  static Proxy make_at(Connector connector, std::string namespace_, std::filesystem::path root);

  // Namespace, the client name when one was given, and the session id.
  Hello hello() const;

  // Replaces the client name with `name` trimmed of white space; a blank name changes nothing.
  void set_client(std::string_view name);
  std::optional<std::string> client() const;

  // One `tools/call` with the client's parameters: the daemon's `result`, or the MCP error.
  std::expected<support::json::Value, mcp::jsonrpc::ErrorObject> call_tool(
      const support::json::Value& params) const;

  const std::string& namespace_() const { return namespace_value_; }
  const std::string& session() const { return session_; }
  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<UpstreamSlot>& upstream() const { return upstream_; }
  const std::shared_ptr<facts::Hasher>& hasher() const { return hasher_; }

 private:
  struct ClientName {
    mutable std::mutex mu;
    std::optional<std::string> name;
  };
  struct Kept {
    std::mutex mu;
    std::set<std::string, std::less<>> claims;
  };

  Proxy() = default;

  std::shared_ptr<UpstreamSlot> upstream_;
  std::shared_ptr<const Connector> connector_;
  std::string namespace_value_;
  std::shared_ptr<ClientName> client_;
  std::string session_;
  std::filesystem::path root_;
  std::shared_ptr<facts::Hasher> hasher_;
  std::shared_ptr<Kept> kept_;
};

// The proxy's MCP front: the server information for its namespace, `initialize`,
// `tools/list`, `prompts/list`, `prompts/get`, the empty resource and completion answers, and
// `tools/call` through the proxy; everything else is the protocol session's default.
class ProxyServer : public mcp::Server {
 public:
  explicit ProxyServer(Proxy proxy) : proxy_(std::move(proxy)) {}
  mcp::ServerInfo get_info() const override;
  std::optional<mcp::Answer> handle_request(const mcp::jsonrpc::Request& request,
                                            const mcp::RequestContext& context) override;
  const Proxy& proxy() const { return proxy_; }

 private:
  Proxy proxy_;
};

// The version the proxy answers to an `initialize` settled at `settled`: every known version
// older than "2026-07-28" is kept, anything else is "2025-11-25".
std::string_view negotiated(std::string_view settled);

}  // namespace lorimet::proxy
