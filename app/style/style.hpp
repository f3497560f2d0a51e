#pragma once
// How the command line writes for a terminal: the probe of its surroundings, the per-command
// output settings with the colour roles, the process-wide output preferences and the display
// text of a path.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lorimet::style {

// The value of `--color`.
enum class ColorChoice : std::uint8_t { Auto = 0, Always = 1, Never = 2 };
// "always" -> Always, "never" -> Never, anything else -> Auto.
ColorChoice color_choice(std::string_view text);

// Who reads the standard streams: a person (text), a program (--json), or nobody at all
// (`mcp`, `serve`, `crash-writer`).
enum class Channel : std::uint8_t { Person = 0, Program = 1, Nobody = 2 };

// One probe of the terminal and the environment.
struct Surroundings {
  bool stdout_tty = false;
  bool stderr_tty = false;
  bool ci = false;
  bool no_color = false;
  bool dumb = false;
  bool utf8 = false;

  // A variable's value when it is set to valid UTF-8, else nullopt.
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  // The rules, from an environment lookup and the two terminal flags.
  static Surroundings from(const Lookup& env, bool stdout_tty, bool stderr_tty);
  // The process's own surroundings, probed now.
  static Surroundings here();
  // The same, as text written to standard error sees them: its terminal in standard output's
  // place, so that a Style made from them colours and makes safe for that stream.
  Surroundings for_stderr() const;

  bool operator==(const Surroundings&) const = default;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// Backgrounds of the badges: the default branch, and the history drawing's second one.
inline constexpr Rgb kBadgeDefault{33, 41, 92};
inline constexpr Rgb kBadgeOther{6, 90, 130};

// The output settings of one command, and the colour roles renderers mark text with.
struct Style {
  std::optional<std::size_t> width;  // terminal columns; absent when not a terminal
  bool color = false;
  bool unicode = false;
  // Whether standard output is a terminal: text from data is then made safe to show.
  bool terminal = false;

  // json on: plain. Otherwise colour by the choice and the surroundings; width asked of the
  // terminal (stdout, then stderr, then stdin); unicode from the locale.
  static Style make(const Surroundings& s, ColorChoice choice, bool json);
  // The same derivation with the terminal size given (columns, or nullopt when none reports).
  static Style make_with(const Surroundings& s, ColorChoice choice, bool json,
                         std::optional<std::size_t> columns);

  std::string dim(std::string_view text) const;
  std::string warn(std::string_view text) const;
  std::string accent(std::string_view text) const;
  std::string primary(std::string_view text) const;
  std::string strong(std::string_view text) const;
  std::string badge(std::string_view text, Rgb background) const;

  // Text from data, made safe for the terminal: when standard output is a terminal, every C0
  // control (tab, and line feed when `keep_line_breaks`, excepted), DEL and every C1 control is
  // written as its escape `\u{1b}`; otherwise the text is returned unchanged.
  std::string safe(std::string_view text, bool keep_line_breaks) const;
};

// The columns of the first of stdout, stderr, stdin that is a terminal reporting a non-zero
// size; nullopt when none does.
std::optional<std::size_t> terminal_columns();

// The process-wide pair of preferences, so that code far from the command runner can start
// progress lines that follow the user's choices.
struct Preferences {
  ColorChoice choice = ColorChoice::Auto;
  Channel channel = Channel::Person;
  bool operator==(const Preferences&) const = default;
};
// Filled at most once per process: concurrent first fills are serialised, one wins, and later
// fills are ignored (a host may run several commands in one process; the first one's stay).
class PreferencesCell {
 public:
  void fill(Preferences p);
  std::optional<Preferences> read() const;

 private:
  mutable std::once_flag once_;
  std::atomic<bool> filled_{false};
  Preferences value_;
};
extern PreferencesCell PREFERENCES;

// A path's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string path(const std::filesystem::path& p);

}  // namespace lorimet::style
