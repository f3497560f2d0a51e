/*
 * Formats system-clock instants as UTC RFC 3339 text rounded to the millisecond, and reads RFC
 * 3339 text back as epoch seconds to show its local wall-clock time. A small scanner reads
 * fixed-width digit fields in order. parse_instant drives it through the date, time, optional
 * fraction, offset and bracketed annotations, then counts civil days. floor_div keeps instants
 * before 1970 on the right day in both directions.
 */
#include "support/rfc3339.hpp"

#include <time.h>

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace lorimet::support::rfc3339 {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Rounds toward minus infinity, where C++ '/' truncates toward zero: floor_div(-1, 86400) is -1,
// so one second before the epoch falls on the previous day, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads fixed-width decimal digits.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool is_digit() const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  // Succeeds only when exactly n digits follow. On failure i has already moved past some digits,
  // which is harmless because every caller then gives up.
  std::optional<int> digits(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (!is_digit()) return std::nullopt;
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
};

// Seconds since the epoch of an RFC 3339 time, or nothing.
std::optional<std::int64_t> parse_instant(std::string_view text) {
  Scanner sc{text};
  auto year = sc.digits(4);
  if (!year || !sc.eat('-')) return std::nullopt;
  auto month = sc.digits(2);
  if (!month || !sc.eat('-')) return std::nullopt;
  auto day = sc.digits(2);
  if (!day || !(sc.eat('T') || sc.eat('t') || sc.eat(' '))) return std::nullopt;
  auto hour = sc.digits(2);
  if (!hour || !sc.eat(':')) return std::nullopt;
  auto minute = sc.digits(2);
  if (!minute || !sc.eat(':')) return std::nullopt;
  auto second = sc.digits(2);
  if (!second) return std::nullopt;
  // The fraction is only checked (one to nine digits, more is rejected) and then dropped: the
  // result holds whole seconds.
  if (sc.eat('.') || sc.eat(',')) {
    int n = 0;
    while (sc.is_digit() && n < 9) ++sc.i, ++n;
    if (n == 0 || sc.is_digit()) return std::nullopt;
  }
  int offset = 0;
  // "+05:30" gives an offset of 19800, which is subtracted below to reach UTC. Minutes may follow
  // with or without a colon, or be left out as in "+05".
  if (!(sc.eat('Z') || sc.eat('z'))) {
    int sign = sc.eat('+') ? 1 : sc.eat('-') ? -1 : 0;
    if (sign == 0) return std::nullopt;
    auto oh = sc.digits(2);
    if (!oh || *oh > 23) return std::nullopt;
    int om = 0;
    const bool colon = sc.eat(':');
    if (colon || sc.is_digit()) {
      auto m = sc.digits(2);
      if (!m || *m > 59) return std::nullopt;
      om = *m;
    }
    offset = sign * (*oh * 3600 + om * 60);
  }
  // Bracketed annotations: [Europe/Paris], [!u-ca=iso8601].
  while (sc.eat('[')) {
    sc.eat('!');
    const std::size_t start = sc.i;
    while (sc.i < text.size() && text[sc.i] != ']' && text[sc.i] != '[') ++sc.i;
    if (sc.i == start || !sc.eat(']')) return std::nullopt;
  }
  if (!sc.done()) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                        std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // ymd.ok() rejects dates such as February 30, while a second of 60 is let through.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const int sec = *second == 60 ? 59 : *second;  // a leap second shows as :59
  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  // Example: 1970-01-02T00:00:00+01:00 gives day_count 1, so 86400 - 3600 = 82800.
  return day_count * 86400 + *hour * 3600 + *minute * 60 + sec - offset;
}

}  // namespace

std::string time_text(std::chrono::system_clock::time_point t) {
  // Nanosecond ticks in 64 bits cover 1677..2262, so rounding to the millisecond cannot leave
  // the range here.
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounds half away from zero: ns = -1,500,000 gives ms = -2, then secs = -1 and frac = 998,
  // printed as 1969-12-31T23:59:59.998Z.
  std::int64_t ms = ns / 1'000'000;
  const std::int64_t rest = ns % 1'000'000;
  if (rest >= 500'000)
    ++ms;
  else if (rest <= -500'000)
    --ms;
  const std::int64_t secs = floor_div(ms, 1000);
  const int frac = static_cast<int>(ms - secs * 1000);
  const std::int64_t day_count = floor_div(secs, 86400);
  const std::int64_t in_day = secs - day_count * 86400;
  const std::chrono::year_month_day ymd{sys_days{days{day_count}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), in_day / 3600,
                                in_day / 60 % 60, in_day % 60);
  // Trailing zeros are trimmed, so 120 ms prints as ".12", and a whole second prints no fraction.
  if (frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string now() { return time_text(std::chrono::system_clock::now()); }

std::string local_clock(std::string_view time) {
  const auto instant = parse_instant(time);
  // Text that does not parse is shown unchanged.
  if (!instant) return std::string(time);
  const time_t t = static_cast<time_t>(*instant);
  struct tm tm {};
  // tzset picks up the zone the environment names now; none at all gives UTC.
  tzset();
  // When localtime_r fails, the UTC time of day is shown instead.
  if (!localtime_r(&t, &tm)) {
    const std::int64_t in_day = *instant - floor_div(*instant, 86400) * 86400;
    return fmt::format("{:02}:{:02}:{:02}", in_day / 3600, in_day / 60 % 60, in_day % 60);
  }
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace lorimet::support::rfc3339
