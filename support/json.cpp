#include "support/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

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
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  const int point = exp + 1;  // value = 0.DIGITS * 10^point
  const int len = static_cast<int>(digits.size());
  if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point > 0 && point <= 16) {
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
    default:
      break;
  }
}

void indent_to(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

}  // namespace

void append_compact(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, it.key());
        out.push_back(':');
        append_compact(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::binary: {
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out.push_back(']');
      break;
    }
    default:
      append_scalar(out, v);
  }
}

void append_pretty(std::string& out, const Value& v, int indent) {
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        indent_to(out, indent + 1);
        append_string(out, it.key());
        out += ": ";
        append_pretty(out, it.value(), indent + 1);
      }
      indent_to(out, indent);
      out.push_back('}');
      break;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        indent_to(out, indent + 1);
        append_pretty(out, e, indent + 1);
      }
      indent_to(out, indent);
      out.push_back(']');
      break;
    }
    case Value::value_t::binary: {
      Value arr = Value::array();
      for (auto b : v.get_binary()) arr.push_back(static_cast<unsigned>(b));
      append_pretty(out, arr, indent);
      break;
    }
    default:
      append_scalar(out, v);
  }
}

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

}  // namespace lorimet::support::json
