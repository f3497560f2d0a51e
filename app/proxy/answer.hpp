#pragma once
// Reading the one JSON-RPC message an MCP answer over HTTP carries: a JSON body, or an event
// stream whose data lines hold messages.
//
// An event stream may carry messages the daemon sends before its response (notifications,
// requests); the response is the first message with `result` or `error`. Only lines that
// begin with exactly "data:" count; the payload is the rest of the line trimmed of white
// space, and an empty one (a priming event) is passed over. A payload that is not JSON ends
// the reading with a failure, even when a later one would parse. A payload split over
// several data lines is not joined.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/proxy/error.hpp"
#include "support/json.hpp"

namespace lorimet::proxy {

// The message of an answer's text: with leading white space skipped, text that begins with
// "{" is one JSON value; anything else is read as an event stream. Failures are Unexpected:
// "the answer did not parse: {}", "an event-stream payload did not parse: {}", "the answer
// was neither JSON nor an event stream: {}" (the first 200 characters of the text).
// When the stream holds messages but no response, the first message is the result (the
// caller then finds no result in it).
[[nodiscard]]
std::expected<support::json::Value, UpstreamError> parse_message(std::string_view text);

// Follows the bytes of an answer's body as they arrive and tells as soon as they settle the
// message: an event stream is settled by its response or by a payload that does not parse,
// so a stream the daemon keeps open afterwards need not be waited for. A JSON body is
// settled only by its end, which the caller sees for itself.
class AnswerScan {
 public:
  // `body` is everything read so far (it only grows between calls). Returns the length of
  // the prefix that settles the message, or nullopt while more is needed.
  std::optional<std::size_t> settled(std::string_view body);

  // Once settled: what parse_message gives for the settled prefix (the line that settled it
  // was read then, and is not read again). Takes it out; nullopt before settling or after a
  // take.
  std::optional<std::expected<support::json::Value, UpstreamError>> take();

 private:
  enum class Form { Undecided, Json, Events };
  Form form_ = Form::Undecided;
  // Bytes before this offset have been looked at: the white space that decides nothing yet,
  // then the lines already read.
  std::size_t scanned_ = 0;
  std::size_t searched_ = 0;  // no line feed from scanned_ up to here
  std::optional<std::expected<support::json::Value, UpstreamError>> message_;
};

}  // namespace lorimet::proxy
