/*
 * Turns the environment into output settings. Surroundings::from combines the terminal flags with
 * TERM, CI, NO_COLOR and the locale variables, and Style::make derives colour, width and unicode
 * from those plus the --color choice. The Style role methods wrap text in 24-bit colour escapes
 * only when colour is on. safe escapes control characters in data that is bound for a terminal.
 * PreferencesCell holds process-wide choices that are filled at most once.
 */
#include "app/style/style.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "support/env.hpp"
#include "support/unicode.hpp"

namespace lorimet::style {

// Matching is exact and case-sensitive, so "ALWAYS" or an empty value gives Auto.
ColorChoice color_choice(std::string_view text) {
  if (text == "always") return ColorChoice::Always;
  if (text == "never") return ColorChoice::Never;
  return ColorChoice::Auto;
}

namespace {

// Only ASCII letters are lowered. For example, "en_US.UTF-8" becomes "en_us.utf-8", which contains
// "utf-8".
bool ascii_lower_contains_utf8(std::string_view v) {
  std::string lower(v);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

}  // namespace

Surroundings Surroundings::from(const Lookup& env, bool stdout_tty, bool stderr_tty) {
  Surroundings s;
  s.stdout_tty = stdout_tty;
  const auto term = env("TERM");
  s.dumb = term && *term == "dumb";
  s.stderr_tty = stderr_tty;
  const auto ci = env("CI");
  // CI counts as set for any non-empty value except "0" and "false"; for example, "true" or "1"
  // both set it.
  s.ci = ci && !ci->empty() && *ci != "0" && *ci != "false";
  const auto no_color = env("NO_COLOR");
  s.no_color = no_color && !no_color->empty();
  // The locale is read only for a stdout terminal that is not dumb. The first non-empty variable
  // decides, even when it names no UTF-8: LC_ALL=C with LANG=en_US.UTF-8 gives false.
  if (s.stdout_tty && !s.dumb) {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const auto v = env(name);
      if (!v || v->empty()) continue;
      s.utf8 = ascii_lower_contains_utf8(*v);
      break;
    }
  }
  return s;
}

Surroundings Surroundings::here() {
  return from(support::env::text, ::isatty(1) == 1, ::isatty(2) == 1);
}

Surroundings Surroundings::for_stderr() const {
  Surroundings s = *this;
  s.stdout_tty = stderr_tty;
  return s;
}

std::optional<std::size_t> terminal_columns() {
  for (int fd : {1, 2, 0}) {
    winsize ws{};
    // A descriptor that is not a terminal, or that reports a zero size, passes the search on to
    // the next one.
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row != 0 && ws.ws_col != 0) return ws.ws_col;
  }
  return std::nullopt;
}

Style Style::make_with(const Surroundings& s, ColorChoice choice, bool json,
                       std::optional<std::size_t> columns) {
  Style st;
  st.terminal = s.stdout_tty;
  // With json, colour and unicode stay off and width stays absent; only terminal is recorded.
  if (json) return st;
  switch (choice) {
    case ColorChoice::Always: st.color = true; break;
    case ColorChoice::Never: st.color = false; break;
    case ColorChoice::Auto: st.color = s.stdout_tty && !s.ci && !s.no_color && !s.dumb; break;
  }
  if (s.stdout_tty) st.width = columns;
  st.unicode = s.utf8;
  return st;
}

Style Style::make(const Surroundings& s, ColorChoice choice, bool json) {
  return make_with(s, choice, json, s.stdout_tty && !json ? terminal_columns() : std::nullopt);
}

namespace {

std::string fg(bool on, bool bold, Rgb c, std::string_view text) {
  if (!on) return std::string(text);
  // Bold adds "1;" before the colour. kDim without bold yields "\x1b[38;2;28;114;147m" + text +
  // "\x1b[0m".
  return fmt::format("\x1b[{}38;2;{};{};{}m{}\x1b[0m", bold ? "1;" : "", c.r, c.g, c.b, text);
}

constexpr Rgb kDim{28, 114, 147};
constexpr Rgb kWarn{232, 163, 61};
constexpr Rgb kAccent{61, 220, 151};
constexpr Rgb kPrimary{158, 179, 194};
constexpr Rgb kBadgeText{242, 246, 249};

}  // namespace

std::string Style::dim(std::string_view text) const { return fg(color, false, kDim, text); }
std::string Style::warn(std::string_view text) const { return fg(color, false, kWarn, text); }
std::string Style::accent(std::string_view text) const { return fg(color, false, kAccent, text); }
std::string Style::primary(std::string_view text) const {
  return fg(color, false, kPrimary, text);
}
std::string Style::strong(std::string_view text) const { return fg(color, true, kPrimary, text); }

std::string Style::badge(std::string_view text, Rgb bg) const {
  // Without colour a badge becomes bracketed text, for example "[main]".
  if (!color) return fmt::format("[{}]", text);
  return fmt::format("\x1b[38;2;{};{};{};48;2;{};{};{}m {} \x1b[0m", kBadgeText.r, kBadgeText.g,
                     kBadgeText.b, bg.r, bg.g, bg.b, text);
}

std::string Style::safe(std::string_view text, bool keep_line_breaks) const {
  // When the output is not a terminal, the bytes pass through untouched, invalid UTF-8 included.
  if (!terminal) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto step = support::unicode::next(text);
    if (!step.scalar) {  // a stray byte such as 0x9B must not reach a terminal raw either
      out.append("\xEF\xBF\xBD");
      text.remove_prefix(step.len);
      continue;
    }
    const char32_t c = *step.scalar;
    const bool control = c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
    if (control && c != '\t' && !(keep_line_breaks && c == '\n'))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(text.substr(0, step.len));
    text.remove_prefix(step.len);
  }
  return out;
}

void PreferencesCell::fill(Preferences p) {
  // Only the first fill runs its lambda. The release store pairs with the acquire load in read, so
  // a reader that sees filled_ also sees value_.
  std::call_once(once_, [&] {
    value_ = p;
    filled_.store(true, std::memory_order_release);
  });
}

std::optional<Preferences> PreferencesCell::read() const {
  // Before any fill this gives nullopt, and value_ is not read.
  if (!filled_.load(std::memory_order_acquire)) return std::nullopt;
  return value_;
}

PreferencesCell PREFERENCES;

std::string path(const std::filesystem::path& p) {
  return support::unicode::lossy_utf8(p.native());
}

}  // namespace lorimet::style
