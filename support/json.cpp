/*
 * Turns Value trees into JSON text. write walks the tree with its own stack of frames, sending
 * scalars through append_scalar, strings through append_string and floats through append_number;
 * compact and pretty output differ only in the newlines and two-space indents added. Bytes that do
 * not decode in strings are replaced and non-finite floats become null.
 */
#include "support/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "support/unicode.hpp"

namespace lorimet::support::json {

std::string number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out += "0.0";
    return out;
  }
  char buf[64];
  // Scientific to_chars with no precision gives the shortest digits that read back to the same
  // double: 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; here exp becomes 3.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  const int point = exp + 1;  // value = 0.DIGITS * 10^point
  const int len = static_cast<int>(digits.size());
  // 0.00012 is "1.2e-04": digits "12", point -3, written "0." then three zeros then "12". From
  // point -5 down the exponent form is used.
  if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point > 0 && point <= 16) {
    // 1000 has digits "1" and point 4: "1", three zeros, ".0", giving "1000.0"; 1234.5 splits
    // after four digits as "1234.5".
    if (len <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - len), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

void append_number(std::string& out, double x) {
  // JSON has no NaN or infinity, so they become null.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  out += number_text(x);
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Bytes copied as they are: printable ASCII other than `"` and `\`.
  static constexpr auto plain = [] {
    std::array<bool, 256> t{};
    // Bytes below 0x20 and from 0x80 stay false and take the slower path; 0x7f is copied as is.
    for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
    return t;
  }();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy a run of plain bytes in one go.
    std::size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A byte from 0x80 starts a multi-byte sequence: when next reports a scalar its st.len bytes
      // are copied, otherwise a fixed three-byte replacement is written; i moves past st.len bytes
      // either way.
      unicode::Step st = unicode::next(s.substr(i));
      if (st.scalar)
        out.append(s.substr(i, st.len));
      else
        out.append("\xEF\xBF\xBD");
      i += st.len;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default:
        out.append("\\u00", 4);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

void append_scalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      append_number(out, v.get<double>());
      break;
    case Value::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    // Objects, arrays and binary values are handled by write and never reach here.
    default:
      break;
  }
}

void indent_to(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

}  // namespace

namespace {

// One writer for both layouts, with its own stack instead of the call stack: a value nested
// however deep (a parse with no depth limit, a value built in code) cannot exhaust it.
void write(std::string& out, const Value& root, bool pretty, int base) {
  struct Frame {
    const Value* v;
    Value::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  // Depth is base plus open containers, so members sit one level below their container's brackets.
  auto level = [&] { return base + static_cast<int>(stack.size()); };
  auto open = [&](const Value& v) {
    switch (v.type()) {
      case Value::value_t::object:
      case Value::value_t::array:
        // Pretty output keeps empty containers on one line; compact output gets the same text from
        // the loop, which closes a memberless frame at once.
        if (pretty && v.empty()) {
          out += v.is_object() ? "{}" : "[]";
          return;
        }
        out.push_back(v.is_object() ? '{' : '[');
        stack.push_back(Frame{&v, v.cbegin(), true});
        return;
      // Binary data is written as an array of byte values from 0 to 255.
      case Value::value_t::binary: {
        const auto& bytes = v.get_binary();
        if (pretty && bytes.empty()) {
          out += "[]";
          return;
        }
        out.push_back('[');
        bool first = true;
        for (auto b : bytes) {
          if (!first) out.push_back(',');
          first = false;
          if (pretty) indent_to(out, level() + 1);
          out += std::to_string(static_cast<unsigned>(b));
        }
        if (pretty) indent_to(out, level());
        out.push_back(']');
        return;
      }
      default:
        append_scalar(out, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.v->cend()) {
      const bool object = f.v->is_object();
      stack.pop_back();
      // Popped before the indent, so the closing bracket lines up with the line that opened it.
      if (pretty) indent_to(out, level());
      out.push_back(object ? '}' : ']');
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (pretty) indent_to(out, level());
    if (f.v->is_object()) {
      append_string(out, f.it.key());
      out += pretty ? ": " : ":";
    }
    const Value& child = *f.it;
    ++f.it;
    open(child);  // may push a frame: `f` is not used after this
  }
}

}  // namespace

void append_compact(std::string& out, const Value& v) { write(out, v, false, 0); }

// indent counts levels of two spaces each, not spaces.
void append_pretty(std::string& out, const Value& v, int indent) { write(out, v, true, indent); }

std::string compact(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string pretty(const Value& v) {
  std::string out;
  append_pretty(out, v, 0);
  return out;
}

const Value* find_member(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  // A linear scan comparing with the string_view, so no key string is built; the first equal key
  // wins.
  for (const auto& [key, member] : v.get_ref<const Value::object_t&>())
    if (key == name) return &member;
  return nullptr;
}

}  // namespace lorimet::support::json
