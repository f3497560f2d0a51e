/*
 * Turns one incoming JSON-RPC text into at most one answer text for an MCP server. receive decodes
 * through decode_then, answer_requests passes on only requests, and answer refuses everything
 * except initialize, ping and server/discover until an initialize has succeeded. dispatch asks the
 * Server's own handler first and falls back to the default answers. The session state (initialized
 * flag, settled protocol version, the peer's initialize params) is guarded by mutex_, which is
 * held only to read or write that state, never while a handler runs. stateless answers without any
 * of that state or its checks.
 */
#include "app/mcp/server_session.hpp"

#include <algorithm>
#include <utility>

namespace lorimet::mcp {

namespace {

using jsonrpc::Request;

Value identity(const ServerInfo& info) {
  Value v = Value::object();
  v["name"] = info.name;
  // The title appears only when the server info has one.
  if (info.title) v["title"] = *info.title;
  v["version"] = info.version;
  return v;
}

// The server's handler for one request, then the defaults. Never throws.
Answer dispatch(Server& server, const Request& request, const RequestContext& context) {
  try {
    // The server's handler goes first and can override any default, initialize included; the
    // default initialize answer is used only when the handler returns nullopt for it.
    if (auto handled = server.handle_request(request, context)) return std::move(*handled);
    const std::string& method = request.method;
    if (method == "initialize") return initialize_result(server.get_info(), context.protocol_version);
    // ping answers with an empty object.
    if (method == "ping") return Value::object();
    if (method == "server/discover") return discover_result(server.get_info());
    return std::unexpected(jsonrpc::method_not_found(method));
  } catch (const std::exception& e) {
    return std::unexpected(jsonrpc::internal_error(e.what()));
  } catch (...) {
    return std::unexpected(jsonrpc::internal_error());
  }
}

std::string encode(const Request& request, Answer&& answer) {
  if (!answer) return jsonrpc::encode_error(request.id, answer.error());
  // An EncodedResult's text is moved into the encoder, so the envelope is built in that text's own
  // buffer rather than in a copy.
  if (auto* encoded = std::get_if<EncodedResult>(&*answer))
    return jsonrpc::encode_encoded_result(request.id, std::move(encoded->json));
  return jsonrpc::encode_result(request.id, std::get<Value>(*answer));
}

const Value* requested_version(const Request& request) {
  // Null when params are missing, not an object, or have no "protocolVersion"; the value's type is
  // checked later by settle_version.
  if (!request.params || !request.params->is_object()) return nullptr;
  auto it = request.params->find("protocolVersion");
  return it == request.params->end() ? nullptr : &*it;
}

bool bad_initialize_params(const Request& request) {
  return request.method == "initialize" && request.params && !request.params->is_object();
}

// Requests get what `on_request` makes of them; notifications and the peer's answers nothing.
template <class F>
std::optional<std::string> answer_requests(const jsonrpc::Message& message, F&& on_request) {
  if (const auto* request = std::get_if<Request>(&message)) {
    try {
      return on_request(*request);
    } catch (...) {
      // Only running out of memory gets here; answer without building anything large.
      return jsonrpc::encode_error(request->id, jsonrpc::internal_error());
    }
  }
  return std::nullopt;
}

std::optional<std::string> refused(const jsonrpc::Refusal& refusal) {
  // A refusal without an answer (a malformed notification or response) sends nothing back.
  if (!refusal.answer) return std::nullopt;
  return jsonrpc::encode_error(refusal.answer->id, refusal.answer->error);
}

// Decodes a text and hands the message on; running out of memory while decoding answers an
// internal error with no id rather than escaping.
template <class F>
std::optional<std::string> decode_then(std::string_view text, F&& on_message) {
  try {
    auto message = jsonrpc::decode(text);
    if (!message) return refused(message.error());
    return on_message(*message);
  } catch (...) {
    return jsonrpc::encode_error(std::nullopt, jsonrpc::internal_error());
  }
}

}  // namespace

std::string_view settle_version(const Value* requested) {
  // A requested string found in kProtocolVersions is returned as the list's own entry, so the view
  // outlives the request. A missing, non-string or unknown version gets kDefaultVersion and is
  // never refused.
  if (requested != nullptr && requested->is_string()) {
    const auto& asked = requested->get_ref<const std::string&>();
    auto it = std::find(kProtocolVersions.begin(), kProtocolVersions.end(), asked);
    if (it != kProtocolVersions.end()) return *it;
  }
  return kDefaultVersion;
}

Value initialize_result(const ServerInfo& info, std::string_view protocol_version) {
  Value v = Value::object();
  v["protocolVersion"] = protocol_version;
  // Capabilities are copied from the server info; "instructions" is added only when the info has
  // some.
  v["capabilities"] = info.capabilities;
  v["serverInfo"] = identity(info);
  if (info.instructions) v["instructions"] = *info.instructions;
  return v;
}

Value discover_result(const ServerInfo& info) {
  Value v = Value::object();
  v["resultType"] = "complete";
  Value versions = Value::array();
  for (auto version : kProtocolVersions) versions.push_back(version);
  v["supportedVersions"] = std::move(versions);
  v["capabilities"] = info.capabilities;
  if (info.instructions) v["instructions"] = *info.instructions;
  v["ttlMs"] = 0;
  v["cacheScope"] = "private";
  Value meta = Value::object();
  // The server's identity goes under `_meta` rather than at the top level of the answer.
  meta["io.modelcontextprotocol/serverInfo"] = identity(info);
  v["_meta"] = std::move(meta);
  return v;
}

ServerSession::ServerSession(std::shared_ptr<Server> server) : server_(std::move(server)) {}

std::optional<std::string> ServerSession::receive(std::string_view text) {
  return decode_then(text, [this](const jsonrpc::Message& m) { return receive(m); });
}

std::optional<std::string> ServerSession::receive(const jsonrpc::Message& message) {
  return answer_requests(message, [this](const Request& r) { return answer(r); });
}

std::string ServerSession::answer(const Request& request) {
  const bool is_initialize = request.method == "initialize";
  RequestContext context;
  {
    support::Lock lock(mutex_);
    // The check and the read of the version share one lock. Before a successful initialize, any
    // method other than initialize, ping and server/discover gets -32600 with its id.
    if (!is_initialize && !state_.initialized && request.method != "ping" &&
        request.method != "server/discover")
      return jsonrpc::encode_error(
          request.id, jsonrpc::invalid_request("the session is not initialized yet; send "
                                               "`initialize` first"));
    // Requests other than initialize run with the version settled by the last successful
    // initialize.
    context.protocol_version = state_.protocol_version;
  }
  // The lock is already released, so handlers of several requests can run at once, and the state
  // may change while one runs.
  if (!is_initialize) return encode(request, dispatch(*server_, request, context));

  // Params that are not an object are refused before dispatch, so the server never sees the
  // request and the state is unchanged.
  if (bad_initialize_params(request))
    return jsonrpc::encode_error(request.id, jsonrpc::params_not_object(request.method));
  // The version is settled from this request rather than the stored state, so a repeated
  // initialize can change it.
  context.protocol_version = settle_version(requested_version(request));
  Answer result = dispatch(*server_, request, context);
  // State is recorded only when the answer succeeded, so a failed initialize leaves the session as
  // it was. The peer is the request's params, or an empty object when none were given.
  if (result) {
    support::Lock lock(mutex_);
    state_.initialized = true;
    state_.protocol_version = context.protocol_version;
    state_.peer = request.params ? *request.params : Value::object();
  }
  return encode(request, std::move(result));
}

std::optional<std::string> ServerSession::stateless(Server& server, std::string_view text) {
  return decode_then(text, [&server](const jsonrpc::Message& m) { return stateless(server, m); });
}

std::optional<std::string> ServerSession::stateless(Server& server,
                                                    const jsonrpc::Message& message) {
  return answer_requests(message, [&server](const Request& r) {
    if (bad_initialize_params(r))
      return jsonrpc::encode_error(r.id, jsonrpc::params_not_object(r.method));
    // No initialization check is made: initialize settles its version from its own params, and
    // every other request runs with kDefaultVersion.
    RequestContext context{std::string(r.method == "initialize"
                                           ? settle_version(requested_version(r))
                                           : kDefaultVersion),
                           true};
    return encode(r, dispatch(server, r, context));
  });
}

bool ServerSession::initialized() const {
  // Each accessor copies the state under the lock, so the caller's copy stays valid while a later
  // initialize updates it.
  support::Lock lock(mutex_);
  return state_.initialized;
}

std::string ServerSession::protocol_version() const {
  support::Lock lock(mutex_);
  return state_.protocol_version;
}

std::optional<Value> ServerSession::peer() const {
  support::Lock lock(mutex_);
  return state_.peer;
}

}  // namespace lorimet::mcp
