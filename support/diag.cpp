/*
 * Keeps one process-wide level in an atomic, set once from LORIMET_LOG. event checks that level
 * before writing a timestamped line to standard error. Until install_from_env runs, the level is 0
 * and every event is dropped.
 */
#include "support/diag.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "support/env.hpp"
#include "support/stderr.hpp"
#include "support/unicode.hpp"

namespace lorimet::support::diag {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"error", "warn", "info", "debug", "trace"};
// Padded to five characters so the messages line up; indexed by level minus one, as in event.
constexpr std::array<std::string_view, 5> kShown = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};

// 0: off.
std::atomic<int> g_level{0};

std::string utc_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The fraction of the current second in microseconds, taken from the same clock reading as the
  // whole seconds.
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

std::optional<Level> parse_filter(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string wanted = unicode::trim_white_space(*text);
  for (char& c : wanted)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (wanted == kNames[i]) return static_cast<Level>(i + 1);
  return std::nullopt;
}

void install_from_env() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto level = parse_filter(env::text("LORIMET_LOG"));
    g_level.store(level ? static_cast<int>(*level) : 0, std::memory_order_relaxed);
  });
}

bool enabled(Level level) {
  // With 0 stored, no level passes, since Error is 1; a stored Info (3) lets Warn (2) through.
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void event(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  stderr_lock::write(fmt::format("{} {} {}: {}\n", utc_now(),
                                 kShown[static_cast<std::size_t>(level) - 1], target, message));
}

}  // namespace lorimet::support::diag
