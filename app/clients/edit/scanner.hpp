#pragma once
// Reading other programs' JSON and JSONC files (JSON with `//` and `/* */` comments and trailing
// commas) without building a tree: where each member and value begins and ends, so an editor can
// splice at byte positions and leave every other byte as it was. Also the helpers such splices
// need: comment stripping for a strict reader, indentation, and pretty JSON placed at an
// indentation.
//
// Every failure is one message: "this file is not valid JSON, so Lorimet will not touch it: {}
// at byte {}" with a reason and the byte offset where the scan stopped. Positions are byte
// offsets; an end is exclusive.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace lorimet::clients::edit {

// A UTF-8 byte-order mark, which some editors write at the start of a file. Readers begin after
// it and editors keep it where it stands.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Its length when `text` begins with one, else 0.
inline std::size_t byte_order_mark(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
}

// Arrays and objects nest at most this deep; the bracket that goes past is refused.
inline constexpr std::size_t kMaxDepth = 128;

// The scanner's message for `reason` at byte `at`.
std::string not_valid_json(std::string_view reason, std::size_t at);

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// One member of a scanned object.
struct Member {
  std::string key;              // decoded
  std::size_t key_start = 0;    // the key's opening quote
  std::size_t value_start = 0;  // the value's span, spaces and comments outside it
  std::size_t value_end = 0;
  bool operator==(const Member&) const = default;
};

// One scanned object: members in text order (a repeated key gives two members).
struct Object {
  std::optional<std::size_t> trailing_comma;  // a comma before the "}", spaces and comments aside
  std::vector<Member> members;
  std::size_t open = 0;   // the "{"
  std::size_t close = 0;  // the "}"

  // The members named `key`, in text order.
  std::vector<const Member*> named(std::string_view key) const;
};

// A cursor over a text, moved forward only. value, object and string neither skip what comes
// before nor what follows them: call skip() first where spaces or comments may stand.
class Scanner {
 public:
  // `strict`: every scalar must also be a JSON literal or number ("tru", "NaN" and "1.2.3" are
  // refused as "an invalid value" at their first byte); editors scan strictly before a splice.
  explicit Scanner(std::string_view text, std::size_t pos = 0, bool strict = false)
      : text(text), pos(pos), strict_(strict) {}

  std::string_view text;
  std::size_t pos;

  // Past spaces, tabs, line feeds, carriage returns and comments.
  [[nodiscard]] std::expected<void, std::string> skip();
  // The span of the value that begins at pos.
  [[nodiscard]] std::expected<Span, std::string> value();
  // The object that begins at pos.
  [[nodiscard]] std::expected<Object, std::string> object();
  // The decoded text of the string that begins at pos.
  [[nodiscard]] std::expected<std::string, std::string> string();

 private:
  [[nodiscard]] std::expected<Span, std::string> array();
  [[nodiscard]] std::expected<void, std::string> enter();
  std::unexpected<std::string> fail(std::string_view reason) const;

  bool strict_;
  std::size_t depth_ = 0;
};

// The text as compact JSON for a strict reader: a leading byte-order mark, comments, white space
// outside strings and trailing commas removed, strings copied as written. Fails with the
// scanner's messages.
[[nodiscard]] std::expected<std::string, std::string> strip_jsonc(std::string_view text);
// strip_jsonc, then the strict reader; none on any failure.
std::optional<support::json::Value> parse_jsonc(std::string_view text);

// Whether the text holds nothing but spaces, tabs, line feeds and carriage returns (the white
// space of JSON and of TOML): a configuration file to write afresh.
bool blank(std::string_view text);

// The indentation unit: the first line that begins with a space gives all its leading spaces,
// one beginning with a tab gives a tab; two spaces when no line is indented.
std::string detect_indent(std::string_view text);
// The spaces and tabs that begin the line holding `at`, never reaching past `at`.
std::string line_indent(std::string_view text, std::size_t at);
// `value` as pretty JSON, `indent` per level, every line after the first prefixed by `at`;
// joined by line feeds, with no line break at the end.
std::string pretty_at(const support::json::Value& value, std::string_view indent,
                      std::string_view at);

// `key` with `value` spliced in as the object's last member: on a line of its own, indented like
// the object's first member (or, in an empty object, one `unit` more than the line holding its
// "{"), `value` as pretty JSON at that indentation. An empty object loses whatever stood between
// its braces; a trailing comma after the last member is kept, the new member then getting one of
// its own; otherwise whatever followed the last value on its line (a comment) follows the new
// member.
std::string insert_member(std::string_view text, const Object& object, std::string_view key,
                          const support::json::Value& value, std::string_view unit);

// JSON equality as the editors judge it: objects by their members in any order, arrays in
// order, numbers equal only when both are integers or both are floating point.
bool same_value(const support::json::Value& a, const support::json::Value& b);

}  // namespace lorimet::clients::edit
