/*
 * Answers the Lorimet methods of MCP on top of one shared tool Session. handle_request handles
 * initialize, tools/list, prompts/list, prompts/get and tools/call, and returns nullopt for
 * anything else so the protocol session's defaults apply. initialize first runs adopt, which sets
 * the writer name, namespace and session id from the client's parameters. tools/call reads its
 * parameters with read_tool_call, runs the tool on the session, and call_outcome sorts the outcome
 * into a tool result or a JSON-RPC error. tool_result writes that result straight to JSON text.
 */
#include "app/mcp/server.hpp"

#include <utility>

#include "app/mcp/instructions.hpp"
#include "app/mcp/prompts.hpp"
#include "app/persist/namespace.hpp"
#include "app/tools/readers.hpp"
#include "app/tools/table.hpp"
#include "support/unicode.hpp"
#include "support/version.hpp"

namespace lorimet::mcp {

namespace {

using tools::dispatch::ToolError;

using tools::dispatch::given;
using tools::dispatch::member;
using tools::dispatch::string_member;

// {"<name>": value}, without copying the value.
Value wrapped(std::string_view name, Value value) {
  Value out = Value::object();
  out[name] = std::move(value);
  return out;
}

}  // namespace

// {"content":[{"type":"text","text":<compact>}],"structuredContent":<compact>,"isError":<flag>},
// written straight as text so the structured content is written once. The value goes as soon as
// its text is written, and the result keeps room in front for the envelope and the event line
// that wrap it on its way out (encode_encoded_result, the daemon's event answer), so a large
// result is not copied again to be sent.
EncodedResult tool_result(Value structured, bool is_error) {
  namespace json = support::json;
  // The compact text is made once and used twice: escaped as a JSON string inside `content`, and
  // raw as structuredContent. Resetting `structured` frees the value before the larger buffer is
  // filled.
  std::string compact = json::compact(structured);
  structured = Value();
  EncodedResult out;
  // Reserves room for both copies of the compact text plus kEnvelopeRoom, so the envelope added
  // later around this text can often go in without a reallocation.
  out.json.reserve(2 * compact.size() + kEnvelopeRoom);
  out.json += R"({"content":[{"type":"text","text":)";
  json::append_string(out.json, compact);
  out.json += R"(}],"structuredContent":)";
  out.json += compact;
  out.json += is_error ? R"(,"isError":true})" : R"(,"isError":false})";
  return out;
}

namespace {

Answer call_outcome(std::string_view name, tools::dispatch::Result<Value> outcome) {
  if (outcome) return tool_result(std::move(*outcome), false);
  const ToolError& error = outcome.error();
  // Unknown tools and plain message errors become protocol errors (-32602). Every other tool error
  // becomes a tool result with isError true, carrying the error text and the tool name.
  if (error.get_if<ToolError::UnknownTool>() || error.get_if<ToolError::Message>())
    return std::unexpected(jsonrpc::invalid_params(error.text()));
  Value object = Value::object();
  object["error"] = error.text();
  object["tool"] = name;
  // "secret" is added only when the error carries a found item, written by its to_json.
  if (const auto* found = error.found()) object["secret"] = found->to_json();
  return tool_result(std::move(object), true);
}

std::unexpected<jsonrpc::ErrorObject> bad_params(const ToolError& error) {
  return std::unexpected(jsonrpc::invalid_params(error.text()));
}

const Value& params_of(const jsonrpc::Request& request) {
  // The empty object is static so the returned reference stays valid. Params that are absent or
  // not an object read as empty, so every member lookup finds nothing.
  static const Value empty = Value::object();
  return request.params && request.params->is_object() ? *request.params : empty;
}

// A request whose params are given but are not an object.
bool params_given_not_object(const jsonrpc::Request& request) {
  // Absent params pass; only params that are given but are not an object, such as an array, count.
  return request.params && !request.params->is_object();
}

}  // namespace

ServerInfo server_info(std::string_view namespace_) {
  ServerInfo info;
  info.name = kServerName;
  info.title = std::string(kServerTitle);
  info.version = support::kVersion;
  info.capabilities = Value::object();
  info.capabilities["prompts"] = Value::object();
  info.capabilities["tools"] = Value::object();
  info.instructions = instructions(namespace_);
  return info;
}

LorimetServer::LorimetServer(std::shared_ptr<Session> session) : session_(std::move(session)) {}

ServerInfo LorimetServer::get_info() const { return server_info(session_->namespace_()); }

void adopt(Session& session, const Value& params) {
  const Value* client_info = member(params, "clientInfo");
  // The fallback writer name is clientInfo's name, or empty when clientInfo or its name is
  // missing.
  const std::string_view fallback =
      client_info ? string_member(*client_info, "name").value_or("") : std::string_view();

  const Value* capabilities = member(params, "capabilities");
  const Value* experimental = capabilities ? member(*capabilities, "experimental") : nullptr;
  const Value* identity = experimental ? member(*experimental, "lorimet/session") : nullptr;
  if (identity == nullptr || !identity->is_object()) {
    session.set_writer(fallback);
  } else {
    auto client = string_member(*identity, "client");
    // A client name made only of white space falls back to the clientInfo name.
    if (client && !support::unicode::trim_white_space(*client).empty())
      session.set_writer(*client);
    else
      session.set_writer(fallback);
    // The namespace is adopted only when validate returns a false value for it; otherwise the
    // session keeps its current namespace.
    if (auto ns = string_member(*identity, "namespace"); ns && !persist::namespace_::validate(*ns))
      session.set_namespace(std::string(*ns));
    // The session id is taken as given, with no trimming or check.
    if (auto id = string_member(*identity, "session")) session.set_session_id(*id);
  }
  // Reached on every path, after the identity is set, so the announcement carries the adopted
  // names.
  session.announce();
}

std::expected<ToolCall, jsonrpc::ErrorObject> read_tool_call(const Value& params) {
  auto name = string_member(params, "name");
  if (!name) return bad_params(tools::dispatch::required("name", "a string"));
  // given() treats a JSON null like an absent member, so only a present non-object value is
  // refused.
  const Value* arguments = given(params, "arguments");
  if (arguments != nullptr && !arguments->is_object())
    return bad_params(tools::dispatch::must_be("arguments", "an object", *arguments));
  // The name is a view into `params`, and `arguments` points into it, so the ToolCall must not
  // outlive `params`.
  return ToolCall{*name, arguments};
}

bool answers_at_once(const jsonrpc::Request& request) {
  if (request.method != "tools/call" || params_given_not_object(request)) return false;
  const auto name = string_member(params_of(request), "name");
  // A missing or non-string name gives false, so such a call takes the ordinary path and is
  // refused there.
  return name && tools::reads_memory_only(*name);
}

Value tool_list() {
  Value out = Value::array();
  for (auto& def : tools::all()) {
    Value d = Value::object();
    d["name"] = def.name;
    d["title"] = def.title;
    d["description"] = std::move(def.description);
    d["inputSchema"] = std::move(def.input_schema);
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<Answer> LorimetServer::handle_request(const jsonrpc::Request& request,
                                                    const RequestContext& context) {
  const std::string& method = request.method;
  try {
    if (method == "initialize") {
      adopt(*session_, params_of(request));
      // adopt runs before get_info, so the instructions in the answer use the namespace just
      // adopted.
      return initialize_result(get_info(), context.protocol_version);
    }
    if (method == "tools/list") return wrapped("tools", tool_list());
    if (method == "prompts/list") return wrapped("prompts", mcp::prompts::list());
    // Any other method gets nullopt, leaving ping, server/discover and unknown methods to the
    // defaults in dispatch.
    if (method != "tools/call" && method != "prompts/get") return std::nullopt;

    // Checked before the name is read, so a params array gets "takes an object of parameters"
    // rather than "`name` is required".
    if (params_given_not_object(request))
      return std::unexpected(jsonrpc::params_not_object(method));
    const Value& params = params_of(request);
    if (method == "prompts/get") {
      auto name = string_member(params, "name");
      if (!name) return bad_params(tools::dispatch::required("name", "a string"));
      // A null `arguments` counts as none. The namespace is read from the session at call time,
      // and an unknown prompt name becomes -32602 with the text that lists the prompts.
      auto got = mcp::prompts::get(*name, given(params, "arguments"), session_->namespace_());
      if (!got) return std::unexpected(jsonrpc::invalid_params(std::move(got.error())));
      return std::move(*got);
    }
    auto call = read_tool_call(params);
    if (!call) return std::unexpected(std::move(call.error()));
    // Calls without arguments get an empty object, which is static so the reference stays valid
    // for the whole call.
    static const Value no_arguments = Value::object();
    return call_outcome(call->name,
                        session_->call(call->name, call->arguments ? *call->arguments : no_arguments));
  } catch (const std::exception& e) {
    return std::unexpected(jsonrpc::internal_error(e.what()));
  } catch (...) {
    return std::unexpected(jsonrpc::internal_error());
  }
}

}  // namespace lorimet::mcp
