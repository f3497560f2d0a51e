/*
 * Scans JSON and JSONC text by byte offset without building a tree. Scanner moves one cursor
 * forward, records where each object's braces, members, keys and values stand, and uses skip() to
 * step over white space and comments between tokens. enter() limits how deep arrays and objects
 * may nest. Every failure goes through fail(), which stamps the message with pos at the moment of
 * the call, so each path first leaves pos on the byte it blames. strip_jsonc reuses the scanner to
 * give a strict reader compact text, and the remaining helpers measure indentation, render pretty
 * JSON after a prefix, splice a member into an object's text and compare parsed values.
 */
#include "app/clients/edit/scanner.hpp"

#include <fmt/format.h>

#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::clients::edit {

namespace {

using support::json::Value;

// Bytes a bare scalar may span: letters, digits, and the sign, point and exponent characters of
// numbers. value() takes the longest run of them, so `1.2.3` or `tru` is one token, and only
// strict mode refuses it.
bool is_scalar_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A JSON number or literal, exactly.
bool json_scalar(std::string_view s) {
  if (s == "true" || s == "false" || s == "null") return true;
  std::size_t i = 0;
  // Consumes a run of digits starting at i and reports whether there was at least one; each
  // required digit group of the grammar fails when this returns false.
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: in `012` the zero is taken and `12` is left, which the final `i
  // == s.size()` check refuses; `-0` passes.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  // A point needs at least one digit after it, so `1.` is refused while `1.5` passes.
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  // The exponent takes an optional sign and then needs digits: `1e` and `1e+` are refused and
  // `1E-7` passes.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Any leftover byte, such as the `x` in `1x` or the second point in `1.2.3`, makes the token
  // invalid; an empty token already failed at the first digits() call.
  return i == s.size();
}

// Where the raw bytes of a string (quotes included) stop being UTF-8, in the words a reader of
// such bytes uses.
std::optional<std::string> utf8_fault(std::string_view raw) {
  std::size_t at = 0;
  while (at < raw.size()) {
    // Each step decodes from `at`; on a valid scalar its len is the byte count to advance.
    const support::unicode::Step step = support::unicode::next(raw.substr(at));
    if (step.scalar) {
      at += step.len;
      continue;
    }
    // A failed step of more than one byte that reaches the end of raw is reported as cut short;
    // any other failure gives its length and start. Indices count from raw's opening quote, not
    // from the file.
    if (at + step.len >= raw.size() && step.len > 1) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", at);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.len, at);
  }
  return std::nullopt;
}

void append_unit(std::string& out, std::string_view unit, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) out += unit;
}

// Writes v as indented JSON. Each member or element begins a new line prefixed by `at` and level+1
// units, the closing bracket returns to level, empty containers stay on one line, and every other
// type uses the compact writer. Example: {"a":[1]} with a two-space unit and empty `at` gives `{\n
// "a": [\n    1\n  ]\n}`.
void render(std::string& out, const Value& v, std::string_view unit, std::string_view at,
            std::size_t level) {
  // No line break follows the final closing bracket, so the caller decides what comes after the
  // value.
  const auto line_break = [&](std::size_t depth) {
    out += '\n';
    out += at;
    append_unit(out, unit, depth);
  };
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        // The comma goes before the line break, so it ends the previous member's line.
        if (!first) out += ',';
        first = false;
        line_break(level + 1);
        support::json::append_string(out, key);
        out += ": ";
        render(out, member, unit, at, level + 1);
      }
      line_break(level);
      out += '}';
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Value& element : v) {
        if (!first) out += ',';
        first = false;
        line_break(level + 1);
        render(out, element, unit, at, level + 1);
      }
      line_break(level);
      out += ']';
      return;
    }
    // Every type other than object and array is written on one line by the compact writer.
    default:
      support::json::append_compact(out, v);
      return;
  }
}

bool integral(const Value& v) { return v.is_number_integer(); }

}  // namespace

std::string not_valid_json(std::string_view reason, std::size_t at) {
  return fmt::format("this file is not valid JSON, so Lorimet will not touch it: {} at byte {}",
                     reason, at);
}

// The pointers point into members, so they stay valid only while that vector is neither resized
// nor destroyed. A key that is absent gives an empty vector.
std::vector<const Member*> Object::named(std::string_view key) const {
  std::vector<const Member*> out;
  for (const Member& m : members) {
    if (m.key == key) out.push_back(&m);
  }
  return out;
}

// The offset is the one pos holds now, so each caller first moves pos to the byte it blames.
// value() returns to the token start, and string() reports just past its closing quote or at the
// end of the text.
std::unexpected<std::string> Scanner::fail(std::string_view reason) const {
  return std::unexpected(not_valid_json(reason, pos));
}

std::expected<void, std::string> Scanner::skip() {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos;
    } else if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '/') {
      const std::size_t end = text.find('\n', pos + 2);
      if (end == std::string_view::npos) {
        pos = text.size();
        return {};
      }
      pos = end;
    } else if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
      // A block comment must close. If it does not, the failure is reported at the end of the
      // text, where the search gave up.
      const std::size_t end = text.find("*/", pos + 2);
      if (end == std::string_view::npos) {
        pos = text.size();
        return fail("an unclosed comment");
      }
      pos = end + 2;
    } else if (c == '/') {
      return fail("a stray `/`");
    } else {
      // Any other byte belongs to the caller; skip stops without consuming it.
      return {};
    }
  }
  return {};
}

// Called once per opening bracket while pos is still on it, so a refusal at depth kMaxDepth points
// at the bracket that goes too deep. Each successful return from array() or object() takes the
// level back.
std::expected<void, std::string> Scanner::enter() {
  if (depth_ >= kMaxDepth) return fail(fmt::format("nested more than {} deep", kMaxDepth));
  ++depth_;
  return {};
}

// Dispatches on the first byte. Each branch that succeeds leaves pos just past the value and
// returns the span [start, pos).
std::expected<Span, std::string> Scanner::value() {
  if (pos >= text.size()) return fail("expected a value");
  const char c = text[pos];
  const std::size_t start = pos;
  if (c == '"') {
    auto s = string();
    if (!s) return std::unexpected(std::move(s.error()));
    return Span{start, pos};
  }
  // The member list object() builds is dropped here, since a caller of value() needs only the
  // extent.
  if (c == '{') {
    auto o = object();
    if (!o) return std::unexpected(std::move(o.error()));
    return Span{start, pos};
  }
  if (c == '[') return array();
  // A scalar may begin with a minus, a digit or a letter. In lax mode any run of scalar bytes,
  // such as `NaN` or `1.2.3`, becomes a span unchecked.
  if (c == '-' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    while (pos < text.size() && is_scalar_byte(text[pos])) ++pos;
    if (strict_ && !json_scalar(text.substr(start, pos - start))) {
      // pos goes back to the token's first byte, so the message points at where the bad scalar
      // starts.
      pos = start;
      return fail("an invalid value");
    }
    return Span{start, pos};
  }
  // Anything else, such as `}` or `,` where a value belongs, fails at that byte with pos unmoved.
  return fail("expected a value");
}

// Scans `[ ... ]` only for its extent: value() checks each element, but nothing about the elements
// is kept.
std::expected<Span, std::string> Scanner::array() {
  const std::size_t start = pos;
  if (auto e = enter(); !e) return std::unexpected(std::move(e.error()));
  ++pos;
  if (auto s = skip(); !s) return std::unexpected(std::move(s.error()));
  // An empty array closes without scanning a value and must give back the depth that enter() took.
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
    --depth_;
    return Span{start, pos};
  }
  for (;;) {
    if (auto v = value(); !v) return std::unexpected(std::move(v.error()));
    if (auto s = skip(); !s) return std::unexpected(std::move(s.error()));
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      if (auto s = skip(); !s) return std::unexpected(std::move(s.error()));
      // A comma followed by `]` ends the array, which is how a trailing comma is accepted. In
      // `[1,,2]` the second comma instead reaches value() and fails there.
      if (pos < text.size() && text[pos] == ']') break;
      continue;
    }
    // Without a comma only `]` may follow an element; the end of the text also falls through to
    // the failure, with pos at the end.
    if (pos < text.size() && text[pos] == ']') break;
    return fail("expected `,` or `]`");
  }
  ++pos;
  --depth_;
  return Span{start, pos};
}

// object() is public, so unlike array() it checks its own opening brace before taking a depth
// level.
std::expected<Object, std::string> Scanner::object() {
  if (pos >= text.size() || text[pos] != '{') return fail("expected `{`");
  if (auto e = enter(); !e) return std::unexpected(std::move(e.error()));
  Object out;
  out.open = pos;
  ++pos;
  // Holds the offset of the most recent comma only while no value has followed it. The reset on
  // `}` means `{"a":1,}` records a trailing comma while `{"a":1}` and `{}` record none.
  std::optional<std::size_t> comma;
  for (;;) {
    if (auto s = skip(); !s) return std::unexpected(std::move(s.error()));
    if (pos >= text.size()) return fail("an unclosed object");
    // The `}` may follow the `{`, a comma or a value. In the value case the check below leaves `}`
    // unconsumed and the loop returns here.
    if (text[pos] == '}') {
      out.close = pos;
      out.trailing_comma = comma;
      ++pos;
      --depth_;
      return out;
    }
    // Keys must be double-quoted strings; `{,}`, bare keys and single-quoted keys all fail here.
    if (text[pos] != '"') return fail("expected a key");
    Member m;
    m.key_start = pos;
    auto key = string();
    if (!key) return std::unexpected(std::move(key.error()));
    m.key = std::move(*key);
    if (auto s = skip(); !s) return std::unexpected(std::move(s.error()));
    if (pos >= text.size() || text[pos] != ':') return fail("expected `:`");
    ++pos;
    if (auto s = skip(); !s) return std::unexpected(std::move(s.error()));
    auto span = value();
    if (!span) return std::unexpected(std::move(span.error()));
    // The value's span excludes the spaces and comments around it. insert_member relies on this to
    // put a new comma straight after the last value.
    m.value_start = span->start;
    m.value_end = span->end;
    out.members.push_back(std::move(m));
    if (auto s = skip(); !s) return std::unexpected(std::move(s.error()));
    if (pos < text.size() && text[pos] == ',') {
      comma = pos;
      ++pos;
    } else if (pos < text.size() && text[pos] == '}') {
      comma.reset();
    } else {
      return fail("expected `,` or `}`");
    }
  }
}

// Finds the closing quote byte by byte, passing over each backslash together with the byte after
// it so that `\"` does not end the string. It then checks the whole quoted text as UTF-8 before
// taking or decoding its contents.
std::expected<std::string, std::string> Scanner::string() {
  if (pos >= text.size() || text[pos] != '"') return fail("expected a string");
  const std::size_t start = pos;
  std::size_t i = pos + 1;
  bool plain = true;  // no escape and no control byte: the text between the quotes as it is
  for (;;) {
    if (i >= text.size()) {
      pos = i;
      return fail("an unterminated string");
    }
    const char c = text[i];
    if (c == '\\') {
      plain = false;
      // An escape is skipped without being judged; the decoder judges it later. A backslash as the
      // last byte pushes i past the end, which the next round reports as an unterminated string.
      i += 2;
      continue;
    }
    if (c == '"') break;
    // A raw control byte sends the string through the decoder instead of being copied out as it
    // stands.
    if (static_cast<unsigned char>(c) < 0x20) plain = false;
    ++i;
  }
  // pos moves past the closing quote before the later checks, so UTF-8 and decoding failures are
  // reported at the byte after the string.
  pos = i + 1;
  const std::string_view raw = text.substr(start, pos - start);
  if (auto fault = utf8_fault(raw)) return fail(*fault);
  // Text with no escapes needs no decoding: `"ab"` gives `ab` by dropping the two quotes.
  if (plain) return std::string(raw.substr(1, raw.size() - 2));
  auto decoded = support::json_read::decode<std::string>(raw);
  if (!decoded) return fail(decoded.error().text());
  return std::move(*decoded);
}

// Walks the text token by token with a lax scanner that starts after any byte-order mark. string()
// checks each string, but the string is copied raw, so escapes stay as written, and bare scalars
// and structure are left for the strict reader to judge.
std::expected<std::string, std::string> strip_jsonc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Scanner s(text, byte_order_mark(text));
  for (;;) {
    if (auto r = s.skip(); !r) return std::unexpected(std::move(r.error()));
    if (s.pos >= text.size()) return out;
    const char c = text[s.pos];
    if (c == '"') {
      const std::size_t start = s.pos;
      if (auto r = s.string(); !r) return std::unexpected(std::move(r.error()));
      out += text.substr(start, s.pos - start);
    } else if (c == ',') {
      ++s.pos;
      if (auto r = s.skip(); !r) return std::unexpected(std::move(r.error()));
      if (s.pos < text.size() && (text[s.pos] == ']' || text[s.pos] == '}')) continue;
      out += ',';
    } else {
      // Brackets, colons and scalar bytes are copied one byte per round. skip() runs before each
      // round, so no white space between them reaches the output.
      out += c;
      ++s.pos;
    }
  }
}

// Both kinds of failure collapse to an empty result; a caller that needs the reason calls
// strip_jsonc itself.
std::optional<Value> parse_jsonc(std::string_view text) {
  auto stripped = strip_jsonc(text);
  if (!stripped) return std::nullopt;
  auto parsed = support::json_read::parse(*stripped);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Looks only at the first byte of each line. The first line that begins with a space decides with
// all of its leading spaces, so `    "a": 1` gives four spaces even if it sits two levels deep.
// Lines that begin with anything else are passed over.
std::string detect_indent(std::string_view text) {
  std::size_t line = 0;
  while (line < text.size()) {
    if (text[line] == ' ') {
      std::size_t end = line;
      while (end < text.size() && text[end] == ' ') ++end;
      return std::string(text.substr(line, end - line));
    }
    // A leading tab gives one tab however many follow it.
    if (text[line] == '\t') return "\t";
    const std::size_t next = text.find('\n', line);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  return "  ";
}

// Clamps `at` to the text, finds the start of its line and takes spaces and tabs from there, never
// past `at`. With `at` on the quote of `\n    "k"` this gives four spaces; with `at` inside the
// indentation it gives only the part before `at`.
std::string line_indent(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  const std::size_t newline = text.substr(0, at).rfind('\n');
  std::size_t i = newline == std::string_view::npos ? 0 : newline + 1;
  const std::size_t start = i;
  while (i < at && (text[i] == ' ' || text[i] == '\t')) ++i;
  return std::string(text.substr(start, i - start));
}

// Starts at level 0 with no prefix on the first line, because the caller places that line after
// text already written on it.
std::string pretty_at(const Value& value, std::string_view indent, std::string_view at) {
  std::string out;
  render(out, value, indent, at, 0);
  return out;
}

// base is the new member's line indentation: the first member's indentation, or in an empty object
// the brace line's indentation plus one unit.
std::string insert_member(std::string_view text, const Object& object, std::string_view key,
                          const Value& value, std::string_view unit) {
  const std::string base = object.members.empty()
                               ? line_indent(text, object.open) + std::string(unit)
                               : line_indent(text, object.members.front().key_start);
  std::string member;
  support::json::append_string(member, key);
  member += ": " + pretty_at(value, unit, base);
  std::string out;
  // The bytes between the braces of an empty object are replaced. For example, `{ }` on an
  // unindented line with a two-space unit becomes `{\n  "k": 1\n}`.
  if (object.members.empty()) {
    out = text.substr(0, object.open + 1);
    out += "\n" + base + member + "\n" + line_indent(text, object.open);
    out += text.substr(object.close);
  } else if (object.trailing_comma) {
    out = text.substr(0, *object.trailing_comma + 1);
    out += "\n" + base + member + ",";
    out += text.substr(*object.trailing_comma + 1);
  } else {
    // The split is at the last value's end, before any spaces or comments after it. So `"a": 1 //
    // x` becomes `"a": 1,`, then the new member's line, and ` // x` now follows the new member.
    const std::size_t end = object.members.back().value_end;
    out = text.substr(0, end);
    out += ",\n" + base + member;
    out += text.substr(end);
  }
  return out;
}

// An integer never equals a floating-point number, so 1 and 1.0 differ. Signed and unsigned
// integers are compared by value, so signed 5 equals unsigned 5 and any negative signed value
// differs from every unsigned one.
bool same_value(const Value& a, const Value& b) {
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    if (integral(a) != integral(b)) return false;
    if (!integral(a)) return a.get<double>() == b.get<double>();
    const bool a_unsigned = a.is_number_unsigned(), b_unsigned = b.is_number_unsigned();
    if (a_unsigned == b_unsigned) return a == b;
    // For signed -1 against unsigned 1, the `>= 0` test fails first, so the cast never turns -1
    // into a huge unsigned value.
    const Value& s = a_unsigned ? b : a;  // the signed one
    const Value& u = a_unsigned ? a : b;
    return s.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
  }
  // Values of different non-number types never match.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes are already equal, so finding each of a's keys in b with an equal value accounts
    // for all of b.
    for (const auto& [key, member] : a.items()) {
      const auto it = b.find(key);
      if (it == b.end() || !same_value(member, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  // Strings, booleans and null fall back to the library's equality.
  return a == b;
}

}  // namespace lorimet::clients::edit
