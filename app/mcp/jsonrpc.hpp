#pragma once
// JSON-RPC 2.0 messages as MCP uses them, one codec for every side: the stdio server, the
// daemon's HTTP transport and the proxy's upstream client.
//
// Reading goes through the strict JSON reader (nesting limit 128, a repeated member name
// refused). One message is one JSON object; a batch (an array) is refused as an invalid
// request. Ids are strings or integers and are kept as the JSON value they came as, so an
// answer echoes "7" as a string and 7 as a number. Errors this codec makes carry no `data`.
//
// What decoding refuses comes back as the error answer to send, or as nothing to send:
//   text that is not JSON                       -32700, id null
//   not an object, a batch, a bad request       -32600, with the id when it could be read
//   a malformed notification or response        nothing (notifications are never answered)
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"

namespace lorimet::mcp::jsonrpc {

using Value = support::json::Value;

namespace code {
inline constexpr std::int64_t parse_error = -32700;
inline constexpr std::int64_t invalid_request = -32600;
inline constexpr std::int64_t method_not_found = -32601;
inline constexpr std::int64_t invalid_params = -32602;
inline constexpr std::int64_t internal_error = -32603;
}  // namespace code

// The largest message the daemon's MCP endpoint reads over HTTP (its request body, 4 MiB); a
// larger one is refused unread with HTTP 413, and the proxy's upstream client names the limit.
inline constexpr std::size_t kMaxHttpMessage = std::size_t{4} << 20;

// A request id: a JSON string or integer, kept as given.
class Id {
 public:
  // nullopt for anything but a string or an integer (null, a float, a boolean, ...).
  static std::optional<Id> from(const Value& v);
  static Id number(std::int64_t n) { return Id(Value(n)); }
  static Id text(std::string s) { return Id(Value(std::move(s))); }

  const Value& value() const { return value_; }
  bool operator==(const Id& other) const { return value_ == other.value_; }

 private:
  explicit Id(Value v) : value_(std::move(v)) {}
  Value value_;
};

struct ErrorObject {
  std::int64_t code = code::internal_error;
  std::string message;
  std::optional<Value> data;  // kept when read; this codec never makes one
};

struct Request {
  Id id;
  std::string method;
  std::optional<Value> params;  // an object or an array; absent when not given or null
};

struct Notification {
  std::string method;
  std::optional<Value> params;
};

struct Response {
  Id id;
  Value result;
};

struct ErrorResponse {
  std::optional<Id> id;  // nullopt: the id was unknown (written as null)
  ErrorObject error;
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

// Why a text is no message: the error answer to send back, or nothing to send.
struct Refusal {
  std::optional<ErrorResponse> answer;
};

[[nodiscard]] std::expected<Message, Refusal> decode(std::string_view text);
// The same for a value already parsed (by the strict reader).
[[nodiscard]] std::expected<Message, Refusal> decode_value(Value value);

// Compact JSON text of one message, members in the order jsonrpc, id, method/result/error,
// params.
std::string encode(const Message& message);
std::string encode_result(const Id& id, const Value& result);
// The same with the result already written as JSON text (inserted as it is).
std::string encode_encoded_result(const Id& id, std::string_view result_json);
// The same around a result text that is given up: the envelope is put around it in place, so a
// large result is not copied (it moves within its buffer when the capacity allows).
std::string encode_encoded_result(const Id& id, std::string&& result_json);
std::string encode_error(const std::optional<Id>& id, const ErrorObject& error);
// Room for the answer below.
inline constexpr std::size_t kInPlaceErrorBytes = 256;
// encode_error of internal_error() to `id`, built in `buffer` without taking memory or throwing:
// the last answer a request gets when not even that could be built otherwise. An id that would
// need escapes or more room is written as null, as one that could not be read.
std::string_view encode_internal_error_in(const Id& id,
                                          std::span<char, kInPlaceErrorBytes> buffer) noexcept;
std::string encode_request(const Id& id, std::string_view method,
                           const std::optional<Value>& params);
std::string encode_notification(std::string_view method, const std::optional<Value>& params);

// The errors of the protocol with their usual messages; `detail`, when given, follows ": ".
ErrorObject parse_error(std::string_view detail = {});
ErrorObject invalid_request(std::string_view detail = {});
ErrorObject method_not_found(std::string_view method);
ErrorObject invalid_params(std::string message);
// -32602 "`{method}` takes an object of parameters"
ErrorObject params_not_object(std::string_view method);
ErrorObject internal_error(std::string_view detail = {});

}  // namespace lorimet::mcp::jsonrpc
