/*
 * Turns JSON-RPC 2.0 text into a Request, Notification, Response or ErrorResponse and writes them
 * back as compact JSON. decode reads an object member by member into an Envelope that keeps only
 * the six members the protocol uses, then classify chooses the kind by which of them are present.
 * Input that is not an object is parsed whole, so batches and stray values get Invalid Request
 * while text that is not JSON gets Parse error. A Refusal either holds an ErrorResponse to send
 * back or is empty, meaning the message is dropped without a reply. encode_internal_error_in
 * writes a fixed error into a caller's buffer without allocating.
 */
#include "app/mcp/jsonrpc.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "support/de_error.hpp"
#include "support/json_read.hpp"

namespace lorimet::mcp::jsonrpc {

namespace json = support::json;
using support::json::find_member;

// Only a string or an integer is an id; null, a fraction, a boolean, an array or an object gives
// none.
std::optional<Id> Id::from(const Value& v) {
  if (v.is_string() || v.is_number_integer()) return Id(v);
  return std::nullopt;
}

namespace {

// Example: ("Invalid Request", "batches are not supported") gives "Invalid Request: batches are
// not supported"; an empty detail leaves the bare text.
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

// An empty Refusal means nothing is sent back.
std::unexpected<Refusal> drop() { return std::unexpected(Refusal{std::nullopt}); }

// The members of a message object that mean something here; the others are read and dropped.
struct Envelope {
  std::optional<Value> jsonrpc, id, method, params, result, error;

  // Returns the address of the matching slot so a caller can test whether it is already filled,
  // and nullptr for any other name.
  std::optional<Value>* slot(std::string_view name) {
    if (name == "jsonrpc") return &jsonrpc;
    if (name == "id") return &id;
    if (name == "method") return &method;
    if (name == "params") return &params;
    if (name == "result") return &result;
    if (name == "error") return &error;
    return nullptr;
  }

  // Values are moved out, so `object` is left holding moved-from values.
  static Envelope of(Value& object) {
    Envelope e;
    for (auto& [key, value] : object.items())
      if (auto* s = e.slot(key)) *s = std::move(value);
    return e;
  }

  bool version_ok() const {
    // Only the string "2.0" passes; the number 2.0 does not.
    return jsonrpc && jsonrpc->is_string() && jsonrpc->get_ref<const std::string&>() == "2.0";
  }
};

// Reads one message object member by member, so the envelope itself is never built as a JSON
// value. Keeps the strict reader's rules: a repeated member name is refused, nesting is limited.
support::json_read::Status read_envelope(std::string_view text, Envelope& out) {
  namespace jr = support::json_read;
  jr::Reader r(text);
  if (auto open = r.enter("a map", true, false); !open) return std::unexpected(open.error());
  // Names of members that are not kept, held only so a repeat of one can be refused.
  std::vector<std::string> others;
  jr::Status body = [&]() -> jr::Status {
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      std::optional<Value>* slot = out.slot(**key);
      // A known member is repeated when its slot already holds a value; any other member when its
      // name is already in `others`, found by linear search.
      const bool repeated = slot ? slot->has_value()
                                 : std::find(others.begin(), others.end(), **key) != others.end();
      // Refused at the key, before its value is read, as the strict reader does.
      if (repeated) return std::unexpected(jr::Error{support::de::duplicate_field(**key)});
      if (auto c = r.colon(); !c) return c;
      if (slot == nullptr) {
        others.push_back(std::move(**key));
        if (auto s = r.skip(); !s) return s;
      } else {
        // A null value is put in the slot first so the reader can fill it in place.
        slot->emplace();
        if (auto s = r.value(**slot); !s) return s;
      }
    }
  }();
  // end_object and leave run whatever the body returned, so the nesting entered above is always
  // left. A body error is reported before an end error.
  auto end = r.end_object();
  r.leave();
  if (!body) return std::unexpected(r.fix(std::move(body.error())));
  if (!end) return end;
  return r.finish();
}

std::expected<Message, Refusal> decode_request_or_notification(Envelope& m) {
  const bool has_id = m.id.has_value();
  // An id of the wrong type leaves has_id true and id empty, so the refusal below goes back with a
  // null id.
  std::optional<Id> id = has_id ? Id::from(*m.id) : std::nullopt;
  auto fail = [&](std::string_view why) -> std::expected<Message, Refusal> {
    // Without an id the message is a notification, and a malformed notification gets no reply.
    if (!has_id) return drop();
    return refuse(id, invalid_request(why));
  };
  if (has_id && !id) return fail("the id must be a string or an integer");
  if (!m.version_ok()) return fail("`jsonrpc` must be \"2.0\"");
  // classify calls this only when `method` is present, so the dereference holds.
  if (!m.method->is_string()) return fail("`method` must be a string");
  // Params: an object or an array; null counts as absent.
  std::optional<Value> params;
  // "params": null is treated like a missing member, so it is not written back out.
  if (m.params && !m.params->is_null()) {
    if (!m.params->is_object() && !m.params->is_array())
      return fail("`params` must be an object or an array");
    params = std::move(*m.params);
  }
  std::string name = std::move(m.method->get_ref<std::string&>());
  if (!has_id) return Notification{std::move(name), std::move(params)};
  return Request{std::move(*id), std::move(name), std::move(params)};
}

std::expected<Message, Refusal> decode_response(Envelope& m) {
  // The peer answers something we sent; a malformed answer gets no answer of its own.
  if (!m.version_ok() || !m.id) return drop();
  auto id = Id::from(*m.id);
  // Having both `result` and `error`, or neither, is malformed.
  if (m.result.has_value() == m.error.has_value()) return drop();
  if (m.result) {
    if (!id) return drop();
    return Response{std::move(*id), std::move(*m.result)};
  }
  Value& e = *m.error;
  if (!e.is_object()) return drop();
  const Value* c = find_member(e, "code");
  const Value* text = find_member(e, "message");
  if (c == nullptr || !c->is_number_integer() || text == nullptr || !text->is_string())
    return drop();
  // A number too large for 64 signed bits is no code of this protocol.
  if (c->is_number_unsigned() && c->get<std::uint64_t>() > INT64_MAX) return drop();
  ErrorObject error{c->get<std::int64_t>(), text->get<std::string>(), std::nullopt};
  // `data` is kept whatever its JSON type.
  if (auto d = e.find("data"); d != e.end()) error.data = std::move(*d);
  // A null id is allowed on an error, since it answers a request whose id could not be read; any
  // other unusable id drops the error.
  if (!id && !m.id->is_null()) return drop();
  return ErrorResponse{std::move(id), std::move(error)};
}

std::expected<Message, Refusal> classify(Envelope& m) {
  // `method` decides first: an object that has both `method` and `result` is read as a request or
  // notification.
  if (m.method) return decode_request_or_notification(m);
  if (m.result || m.error) return decode_response(m);
  // The refusal carries the sender's id when it is usable, so the sender can match it to its
  // request.
  auto id = m.id ? Id::from(*m.id) : std::nullopt;
  return refuse(std::move(id), invalid_request("a message needs `method`, `result` or `error`"));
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
  // A message is an object: read it member by member. Anything else is parsed whole to tell a
  // batch or a stray value from text that is not JSON.
  const auto first = text.find_first_not_of(" \t\r\n");
  // Leading whitespace is skipped; only an opening '{' takes the streaming path.
  if (first != std::string_view::npos && text[first] == '{') {
    Envelope envelope;
    // Every reading error on this path, including a repeated member, becomes a Parse error with a
    // null id.
    if (auto s = read_envelope(text, envelope); !s) return refuse(std::nullopt, parse_error(s.error().text()));
    return classify(envelope);
  }
  auto value = support::json_read::parse(text);
  if (!value) return refuse(std::nullopt, parse_error(value.error().text()));
  return decode_value(std::move(*value));
}

std::expected<Message, Refusal> decode_value(Value value) {
  if (value.is_array())
    return refuse(std::nullopt, invalid_request("batches are not supported"));
  if (!value.is_object())
    return refuse(std::nullopt, invalid_request("a message must be a JSON object"));
  Envelope envelope = Envelope::of(value);
  return classify(envelope);
}

namespace {
// The head shared by both result encoders, ending just before the result value.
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

// The text is copied verbatim, so it must already be valid JSON.
std::string encode_encoded_result(const Id& id, std::string_view result_json) {
  std::string out = result_head(id);
  out += result_json;
  out += '}';
  return out;
}

// Reuses the caller's buffer: the head is inserted in front, one shift of the existing bytes,
// rather than copying the result into a new string.
std::string encode_encoded_result(const Id& id, std::string&& result_json) {
  std::string out = std::move(result_json);
  out.insert(0, result_head(id));
  out += '}';
  return out;
}

std::string encode_error(const std::optional<Id>& id, const ErrorObject& error) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_id(out, id);
  out += R"(,"error":{"code":)";
  // The code is written as a plain decimal integer, which can be negative.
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

// The caller's buffer must be big enough for the head, a "null" id and the tail.
std::string_view encode_internal_error_in(const Id& id,
                                          std::span<char, kInPlaceErrorBytes> buffer) noexcept {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view kTail = R"(,"error":{"code":-32603,"message":"Internal error"}})";
  constexpr std::string_view kNull = "null";
  char* at = buffer.data();
  // `end` keeps room for kTail, so the tail always fits however the id is written.
  char* const end = at + buffer.size() - kTail.size();
  const auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(kHead);
  char* const id_at = at;
  bool written = false;
  const Value& v = id.value();
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // to_chars fails when the digits would pass `end`, and the id then falls back to null.
    const auto [ptr, ec] = v.is_number_unsigned() ? std::to_chars(at, end, v.get<std::uint64_t>())
                                                  : std::to_chars(at, end, v.get<std::int64_t>());
    written = ec == std::errc();
    if (written) at = ptr;
  } else if (v.is_string()) {
    // Only ASCII from space on, without `"` and `\`: what encode_error copies as it is.
    const std::string& text = v.get_ref<const std::string&>();
    // The +2 is for the two quotes. A string that would need escaping is not escaped here; it
    // falls back to a null id instead.
    written = text.size() + 2 <= static_cast<std::size_t>(end - at) &&
              std::all_of(text.begin(), text.end(),
                          [](char ch) {
                            const auto c = static_cast<unsigned char>(ch);
                            return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
                          });
    if (written) {
      *at++ = '"';
      put(text);
      *at++ = '"';
    }
  }
  if (!written) {
    // Rewinds past anything partly written, so an id like a"b is written as null.
    at = id_at;
    put(kNull);
  }
  put(kTail);
  // The view points into `buffer` and is valid only as long as the buffer is.
  return {buffer.data(), static_cast<std::size_t>(at - buffer.data())};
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
  // Each alternative goes to its own encoder; ErrorResponse keeps its optional id, which is
  // written as null when absent.
  return std::visit(Visit{}, message);
}

}  // namespace lorimet::mcp::jsonrpc
