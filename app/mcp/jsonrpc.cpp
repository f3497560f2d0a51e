#include "app/mcp/jsonrpc.hpp"

#include <utility>

#include "support/json_read.hpp"

namespace lorimet::mcp::jsonrpc {

namespace json = support::json;

std::optional<Id> Id::from(const Value& v) {
  if (v.is_string() || v.is_number_integer()) return Id(v);
  return std::nullopt;
}

namespace {

ErrorObject with_detail(std::int64_t code, std::string_view text, std::string_view detail) {
  std::string message(text);
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  return ErrorObject{code, std::move(message), std::nullopt};
}

std::unexpected<Refusal> refuse(std::optional<Id> id, ErrorObject error) {
  return std::unexpected(Refusal{ErrorResponse{std::move(id), std::move(error)}});
}

std::unexpected<Refusal> drop() { return std::unexpected(Refusal{std::nullopt}); }

const Value* member(const Value& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool version_ok(const Value& object) {
  const Value* v = member(object, "jsonrpc");
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == "2.0";
}

// Params: an object or an array; null counts as absent. False for anything else.
bool take_params(Value& object, std::optional<Value>& out) {
  auto it = object.find("params");
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_object() && !it->is_array()) return false;
  out = std::move(*it);
  return true;
}

std::expected<Message, Refusal> decode_request_or_notification(Value& object) {
  const bool has_id = object.contains("id");
  std::optional<Id> id = has_id ? Id::from(object["id"]) : std::nullopt;
  auto fail = [&](std::string_view why) -> std::expected<Message, Refusal> {
    if (!has_id) return drop();
    return refuse(id, invalid_request(why));
  };
  if (has_id && !id) return fail("the id must be a string or an integer");
  if (!version_ok(object)) return fail("`jsonrpc` must be \"2.0\"");
  Value& method = object["method"];
  if (!method.is_string()) return fail("`method` must be a string");
  std::optional<Value> params;
  if (!take_params(object, params)) return fail("`params` must be an object or an array");
  std::string name = std::move(method.get_ref<std::string&>());
  if (!has_id) return Notification{std::move(name), std::move(params)};
  return Request{std::move(*id), std::move(name), std::move(params)};
}

std::expected<Message, Refusal> decode_response(Value& object) {
  // The peer answers something we sent; a malformed answer gets no answer of its own.
  if (!version_ok(object)) return drop();
  const Value* raw_id = member(object, "id");
  if (raw_id == nullptr) return drop();
  auto id = Id::from(*raw_id);
  const bool has_result = object.contains("result");
  auto error_it = object.find("error");
  if (has_result == (error_it != object.end())) return drop();
  if (has_result) {
    if (!id) return drop();
    return Response{std::move(*id), std::move(object["result"])};
  }
  Value& e = *error_it;
  if (!e.is_object()) return drop();
  const Value* c = member(e, "code");
  const Value* m = member(e, "message");
  if (c == nullptr || !c->is_number_integer() || m == nullptr || !m->is_string()) return drop();
  // A number too large for 64 signed bits is no code of this protocol.
  if (c->is_number_unsigned() && c->get<std::uint64_t>() > INT64_MAX) return drop();
  ErrorObject error{c->get<std::int64_t>(), m->get<std::string>(), std::nullopt};
  if (auto d = e.find("data"); d != e.end()) error.data = std::move(*d);
  if (!id && !raw_id->is_null()) return drop();
  return ErrorResponse{std::move(id), std::move(error)};
}

void append_id(std::string& out, const std::optional<Id>& id) {
  if (id)
    json::append_compact(out, id->value());
  else
    out += "null";
}

void append_params(std::string& out, const std::optional<Value>& params) {
  if (!params) return;
  out += ",\"params\":";
  json::append_compact(out, *params);
}

}  // namespace

ErrorObject parse_error(std::string_view detail) {
  return with_detail(code::parse_error, "Parse error", detail);
}
ErrorObject invalid_request(std::string_view detail) {
  return with_detail(code::invalid_request, "Invalid Request", detail);
}
ErrorObject method_not_found(std::string_view method) {
  return with_detail(code::method_not_found, "Method not found", method);
}
ErrorObject invalid_params(std::string message) {
  return ErrorObject{code::invalid_params, std::move(message), std::nullopt};
}
ErrorObject params_not_object(std::string_view method) {
  std::string message = "`";
  message += method;
  message += "` takes an object of parameters";
  return invalid_params(std::move(message));
}
ErrorObject internal_error(std::string_view detail) {
  return with_detail(code::internal_error, "Internal error", detail);
}

std::expected<Message, Refusal> decode(std::string_view text) {
  auto value = support::json_read::parse(text);
  if (!value) return refuse(std::nullopt, parse_error(value.error().text()));
  return decode_value(std::move(*value));
}

std::expected<Message, Refusal> decode_value(Value value) {
  if (value.is_array())
    return refuse(std::nullopt, invalid_request("batches are not supported"));
  if (!value.is_object())
    return refuse(std::nullopt, invalid_request("a message must be a JSON object"));
  if (value.contains("method")) return decode_request_or_notification(value);
  if (value.contains("result") || value.contains("error")) return decode_response(value);
  auto id = value.contains("id") ? Id::from(value["id"]) : std::nullopt;
  return refuse(std::move(id), invalid_request("a message needs `method`, `result` or `error`"));
}

namespace {
std::string result_head(const Id& id) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  json::append_compact(out, id.value());
  out += ",\"result\":";
  return out;
}
}  // namespace

std::string encode_result(const Id& id, const Value& result) {
  std::string out = result_head(id);
  json::append_compact(out, result);
  out += '}';
  return out;
}

std::string encode_encoded_result(const Id& id, std::string_view result_json) {
  std::string out = result_head(id);
  out += result_json;
  out += '}';
  return out;
}

std::string encode_error(const std::optional<Id>& id, const ErrorObject& error) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_id(out, id);
  out += R"(,"error":{"code":)";
  out += std::to_string(error.code);
  out += ",\"message\":";
  json::append_string(out, error.message);
  if (error.data) {
    out += ",\"data\":";
    json::append_compact(out, *error.data);
  }
  out += "}}";
  return out;
}

std::string encode_request(const Id& id, std::string_view method,
                           const std::optional<Value>& params) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  json::append_compact(out, id.value());
  out += ",\"method\":";
  json::append_string(out, method);
  append_params(out, params);
  out += '}';
  return out;
}

std::string encode_notification(std::string_view method, const std::optional<Value>& params) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  json::append_string(out, method);
  append_params(out, params);
  out += '}';
  return out;
}

std::string encode(const Message& message) {
  struct Visit {
    std::string operator()(const Request& r) const {
      return encode_request(r.id, r.method, r.params);
    }
    std::string operator()(const Notification& n) const {
      return encode_notification(n.method, n.params);
    }
    std::string operator()(const Response& r) const { return encode_result(r.id, r.result); }
    std::string operator()(const ErrorResponse& e) const { return encode_error(e.id, e.error); }
  };
  return std::visit(Visit{}, message);
}

}  // namespace lorimet::mcp::jsonrpc
