/*
 * Reads command-line numbers strictly. Unsigned integers are parsed digit by digit against a
 * ceiling the caller gives. Floats first pass a shape check that strips the sign and records the
 * written exponent; the unsigned body then goes to std::from_chars, and the sign is applied last
 * so both infinities and both zeros come out signed. When from_chars reports out of range, the
 * exponent and the place of the first non-zero digit decide between infinity and zero.
 */
#include "app/cli/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace lorimet::cli::numbers {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded, so `lower` must already be lower case.
bool equals_folded(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The checked shape of a float text, and where its magnitude lies when the conversion
// reports it out of range.
struct Shape {
  bool negative = false;
  std::string_view body;   // the text without a leading sign
  bool special = false;    // inf, infinity or nan
  long long exponent = 0;  // the written exponent, saturated far beyond any float's range
};

std::optional<Shape> check(std::string_view text) {
  Shape s;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    s.negative = text[i] == '-';
    ++i;
  }
  s.body = text.substr(i);
  // Compared after the sign, so `-inf` and `+NaN` are accepted, while `infx` falls through and
  // fails the digit scan.
  if (equals_folded(s.body, "inf") || equals_folded(s.body, "infinity") ||
      equals_folded(s.body, "nan")) {
    s.special = true;
    return s;
  }
  std::size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (is_digit(text[i])) {
      ++digits;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < text.size()) {
    // A second point ends the scan, so `1.2.3` is refused here, as is any trailing character other
    // than an exponent marker.
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    std::size_t exp_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i, ++exp_digits) {
      // Growth stops once the exponent reaches a billion, far past any float's range, so a long
      // run of digits cannot overflow while the rest of them is still consumed.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exp_digits == 0 || i != text.size()) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  s.exponent = exponent;
  return s;
}

// Where the first non-zero digit stands: 10^k with k the returned value, ignoring the
// exponent. Only used to tell an overflow from an underflow.
long long first_digit_place(std::string_view body) {
  long long before_point = 0;
  bool point = false;
  long long after = 0;
  for (const char c : body) {
    if (c == '.') {
      point = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (!point) {
      // Leading zeros before the point are not counted, so `007.5` gives 0.
      if (before_point > 0 || c != '0') ++before_point;
    } else {
      ++after;
      if (before_point == 0 && c != '0') return -after;
    }
  }
  return before_point - 1;
}

template <typename T>
std::optional<T> read_float(std::string_view text) {
  const auto shape = check(text);
  if (!shape) return std::nullopt;
  if (shape->special) {
    const bool is_nan = equals_folded(shape->body, "nan");
    T v = is_nan ? std::numeric_limits<T>::quiet_NaN() : std::numeric_limits<T>::infinity();
    return shape->negative ? -v : v;
  }
  T value{};
  const char* first = shape->body.data();
  const char* last = first + shape->body.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // The conversion leaves the value alone: decide from the magnitude's order.
    const long long place = first_digit_place(shape->body) + shape->exponent;
    value = place >= 0 ? std::numeric_limits<T>::infinity() : T(0);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return shape->negative ? -value : value;
}

}  // namespace

std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // value * 10 + d stays within max exactly when value <= (max - d) / 10. With max 65535, 6553
    // followed by 5 passes, and 6553 followed by 6 is refused because 65529 / 10 is 6552.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<double> read_f64(std::string_view text) { return read_float<double>(text); }
std::optional<float> read_f32(std::string_view text) { return read_float<float>(text); }

bool is_negative_number(std::string_view word) {
  // A lone `-` is too short to count, while `-5`, `-.5` and `-inf` are values.
  return word.size() > 1 && word.front() == '-' && read_f64(word).has_value();
}

}  // namespace lorimet::cli::numbers
