#pragma once
// The MCP server object: the server side of one MCP session on one tool session.
//
// It answers `initialize` (adopting the identity the client announces), `tools/list`,
// `tools/call`, `prompts/list` and `prompts/get`, and leaves every other request to the
// protocol session's defaults. It keeps nothing but the shared tool session: copies share it,
// and everything a request changes lives there.
//
// Tool outcomes:
//   success                      structuredContent = the value, isError false
//   store failure, refusal       structuredContent = {"error", "tool"[, "secret"]}, isError true
//   unknown tool, bad argument   MCP error -32602 with the tool session's text
// and in both tool results one text item holding the structured content as compact JSON.
//
// The identity capability: under `capabilities.experimental["lorimet/session"]` a client may
// name itself (`client`, becomes the writer name), its project (`namespace`, adopted when
// valid) and its session (`session`, becomes the session id); without it the writer name is
// the `clientInfo` name. After adopting, the session announces itself once on the event bus.
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "app/mcp/server_session.hpp"
#include "app/tools/session.hpp"

namespace lorimet::mcp {

using tools::dispatch::Session;

inline constexpr std::string_view kServerName = "lorimet";
inline constexpr std::string_view kServerTitle = "Lorimet \u2014 branchable agent memory";

// The server information of every MCP server of the system, for a session in `namespace_`.
ServerInfo server_info(std::string_view namespace_);

class LorimetServer : public Server {
 public:
  explicit LorimetServer(std::shared_ptr<Session> session);

  // server_info for the session's namespace at the time of the call.
  ServerInfo get_info() const override;
  std::optional<Answer> handle_request(const jsonrpc::Request& request,
                                       const RequestContext& context) override;

  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  std::shared_ptr<Session> session_;
};

// Adopts the identity of the client's `initialize` parameters into the session, then announces
// the session (once per session, and only when it has an event bus).
void adopt(Session& session, const Value& params);

// A tool result built from one value:
// {"content":[{"type":"text","text":<compact>}],"structuredContent":<value>,"isError":<flag>}.
// The value is let go once written; the text has kEnvelopeRoom spare bytes of capacity.
EncodedResult tool_result(Value structured, bool is_error);

// The descriptors of the whole tool table, in table order: name, title, description,
// inputSchema.
Value tool_list();

// A `tools/call`'s parameters object as every MCP server of the system reads it before anything
// runs: the tool's name, and its arguments (none when absent or JSON null). Refused with -32602
// "`name` is required and must be a string" or "`arguments` must be an object, got {json}".
struct ToolCall {
  std::string_view name;
  const Value* arguments = nullptr;
};
[[nodiscard]] std::expected<ToolCall, jsonrpc::ErrorObject> read_tool_call(const Value& params);

// Whether `request` is a `tools/call` of a tool that only reads memory
// (tools::reads_memory_only), so quick that it can be answered where it was received.
bool answers_at_once(const jsonrpc::Request& request);

}  // namespace lorimet::mcp
