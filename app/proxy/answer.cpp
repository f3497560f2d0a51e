#include "app/proxy/answer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::proxy {

namespace {

namespace json = support::json;
namespace uni = support::unicode;

constexpr std::size_t kShownChars = 200;

UpstreamError unexpected_answer(std::string message) {
  return UpstreamError::Unexpected{std::move(message)};
}

// What one line of an event stream says.
struct Line {
  enum class Kind { Nothing, Response, Other, Bad };
  Kind kind = Kind::Nothing;
  json::Value message;  // Response, Other
  std::string error;    // Bad: the JSON reader's text
};

bool is_response(const json::Value& v) {
  return v.is_object() && (v.contains("result") || v.contains("error"));
}

// The text without Unicode white space at either end: valid UTF-8 (nearly every payload) in
// place, anything else read lossily into `owned`.
std::string_view trimmed(std::string_view text, std::string& owned) {
  const std::string_view middle = uni::strip_white_space(text);
  if (uni::valid_utf8(middle)) return middle;
  owned = uni::lossy_utf8(middle);
  return owned;
}

// One line without its line feed (already valid UTF-8); a carriage return before it is
// dropped here.
Line read_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("data:")) return {};
  std::string owned;
  const std::string_view payload = trimmed(line.substr(5), owned);
  if (payload.empty()) return {};
  auto parsed = support::json_read::parse(payload);
  if (!parsed) return {Line::Kind::Bad, {}, parsed.error().text()};
  const bool response = is_response(*parsed);
  return {response ? Line::Kind::Response : Line::Kind::Other, std::move(*parsed), {}};
}

// A line read lossily: in place when it is valid UTF-8 already.
Line read_lossy_line(std::string_view line) {
  if (uni::valid_utf8(line)) return read_line(line);
  return read_line(uni::lossy_utf8(line));
}

UpstreamError bad_payload(std::string_view why) {
  return unexpected_answer(fmt::format("an event-stream payload did not parse: {}", why));
}

// Where the text starts after leading white space, or nullopt when the bytes so far do not
// tell yet (they end in white space or inside a character).
std::optional<std::size_t> content_start(std::string_view text, bool complete) {
  std::size_t at = 0;
  while (at < text.size()) {
    const uni::Step step = uni::next(text.substr(at));
    if (!step.scalar) {
      // An unfinished character at the end may still become white space.
      if (!complete && text.size() - at < 4 && step.len == text.size() - at) return std::nullopt;
      return at;
    }
    if (!uni::is_white_space(*step.scalar)) return at;
    at += step.len;
  }
  return complete ? std::optional<std::size_t>(at) : std::nullopt;
}

}  // namespace

std::expected<json::Value, UpstreamError> parse_message(std::string_view text) {
  const std::size_t start = *content_start(text, true);
  if (text.substr(start).starts_with('{')) {
    auto parsed = support::json_read::parse(text.substr(start));
    if (!parsed)
      return std::unexpected(
          unexpected_answer(fmt::format("the answer did not parse: {}", parsed.error().text())));
    return std::move(*parsed);
  }
  std::optional<json::Value> first;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    Line line = read_line(text.substr(from, nl - from));
    from = nl + 1;
    switch (line.kind) {
      case Line::Kind::Nothing:
        break;
      case Line::Kind::Bad:
        return std::unexpected(bad_payload(line.error));
      case Line::Kind::Response:
        return std::move(line.message);
      case Line::Kind::Other:
        if (!first) first = std::move(line.message);
        break;
    }
  }
  if (first) return std::move(*first);
  return std::unexpected(unexpected_answer(fmt::format("the answer was neither JSON nor an event stream: {}",
                                                uni::cut_scalars(text, kShownChars))));
}

std::optional<std::size_t> AnswerScan::settled(std::string_view body) {
  // Each call looks only at bytes it has not seen, so a long body is read in linear time.
  if (form_ == Form::Undecided) {
    const auto start = content_start(body.substr(scanned_), false);
    if (!start) {
      // All white space so far, perhaps with an unfinished character at the end.
      while (scanned_ < body.size() && body.size() - scanned_ >= 4) {
        const uni::Step step = uni::next(body.substr(scanned_));
        scanned_ += step.len;
      }
      return std::nullopt;
    }
    form_ = body.substr(scanned_ + *start).starts_with('{') ? Form::Json : Form::Events;
    scanned_ = searched_ = 0;
  }
  if (form_ == Form::Json) return std::nullopt;
  for (;;) {
    const std::size_t nl = body.find('\n', std::max(scanned_, searched_));
    if (nl == std::string_view::npos) {
      searched_ = body.size();
      return std::nullopt;
    }
    // Lines are cut at line feeds before decoding: no invalid sequence spans one.
    Line line = read_lossy_line(body.substr(scanned_, nl - scanned_));
    scanned_ = searched_ = nl + 1;
    // The lines before were blank or other messages: parse_message of the prefix gives this
    // line's outcome, so it is kept for the caller instead of being read twice.
    if (line.kind == Line::Kind::Response) {
      message_.emplace(std::move(line.message));
      return scanned_;
    }
    if (line.kind == Line::Kind::Bad) {
      message_.emplace(std::unexpected(bad_payload(line.error)));
      return scanned_;
    }
  }
}

std::optional<std::expected<json::Value, UpstreamError>> AnswerScan::take() {
  auto out = std::move(message_);
  message_.reset();
  return out;
}

}  // namespace lorimet::proxy
