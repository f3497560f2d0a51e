/*
 * Checks how Surroundings are read from environment variables and tty flags, how a Style is
 * derived from them with a ColorChoice and JSON mode, and how a Style renders roles, badges,
 * escaped text and paths. Most tests are tables run under SCOPED_TRACE. Surroundings::from takes a
 * lookup callable, so those cases need no real environment; only one test sets process variables
 * and reads them through Surroundings::here.
 */
#include "app/style/style.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace lorimet::style {
namespace {

using Vars = std::map<std::string, std::string>;

// The map is captured by value, so the callable stays usable after the caller's Vars is gone. An
// absent name gives nullopt, which the rows keep apart from a name set to the empty string.
Surroundings::Lookup lookup(const Vars& vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Surroundings, Table) {
  struct Case {
    const char* what;
    Vars vars;
    bool out_tty;
    bool ci, no_color, dumb, utf8;
  };
  // The rows pin these rules. CI counts unless it is empty, "false" or "0", compared
  // case-sensitively, so "FALSE" counts. NO_COLOR needs a non-empty value. TERM must equal "dumb"
  // exactly, and a dumb terminal clears utf8. A non-empty LC_ALL decides the locale alone, while
  // an empty one falls through to LC_CTYPE. Both "UTF-8" and "utf8" count, but utf8 stays false
  // when stdout is not a terminal.
  const Case cases[] = {
      {"nothing set", {}, true, false, false, false, false},
      {"CI=false", {{"CI", "false"}}, true, false, false, false, false},
      {"CI=0", {{"CI", "0"}}, true, false, false, false, false},
      {"CI empty", {{"CI", ""}}, true, false, false, false, false},
      {"CI=FALSE", {{"CI", "FALSE"}}, true, true, false, false, false},
      {"CI=true", {{"CI", "true"}}, true, true, false, false, false},
      {"CI=1", {{"CI", "1"}}, true, true, false, false, false},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, true, false, false, false, false},
      {"NO_COLOR=1", {{"NO_COLOR", "1"}}, true, false, true, false, false},
      {"TERM=dumb", {{"TERM", "dumb"}, {"LANG", "en_US.UTF-8"}}, true, false, false, true, false},
      {"TERM=Dumb", {{"TERM", "Dumb"}}, true, false, false, false, false},
      {"LC_ALL=C hides LANG", {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, true, false, false,
       false, false},
      {"empty LC_ALL, LC_CTYPE UTF-8", {{"LC_ALL", ""}, {"LC_CTYPE", "UTF-8"}}, true, false,
       false, false, true},
      {"LANG en_US.utf8", {{"LANG", "en_US.utf8"}}, true, false, false, false, true},
      {"LANG UTF-8 but stdout redirected", {{"LANG", "en_US.UTF-8"}}, false, false, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // stderr is always passed as a terminal, so only stdout's flag varies between rows.
    const Surroundings s = Surroundings::from(lookup(c.vars), c.out_tty, true);
    EXPECT_EQ(s.stdout_tty, c.out_tty);
    EXPECT_TRUE(s.stderr_tty);
    EXPECT_EQ(s.ci, c.ci);
    EXPECT_EQ(s.no_color, c.no_color);
    EXPECT_EQ(s.dumb, c.dumb);
    EXPECT_EQ(s.utf8, c.utf8);
  }
}

TEST(Surroundings, ANonUtf8ValueCountsAsAbsent) {
  // The process probe reads the environment; a value that is not UTF-8 is treated as unset.
  ::setenv("NO_COLOR", "\xff", 1);
  ::setenv("CI", "\xfe", 1);
  // here() reads the environment when called, so the variables must be set first; they are removed
  // afterwards so later tests see neither.
  const Surroundings s = Surroundings::here();
  EXPECT_FALSE(s.no_color);
  EXPECT_FALSE(s.ci);
  ::unsetenv("NO_COLOR");
  ::unsetenv("CI");
}

TEST(Style, Derivation) {
  Surroundings tty;
  tty.stdout_tty = tty.stderr_tty = true;
  tty.utf8 = true;
  Surroundings dumb = tty;
  dumb.dumb = true;
  dumb.utf8 = false;
  // Default-constructed with every flag off, and the rows expect it to behave as redirected
  // output.
  Surroundings redirected;
  Surroundings ci = tty;
  ci.ci = true;
  Surroundings no_color = tty;
  no_color.no_color = true;
  struct Case {
    const char* what;
    Surroundings s;
    ColorChoice choice;
    bool json;
    bool color, unicode;
    std::optional<std::size_t> width;
  };
  // Never turns colour off and Always turns it on, whatever CI, NO_COLOR or a dumb terminal say,
  // while Auto needs a terminal free of all three. Unicode follows utf8. Width is the passed 100
  // only on a terminal. JSON mode clears colour, unicode and width even with Always.
  const Case cases[] = {
      {"auto on a terminal", tty, ColorChoice::Auto, false, true, true, 100},
      {"never", tty, ColorChoice::Never, false, false, true, 100},
      {"auto under CI", ci, ColorChoice::Auto, false, false, true, 100},
      {"auto with NO_COLOR", no_color, ColorChoice::Auto, false, false, true, 100},
      {"always with NO_COLOR", no_color, ColorChoice::Always, false, true, true, 100},
      {"always on a dumb terminal", dumb, ColorChoice::Always, false, true, false, 100},
      {"auto on a dumb terminal", dumb, ColorChoice::Auto, false, false, false, 100},
      {"always, redirected", redirected, ColorChoice::Always, false, true, false, std::nullopt},
      {"auto, redirected", redirected, ColorChoice::Auto, false, false, false, std::nullopt},
      {"json", tty, ColorChoice::Always, true, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Style st = Style::make_with(c.s, c.choice, c.json, 100);
    EXPECT_EQ(st.color, c.color);
    EXPECT_EQ(st.unicode, c.unicode);
    EXPECT_EQ(st.width, c.width);
  }
}

TEST(Style, RolesByteForByte) {
  Style on;
  on.color = true;
  EXPECT_EQ(on.dim("x"), "\x1b[38;2;28;114;147mx\x1b[0m");
  EXPECT_EQ(on.warn("x"), "\x1b[38;2;232;163;61mx\x1b[0m");
  EXPECT_EQ(on.accent("x"), "\x1b[38;2;61;220;151mx\x1b[0m");
  EXPECT_EQ(on.primary("x"), "\x1b[38;2;158;179;194mx\x1b[0m");
  EXPECT_EQ(on.strong("x"), "\x1b[1;38;2;158;179;194mx\x1b[0m");
  EXPECT_EQ(on.badge("default", kBadgeDefault),
            "\x1b[38;2;242;246;249;48;2;33;41;92m default \x1b[0m");
  EXPECT_EQ(on.badge("main", kBadgeOther), "\x1b[38;2;242;246;249;48;2;6;90;130m main \x1b[0m");
  // A default Style has colour off: each role returns its text unchanged, and a badge falls back
  // to square brackets.
  const Style off;
  for (auto role : {&Style::dim, &Style::warn, &Style::accent, &Style::primary, &Style::strong})
    EXPECT_EQ((off.*role)("plain"), "plain");
  EXPECT_EQ(off.badge("default", kBadgeDefault), "[default]");
}

TEST(Style, Safe) {
  Style tty;
  tty.terminal = true;
  struct Case {
    std::string in;
    bool keep;
    std::string out;
  };
  const Case cases[] = {
      {"a\x1b[2Jb", false, "a\\u{1b}[2Jb"},
      {"x\ry", false, "x\\u{d}y"},
      {"\xc2\x9b" "31m", false, "\\u{9b}31m"},
      {"a\tb", false, "a\tb"},
      {"a\nb", true, "a\nb"},
      {"a\nb", false, "a\\u{a}b"},
      {"del\x7f", false, "del\\u{7f}"},
      {"\x1b]0;title\x07", false, "\\u{1b}]0;title\\u{7}"},
      {"café ✓", false, "café ✓"},
      {"lone \x9b", false, "lone \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(tty.safe(c.in, c.keep), c.out) << c.in;
  // Redirected output is left byte for byte, also with colour forced.
  Style redirected;
  redirected.color = true;
  EXPECT_EQ(redirected.safe("a\x1b[2Jb\r\n", false), "a\x1b[2Jb\r\n");
}

// read is empty until a fill; after that only the first fill is kept, and the second is ignored
// rather than overwriting it.
TEST(Preferences, TheFirstFillStays) {
  PreferencesCell cell;
  EXPECT_FALSE(cell.read());
  cell.fill({ColorChoice::Never, Channel::Program});
  cell.fill({ColorChoice::Always, Channel::Person});
  ASSERT_TRUE(cell.read());
  EXPECT_EQ(*cell.read(), (Preferences{ColorChoice::Never, Channel::Program}));
}

TEST(Style, ChoiceAndPath) {
  EXPECT_EQ(color_choice("always"), ColorChoice::Always);
  EXPECT_EQ(color_choice("never"), ColorChoice::Never);
  EXPECT_EQ(color_choice("auto"), ColorChoice::Auto);
  // Matching is exact and lowercase, so any other text, such as "Always", falls back to Auto
  // rather than failing.
  EXPECT_EQ(color_choice("Always"), ColorChoice::Auto);
  // path() replaces an invalid byte with U+FFFD; the literal is split so that b is not read as
  // part of the \xff escape.
  EXPECT_EQ(path(std::filesystem::path("/tmp/a\xff" "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace lorimet::style
