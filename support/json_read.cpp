/*
 * A pull-style JSON reader over a string_view: Reader keeps a position pos_ and a remaining
 * nesting budget depth_left_, and callers drive it with typed reads (string, boolean,
 * unsigned_int, signed_int, floating, unit) and container steps (enter, next_key and colon or
 * next_element, end_object or end_array, leave). Each step first skips whitespace through peek,
 * and failures come back as Error values carrying a message and, when known, a line and column
 * derived from the position. value_at builds a whole ordered_json tree from these same steps, skip
 * discards one value using an explicit stack, and parse reads exactly one value followed only by
 * whitespace. Wrong-type errors consume the offending scalar so the reported position follows it,
 * and repeated object keys are refused both when reading and when skipping.
 */
#include "support/json_read.hpp"

#include <set>

#include <charconv>
#include <cmath>

#include "support/hex.hpp"
#include "support/unicode.hpp"

namespace lorimet::support::json_read {

namespace {

// Fixed message texts; each failure below picks one and attaches the position of the offending
// character.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursion = "recursion limit exceeded";

// Only these four bytes count as whitespace; form feed or vertical tab are not skipped and reach
// the parsing steps as ordinary characters, where they fail.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

std::string Error::text() const {
  if (line == 0) return message;
  return de::at(message, line, column);
}

namespace {

Error error_at(std::string_view text, std::size_t i, std::string message) {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < i; ++k)
    if (text[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  return Error{std::move(message), line, i - start_of_line};
}

}  // namespace

// Returns the next non-whitespace character without consuming it, or nothing at end of text. Every
// step below starts here, which is what allows whitespace between all tokens.
std::optional<char> Reader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

Error Reader::error(std::string message) const { return error_at(text_, pos_, std::move(message)); }

// Reports at pos_ + 1, which makes the column the 1-based position of the peeked character: for
// "[1 x" with pos_ at x (index 3) the column is 4. The clamp keeps an error at end of text within
// the text.
Error Reader::peek_error(std::string message) const {
  return error_at(text_, std::min(text_.size(), pos_ + 1), std::move(message));
}

Error Reader::fix(Error e) const {
  if (e.line != 0) return e;
  return error(std::move(e.message));
}

// Matches the rest of a keyword after its first letter was consumed; pos_ advances past each
// compared byte, so a mismatch is reported just after the wrong byte.
Status Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
    char got = text_[pos_++];
    if (got != want) return std::unexpected(error(std::string(kExpectedIdent)));
  }
  return {};
}

// Called with pos_ just after the opening quote; leaves pos_ after the closing quote.
Status Reader::parse_string_body(std::string& out) {
  // Plain bytes are copied in runs with one append each; a run stops only at a quote, a backslash
  // or a control byte.
  out.clear();
  for (;;) {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    std::string_view run = text_.substr(start, pos_ - start);
    // Every stop byte is ASCII, so a multi-byte UTF-8 sequence cannot be split between two runs,
    // and checking run by run accepts exactly what checking the whole string would.
    if (!unicode::valid_utf8(run)) return std::unexpected(error(std::string(kInvalidCodePoint)));
    out.append(run);
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    // Only a control byte remains at this point; pos_ steps over it so the error points just past
    // it.
    if (c != '\\') {
      ++pos_;
      return std::unexpected(error(std::string(kControlChar)));
    }
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    const char esc = text_[pos_++];
    switch (esc) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads four hex digits. All four are examined before an invalid one is reported, so pos_
        // ends after them; with fewer than four left, pos_ jumps to the end and the error is end
        // of string.
        auto hex4 = [&]() -> std::expected<char32_t, Error> {
          if (text_.size() - pos_ < 4) {
            pos_ = text_.size();
            return std::unexpected(error(std::string(kEofString)));
          }
          char32_t v = 0;
          bool ok = true;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
            if (h < 0) ok = false;
            v = (v << 4) | static_cast<char32_t>(h < 0 ? 0 : h);
          }
          pos_ += 4;
          if (!ok) return std::unexpected(error(std::string(kInvalidEscape)));
          return v;
        };
        auto n = hex4();
        if (!n) return std::unexpected(n.error());
        char32_t cp = *n;
        // A low surrogate is accepted only as the second half of a pair, never on its own.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return std::unexpected(error(std::string(kLoneSurrogate)));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
            if (text_[pos_] != want) {
              ++pos_;
              return std::unexpected(error(std::string(kEndOfHexEscape)));
            }
            ++pos_;
          }
          auto n2 = hex4();
          if (!n2) return std::unexpected(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF)
            return std::unexpected(error(std::string(kLoneSurrogate)));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
        }
        unicode::append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error(std::string(kInvalidEscape)));
    }
  }
}

// Called with pos_ at '-' or a digit.
std::expected<Reader::Number, Error> Reader::parse_number() {
  // start is kept so the float path can hand the whole literal, sign included, to from_chars.
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto at_digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  // A lone "-" at end of text is an end-of-value error; "-a" is an invalid number.
  if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
  const char first = text_[pos_++];
  if (first < '0' || first > '9') return std::unexpected(error(std::string(kInvalidNumber)));
  bool is_float = false;
  bool overflow = false;
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  // Leading zeros are refused: "01" fails, pointing at the second digit.
  if (first == '0') {
    if (at_digit()) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else {
    while (at_digit()) {
      const std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Overflow is only noted and digits keep being consumed, so the literal ends in the same
      // place and the float path reads it. Example: 18446744073709551616 (2^64) overflows and
      // becomes the double 1.8446744073709552e19.
      if (significand > (UINT64_MAX - d) / 10) overflow = true;
      else significand = significand * 10 + d;
      ++pos_;
    }
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    // A dot needs at least one digit after it: "1.x" is an invalid number, while "1." at end of
    // text is an end-of-value error.
    if (!at_digit()) {
      if (pos_ < text_.size()) return std::unexpected(peek_error(std::string(kInvalidNumber)));
      return std::unexpected(peek_error(std::string(kEofValue)));
    }
    while (at_digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    // The exponent sign is optional but digits must follow; a non-digit is consumed so the error
    // points past it.
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
    if (!at_digit()) {
      ++pos_;
      return std::unexpected(error(std::string(kInvalidNumber)));
    }
    while (at_digit()) ++pos_;
  }
  Number n{};
  // Integers without dot or exponent stay exact: non-negative ones as U64, negative ones as I64
  // down to -2^63.
  if (!is_float && !overflow) {
    if (!negative) {
      n.kind = Number::U64;
      n.u = significand;
      return n;
    }
    // -2^63 is special-cased because its magnitude 2^63 does not fit in int64 and cannot be
    // negated there.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = Number::I64;
      n.i = significand == (std::uint64_t{1} << 63)
                ? std::numeric_limits<std::int64_t>::min()
                : -static_cast<std::int64_t>(significand);
      return n;
    }
    // -0 and integers below the signed range read as floats.
  }
  const std::string_view s = text_.substr(start, pos_ - start);
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // On out of range, from_chars leaves v unchanged, so the code below decides between overflow,
  // which is an error, and underflow, which becomes a zero of the literal's sign.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell an overflow from an underflow by the decimal magnitude.
    std::string_view body = s.substr(negative ? 1 : 0);
    const auto epos = body.find_first_of("eE");
    std::string_view mant = body.substr(0, epos);
    long long exp = 0;
    if (epos != std::string_view::npos) {
      std::string_view e = body.substr(epos + 1);
      bool eneg = false;
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
        eneg = e[0] == '-';
        e.remove_prefix(1);
      }
      // The exponent stops growing once it passes 100000, far beyond any double's range, so exp
      // cannot overflow long long.
      for (char c : e) {
        exp = exp * 10 + (c - '0');
        if (exp > 100000) break;
      }
      if (eneg) exp = -exp;
    }
    const auto dot = mant.find('.');
    const std::string_view int_part = mant.substr(0, dot);
    long long magnitude;  // position of the first significant digit relative to the point
    const auto nz = int_part.find_first_not_of('0');
    // Examples: "1e400" has magnitude 1 and 1 + 400 > 0, so it is out of range; "1e-400" gives 1 -
    // 400 <= 0, an underflow to 0.0; "0.001e-400" has two zeros after the point, magnitude -2,
    // also underflow.
    if (nz != std::string_view::npos) {
      magnitude = static_cast<long long>(int_part.size() - nz);
    } else {
      std::string_view frac = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
      const auto fz = frac.find_first_not_of('0');
      // An all-zero mantissa gets a large negative magnitude so it always counts as underflow.
      magnitude = fz == std::string_view::npos ? -1000000 : -static_cast<long long>(fz);
    }
    if (magnitude + exp > 0) return std::unexpected(error(std::string(kOutOfRange)));
    v = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  // Guarantees that no returned F64 is infinite.
  if (std::isinf(v)) return std::unexpected(error(std::string(kOutOfRange)));
  n.kind = Number::F64;
  n.f = v;
  return n;
}

// The type error for the value at the current position, consuming it when it is a scalar.
Error Reader::invalid_type_here(std::string_view expected) {
  // Scalars are read in full so the error position follows them and the message can show the value
  // found; for [ and { only the kind is named and nothing is consumed. A malformed scalar reports
  // its own syntax error instead of the type error.
  auto c = peek();
  if (!c) return peek_error(std::string(kEofValue));
  // Only an initial value; each branch below replaces it.
  de::Unexpected found = de::Unexpected::null();
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return s.error();
      found = de::Unexpected::null();
      break;
    case 't':
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return s.error();
      found = de::Unexpected::boolean(true);
      break;
    case 'f':
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return s.error();
      found = de::Unexpected::boolean(false);
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (auto st = parse_string_body(s); !st) return st.error();
      found = de::Unexpected::str(s);
      break;
    }
    case '[':
      found = de::Unexpected::seq();
      break;
    case '{':
      found = de::Unexpected::map();
      break;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        found = n->kind == Number::U64   ? de::Unexpected::unsigned_int(n->u)
                : n->kind == Number::I64 ? de::Unexpected::signed_int(n->i)
                                         : de::Unexpected::floating(n->f);
        break;
      }
      return peek_error(std::string(kExpectedValue));
  }
  return error(de::invalid_type(found, expected));
}

Status Reader::string(std::string& out, std::string_view expected) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  // Any non-string value gives a type error naming what was found there.
  if (*c != '"') return std::unexpected(invalid_type_here(expected));
  ++pos_;
  return parse_string_body(out);
}

Status Reader::boolean(bool& out, std::string_view expected) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c == 't') {
    ++pos_;
    if (auto s = parse_ident("rue"); !s) return s;
    out = true;
    return {};
  }
  if (*c == 'f') {
    ++pos_;
    if (auto s = parse_ident("alse"); !s) return s;
    out = false;
    return {};
  }
  return std::unexpected(invalid_type_here(expected));
}

// max bounds the accepted value. Negative integers give an invalid-value error and floats, -0
// included, an invalid-type error. Example: with max 255, "300" fails as an invalid value and
// "2.0" as an invalid type.
Status Reader::unsigned_int(std::uint64_t& out, std::string_view expected, std::uint64_t max) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(invalid_type_here(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::U64:
      if (n->u > max)
        return std::unexpected(
            error(de::invalid_value(de::Unexpected::unsigned_int(n->u), expected)));
      out = n->u;
      return {};
    case Number::I64:
      return std::unexpected(
          error(de::invalid_value(de::Unexpected::signed_int(n->i), expected)));
    default:
      return std::unexpected(error(de::invalid_type(de::Unexpected::floating(n->f), expected)));
  }
}

// U64 values need only the max check; when max is not negative, passing it keeps the cast below
// exact. I64 values are checked against both bounds, and floats are refused as in unsigned_int.
Status Reader::signed_int(std::int64_t& out, std::string_view expected, std::int64_t min,
                          std::int64_t max) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(invalid_type_here(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::U64:
      if (n->u > static_cast<std::uint64_t>(max))
        return std::unexpected(
            error(de::invalid_value(de::Unexpected::unsigned_int(n->u), expected)));
      out = static_cast<std::int64_t>(n->u);
      return {};
    case Number::I64:
      if (n->i < min || n->i > max)
        return std::unexpected(
            error(de::invalid_value(de::Unexpected::signed_int(n->i), expected)));
      out = n->i;
      return {};
    default:
      return std::unexpected(error(de::invalid_type(de::Unexpected::floating(n->f), expected)));
  }
}

// Integers are accepted and widened to double; above 2^53 this can round, for example
// 9007199254740993 becomes 9007199254740992.
Status Reader::floating(double& out, std::string_view expected) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(invalid_type_here(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  out = n->kind == Number::U64   ? static_cast<double>(n->u)
        : n->kind == Number::I64 ? static_cast<double>(n->i)
                                 : n->f;
  return {};
}

// Consumes a null and returns true; any other value is left unread and false is returned, so the
// caller can read it as the non-null alternative.
std::expected<bool, Error> Reader::null() {
  auto c = peek();
  if (c && *c == 'n') {
    ++pos_;
    if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
    return true;
  }
  return false;
}

// Accepts only null; anything else is a type error for the value found.
Status Reader::unit(std::string_view expected) {
  auto n = null();
  if (!n) return std::unexpected(n.error());
  if (*n) return {};
  return std::unexpected(invalid_type_here(expected));
}

// depth_left_ is the remaining budget: opening fails when it would drop to zero, so a budget of N
// allows N - 1 nested containers, and the decrement is undone on failure. Returns the opening
// bracket so a call allowing both kinds tells the caller which one it got.
std::expected<char, Error> Reader::enter(std::string_view expected, bool allow_object,
                                         bool allow_array) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if ((*c == '{' && allow_object) || (*c == '[' && allow_array)) {
    if (--depth_left_ == 0) {
      ++depth_left_;
      return std::unexpected(peek_error(std::string(kRecursion)));
    }
    ++pos_;
    return *c;
  }
  return std::unexpected(invalid_type_here(expected));
}

// first is the caller's loop state: true before the first member, where no comma may come before
// the key. An empty result means } is next and is left for end_object. Examples: {"a":1,} fails as
// a trailing comma, {"a":1 "b":2} as expected , or }.
std::expected<std::optional<std::string>, Error> Reader::next_key(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*c == '}') return std::optional<std::string>();
  if (*c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(std::string(kObjectCommaOrEnd)));
  }
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c == '}') return std::unexpected(peek_error(std::string(kTrailingComma)));
  if (*c != '"') return std::unexpected(peek_error(std::string(kKeyMustBeString)));
  ++pos_;
  std::string key;
  if (auto s = parse_string_body(key); !s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(key));
}

Status Reader::colon() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*c != ':') return std::unexpected(peek_error(std::string(kExpectedColon)));
  ++pos_;
  return {};
}

// Same protocol as next_key, for arrays: true means an element starts at pos_, false that ] comes
// next and is still unread.
std::expected<bool, Error> Reader::next_element(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofList)));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(std::string(kListCommaOrEnd)));
  }
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c == ']') return std::unexpected(peek_error(std::string(kTrailingComma)));
  return true;
}

Status Reader::end_object() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*c == '}') {
    ++pos_;
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error(std::string(kTrailingComma)));
  return std::unexpected(peek_error(std::string(kTrailingChars)));
}

Status Reader::end_array() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofList)));
  if (*c == ']') {
    ++pos_;
    return {};
  }
  // A comma followed by ] is reported as a trailing comma; anything else after the last element is
  // trailing characters.
  if (*c == ',') {
    ++pos_;
    auto d = peek();
    if (d && *d == ']') return std::unexpected(peek_error(std::string(kTrailingComma)));
    return std::unexpected(peek_error(std::string(kTrailingChars)));
  }
  return std::unexpected(peek_error(std::string(kTrailingChars)));
}

// Only whitespace may follow the top-level value.
Status Reader::finish() {
  if (peek()) return std::unexpected(peek_error(std::string(kTrailingChars)));
  return {};
}

// Builds the value with the same steps a typed caller uses: arrays go through read_array with one
// callback per element, objects through enter, next_key, colon and end_object directly.
Status Reader::value_at(Value& out) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return s;
      out = nullptr;
      return {};
    case 't':
    case 'f': {
      bool b = false;
      if (auto s = boolean(b); !s) return s;
      out = b;
      return {};
    }
    case '"': {
      ++pos_;
      std::string s;
      if (auto st = parse_string_body(s); !st) return st;
      out = std::move(s);
      return {};
    }
    case '[': {
      out = Value::array();
      return read_array(*this, "a sequence", [&]() -> Status {
        Value e;
        if (auto s = value_at(e); !s) return s;
        out.push_back(std::move(e));
        return {};
      });
    }
    case '{': {
      out = Value::object();
      auto open = enter("a map", true, false);
      if (!open) return std::unexpected(open.error());
      // The body runs as a lambda so that its early returns still reach leave() below, which
      // therefore runs on every path after the successful enter.
      Status body = [&]() -> Status {
        bool first = true;
        for (;;) {
          auto key = next_key(first);
          if (!key) return std::unexpected(key.error());
          if (!*key) return {};
          // Refused at the key, before its value is read, like a record's duplicate member.
          if (out.contains(**key)) return std::unexpected(Error{de::duplicate_field(**key)});
          if (auto s = colon(); !s) return s;
          Value e;
          if (auto s = value_at(e); !s) return s;
          out.emplace(std::move(**key), std::move(e));
        }
      }();
      // end_object is called even after a failed body, but its result counts only when the body
      // succeeded; a body error without a position gets the current one from fix.
      auto end = end_object();
      leave();
      if (!body) return std::unexpected(fix(std::move(body.error())));
      return end;
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        if (n->kind == Number::U64) out = n->u;
        else if (n->kind == Number::I64) out = n->i;
        else out = n->f;
        return {};
      }
      return std::unexpected(peek_error(std::string(kExpectedValue)));
  }
}

Status Reader::value(Value& out) { return value_at(out); }

// Skips one value without recursion (an explicit stack of open brackets), so unknown members
// of any depth cost no stack; the depth limit holds inside them as everywhere else.
Status Reader::skip() {
  // stack holds one bracket per open container, innermost last; keys holds one set per open
  // object, in the same order.
  std::string stack;
  // The keys met so far in each open object: a skipped value obeys the same rules as one that
  // is read, so a repeated key inside it is refused too.
  std::vector<std::set<std::string, std::less<>>> keys;
  for (;;) {
    // A value.
    auto c = peek();
    if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
    bool opened = false;
    switch (*c) {
      case 'n':
        ++pos_;
        if (auto s = parse_ident("ull"); !s) return s;
        break;
      case 't':
        ++pos_;
        if (auto s = parse_ident("rue"); !s) return s;
        break;
      case 'f':
        ++pos_;
        if (auto s = parse_ident("alse"); !s) return s;
        break;
      case '"': {
        ++pos_;
        std::string s;
        if (auto st = parse_string_body(s); !st) return st;
        break;
      }
      case '[':
      case '{':
        // Same limit as enter: with budget depth_left_ the stack may hold at most depth_left_ - 1
        // brackets, and depth_left_ itself is never changed here.
        if (static_cast<int>(stack.size()) + 1 >= depth_left_)
          return std::unexpected(peek_error(std::string(kRecursion)));
        ++pos_;
        stack.push_back(*c);
        if (*c == '{') keys.emplace_back();
        opened = true;
        break;
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          if (auto n = parse_number(); !n) return std::unexpected(n.error());
          break;
        }
        return std::unexpected(peek_error(std::string(kExpectedValue)));
    }
    // After a value (or an opening bracket): close finished containers, then find where the
    // next value starts.
    bool accept_comma = !opened;
    for (;;) {
      // With the stack empty, the single value being skipped is complete.
      if (stack.empty()) return {};
      const char frame = stack.back();
      auto d = peek();
      if (!d)
        return std::unexpected(
            peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
      if (*d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
        ++pos_;
        if (frame == '{') keys.pop_back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma)
        return std::unexpected(
            peek_error(std::string(frame == '[' ? kListCommaOrEnd : kObjectCommaOrEnd)));
      // After an opening bracket, anything other than its close starts the first key or element.
      break;
    }
    // Inside an object the next item is a key and a colon; the value after them is read by the
    // next pass of the outer loop.
    if (stack.back() == '{') {
      auto d = peek();
      if (!d) return std::unexpected(peek_error(std::string(kEofObject)));
      if (*d != '"') return std::unexpected(peek_error(std::string(kKeyMustBeString)));
      ++pos_;
      std::string key;
      if (auto s = parse_string_body(key); !s) return s;
      // insert reports a repeat, so a duplicate key is refused here just as value_at refuses it.
      if (!keys.back().insert(key).second) return std::unexpected(Error{de::duplicate_field(key)});
      if (auto s = colon(); !s) return s;
    }
  }
}

// Reads exactly one value and refuses anything but whitespace after it.
std::expected<Value, Error> parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (auto s = r.value(v); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return v;
}

}  // namespace lorimet::support::json_read
