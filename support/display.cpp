#include "support/display.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/unicode.hpp"

namespace lorimet::support::display {

namespace {

// Shortest round-trip digits of x (finite, non-zero magnitude or zero) and the position of the
// decimal point relative to them: value = 0.DIGITS * 10^point.
template <class F>
void shortest(F x, std::string& digits, int& point) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  point = exp + 1;
}

template <class F>
std::string display_float(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out.push_back('0');
    return out;
  }
  std::string digits;
  int point = 0;
  shortest(x, digits, point);
  const int len = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point < len) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
  }
  return out;
}

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

// Characters debug_str and debug_char show raw: everything except control, format, surrogate, private-use,
// unassigned and separator characters (the plain space excepted).
bool printable(char32_t c) {
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escaped(std::string& out, char32_t c, bool in_str) {
  switch (c) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    case '"':
      out += in_str ? "\\\"" : "\"";
      return;
    case '\'':
      out += in_str ? "'" : "\\'";
      return;
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out.push_back(static_cast<char>(c));
    return;
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) || !printable(c)) {
    append_hex_escape(out, c);
    return;
  }
  unicode::append_utf8(out, c);
}

}  // namespace

std::string f32(float x) { return display_float(x); }
std::string f64(double x) { return display_float(x); }

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (decimals < 0) decimals = 0;
  // glibc prints the exact binary value and rounds it half to even, the rounding shown here.
  // No double has a non-zero digit beyond the 1074th decimal: print up to there, pad zeros.
  const int printed = std::min(decimals, 1100);
  std::string out(static_cast<std::size_t>(printed) + 400, '\0');
  int n = std::snprintf(out.data(), out.size(), "%.*f", printed, x);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  out.append(static_cast<std::size_t>(decimals - printed), '0');
  return out;
}

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unicode::Step st = unicode::next(s.substr(i));
    append_escaped(out, st.scalar.value_or(0xFFFD), true);
    i += st.len;
  }
  out.push_back('"');
  return out;
}

std::string debug_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, false);
  out.push_back('\'');
  return out;
}

}  // namespace lorimet::support::display
