#pragma once
// The demo's simulated MCP clients. A FakeAgent lives in the demo's process but talks to the
// daemon as a separate client program would: its own MCP session through the proxy's upstream
// connection, announced under the MCP name a real client of the registry sends (so the daemon
// shows its writes under that client's display name), with source hashes added to fact writes
// and the facts of every answer checked and reported, as the stdio proxy does.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/registry/records.hpp"
#include "app/persist/lock.hpp"
#include "app/proxy/upstream.hpp"
#include "app/upkeep/facts.hpp"
#include "support/json.hpp"

namespace lorimet::demo {

// The display names of the first two registry clients without an `unverified` note that list
// MCP names; "Agent A" and "Agent B" stand in for missing ones.
std::pair<std::string, std::string> default_pair();
// The same over a given registry.
std::pair<std::string, std::string> default_pair(const std::vector<registry::Client>& registry);

// The MCP client name sent for a display name: the first entry of `mcp_names` (its trailing
// "*" removed) of the first client whose display name matches, ASCII letters in any case;
// the name unchanged when no client matches or the match lists no MCP names.
std::string mcp_name_for(std::string_view display);
std::string mcp_name_for(std::string_view display, const std::vector<registry::Client>& registry);

// "fake-{mcp name}-{process id}": one per display name and process, so a second connect of
// the same name resumes as the same session.
std::string session_for(std::string_view display);

class FakeAgent {
 public:
  // Opens a session with the daemon of `endpoint`; the upstream error's text on failure.
  [[nodiscard]]
  static std::expected<FakeAgent, std::string> connect(const persist::lock::Endpoint& endpoint,
                                                       std::string_view display,
                                                       std::string_view namespace_,
                                                       std::filesystem::path root);

  // One tool call: its structured content (fact-checked; null when the answer has none), or
  // one line of text ("`{tool}` failed: {reason}" when the tool answered an error).
  [[nodiscard]]
  std::expected<support::json::Value, std::string> call(std::string_view tool,
                                                        support::json::Value arguments);

  // Ends the session at the daemon; every outcome is ignored.
  static void disconnect(FakeAgent agent) noexcept;

  // The session, so that a call in flight can be stopped from another thread.
  proxy::Upstream& upstream() { return *upstream_; }
  const std::string& display() const { return display_; }

 private:
  FakeAgent(std::unique_ptr<proxy::Upstream> upstream, std::string display,
            std::string namespace_, std::filesystem::path root)
      : upstream_(std::move(upstream)),
        display_(std::move(display)),
        namespace_(std::move(namespace_)),
        root_(std::move(root)),
        hasher_(std::make_unique<upkeep::facts::Hasher>()) {}

  std::unique_ptr<proxy::Upstream> upstream_;
  std::string display_;
  std::string namespace_;
  std::filesystem::path root_;
  std::unique_ptr<upkeep::facts::Hasher> hasher_;  // this agent's own cache, not the process's
};

}  // namespace lorimet::demo
