/*
 * Tests how the autopilot settings file is judged and edited. `read` of a folder, `resolve` of a
 * path and a text, and `decode` of a text are checked with `describe`, which turns each result
 * into one comparable line. `set_enabled` is checked on the text it returns, read back through
 * toml++ by `top_enabled` so the check does not depend on the code under test. `template_` is
 * checked against a golden file and for every kind of check command it may have to quote. Each
 * test works in its own fresh folder and rewrites the one settings file between cases.
 */
#include "app/autopilot/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tests/common/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lorimet::autopilot::config;
using lorimet_test::fresh_test_dir;
using lorimet_test::slurp;
using lorimet_test::spit;

// Concatenates `piece` n times (empty for n = 0); long check commands are built with it, so their
// length is exact.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// What `read` gave, as one line for comparing: "absent", "unusable: {message}" or the settings.
std::string describe(const Read& read, const fs::path& root) {
  // A missing file or folder is `Absent`, which is reported without any path.
  if (std::holds_alternative<Absent>(read)) return "absent";
  if (const auto* u = std::get_if<Unusable>(&read)) {
    std::string message = u->message;
    const std::string path = (root / kFileName).string();
    if (message.starts_with(path)) message = "{path}" + message.substr(path.size());
    return "unusable: " + message;
  }
  const Config& c = std::get<Config>(read);
  // Every `Config` must carry the path of the file it came from, not only the folder.
  EXPECT_EQ(c.path, root / kFileName);
  // The check is shown in brackets so that kept or trimmed blanks are visible, and as "none" when
  // there is none. The two rule lists are shown only by their sizes.
  std::string out = fmt::format("enabled={} git_branch={} before_risky={} check={} timeout={} "
                                "max_files={} extra={} ignore={}",
                                c.enabled, c.git_branch, c.before_risky,
                                c.check ? "[" + *c.check + "]" : "none", c.timeout_seconds,
                                c.max_files, c.extra_rules.size(), c.ignore_rules.size());
  return out;
}

// What an empty file reads as. It is also the expected line for every case that only sets a blank
// check or a comment.
constexpr std::string_view kDefaults =
    "enabled=true git_branch=true before_risky=true check=none timeout=300 max_files=5 extra=0 "
    "ignore=0";

// Each case overwrites the same file and reads it again, so no case depends on the one before it.
TEST(ConfigRead, FileContents) {
  const fs::path root = fresh_test_dir("autopilot-config");
  // Prefix of the errors the decoder itself reports. Errors from the checks that run after
  // decoding read "{path}: ..." instead.
  const std::string not_usable = "unusable: {path} is not a usable autopilot file: ";
  struct Case {
    std::string text;
    std::string want;
  };
  // 1000 characters but 2000 bytes: it is accepted, while one more character is refused, so the
  // limit counts characters, not bytes.
  const std::string e1000 = repeat("\u00E9", 1000);  // two bytes each, one character each
  // Read from the cases: the check is trimmed at both ends ("\nmake test\n" gives "make test"),
  // and a blank check is none. An inner line break is refused, but an inner carriage return is
  // kept. With 1000 x's then "\ny", the length error wins over the line error. Timeout and
  // max_files of 0 become 1, a timeout of 3601 becomes 3600, and max_files of 100000 stays.
  // Negative and fractional numbers, wrong types and unknown keys fail in decoding, with the
  // expected keys and a line and column. The checks run even when `enabled` is false.
  const std::vector<Case> cases = {
      {"", std::string(kDefaults)},
      {"enabled = false\n",
       "enabled=false git_branch=true before_risky=true check=none timeout=300 max_files=5 "
       "extra=0 ignore=0"},
      {"[follow]\ngit_branch = false\n[fork]\nbefore_risky = false\ncheck = \" make test \"\n"
       "timeout_seconds = 10\nmax_files = 2\nextra_rules = ['a', 'b']\nignore_rules = ['c']\n",
       "enabled=true git_branch=false before_risky=false check=[make test] timeout=10 "
       "max_files=2 extra=2 ignore=1"},
      {"fork = { check = 'cargo test' }\nfollow = {}\n",
       "enabled=true git_branch=true before_risky=true check=[cargo test] timeout=300 "
       "max_files=5 extra=0 ignore=0"},
      {"[fork]\ncheck = \"   \"\n", std::string(kDefaults)},
      {"[fork]\ncheck = \"\"\n", std::string(kDefaults)},
      {"[fork]\ncheck = \"" + e1000 + "\"\n",
       "enabled=true git_branch=true before_risky=true check=[" + e1000 +
           "] timeout=300 max_files=5 extra=0 ignore=0"},
      {"[fork]\ncheck = \"" + e1000 + "x\"\n",
       "unusable: {path}: the check command is over 1000 characters"},
      {"[fork]\ncheck = \"make\\ntest\"\n", "unusable: {path}: the check command must be one line"},
      {"[fork]\ncheck = \"\\nmake test\\n\"\n",
       "enabled=true git_branch=true before_risky=true check=[make test] timeout=300 max_files=5 "
       "extra=0 ignore=0"},
      {"[fork]\ncheck = \"" + repeat("x", 1000) + "\\ny\"\n",
       "unusable: {path}: the check command is over 1000 characters"},
      {"[fork]\ncheck = \"a\\rb\"\n",
       "enabled=true git_branch=true before_risky=true check=[a\rb] timeout=300 max_files=5 "
       "extra=0 ignore=0"},
      {"[fork]\ntimeout_seconds = 0\nmax_files = 0\n",
       "enabled=true git_branch=true before_risky=true check=none timeout=1 max_files=1 extra=0 "
       "ignore=0"},
      {"[fork]\ntimeout_seconds = 3600\nmax_files = 100000\n",
       "enabled=true git_branch=true before_risky=true check=none timeout=3600 max_files=100000 "
       "extra=0 ignore=0"},
      {"[fork]\ntimeout_seconds = 3601\n",
       "enabled=true git_branch=true before_risky=true check=none timeout=3600 max_files=5 "
       "extra=0 ignore=0"},
      {"[fork]\ntimeout_seconds = -1\n",
       not_usable + "invalid value: integer `-1`, expected u64 at line 2 column 19"},
      {"[fork]\nmax_files = 1.5\n",
       not_usable + "invalid type: floating point `1.5`, expected u64 at line 2 column 13"},
      // The checks do not depend on the switches; decoding comes first.
      {"enabled = false\n[fork]\ncheck = \"a\\nb\"\n",
       "unusable: {path}: the check command must be one line"},
      {"colour = 1\n[fork]\ncheck = \"a\\nb\"\n",
       not_usable +
           "unknown field `colour`, expected one of `enabled`, `follow`, `fork` at line 1 column 1"},
      {"enable = true\n",
       not_usable +
           "unknown field `enable`, expected one of `enabled`, `follow`, `fork` at line 1 column 1"},
      {"[follow]\nbranch = true\n",
       not_usable + "unknown field `branch`, expected `git_branch` at line 2 column 1"},
      {"[fork]\nbefore_risky = true\n  timeout = 3\n",
       not_usable +
           "unknown field `timeout`, expected one of `before_risky`, `check`, `timeout_seconds`, "
           "`max_files`, `extra_rules`, `ignore_rules` at line 3 column 3"},
      {"follow = 3\n",
       not_usable + "invalid type: integer `3`, expected struct Follow at line 1 column 10"},
      {"fork = \"x\"\n",
       not_usable + "invalid type: string \"x\", expected struct Fork at line 1 column 8"},
      {"[enabled]\n", not_usable + "invalid type: map, expected a boolean at line 1 column 1"},
      {"enabled = \"yes\"\n",
       not_usable + "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      {"[fork]\ncheck = 3\n",
       not_usable + "invalid type: integer `3`, expected a string at line 2 column 9"},
      {"[fork]\nextra_rules = 'x'\n",
       not_usable + "invalid type: string \"x\", expected a sequence at line 2 column 15"},
      {"[fork]\nignore_rules = ['a', 2]\n",
       not_usable + "invalid type: integer `2`, expected a string at line 2 column 22"},
  };
  // `<< c.text` names the failing input, since every case shares one file.
  for (const Case& c : cases) {
    spit(root / kFileName, c.text);
    EXPECT_EQ(describe(read(root), root), c.want) << c.text;
  }
  // A syntax fault carries the reader's report and where it is.
  spit(root / kFileName, "enabled = true\nenabled = false\n");
  // A key given twice is a syntax error. Only the prefix and the line are pinned, not the parser's
  // own wording.
  const std::string duplicate = describe(read(root), root);
  EXPECT_TRUE(duplicate.starts_with(not_usable)) << duplicate;
  EXPECT_NE(duplicate.find("line 2"), std::string::npos) << duplicate;
}

// Covers what stands at the file's path when it is not an ordinary readable file, and the size
// limit.
TEST(ConfigRead, WhatIsNotAFileToRead) {
  const fs::path root = fresh_test_dir("autopilot-config");
  const fs::path path = root / kFileName;
  EXPECT_EQ(describe(read(root), root), "absent");
  // A folder that does not exist is also `Absent`, not `Unusable`.
  EXPECT_EQ(describe(read(root / "missing-folder"), root / "missing-folder"), "absent");

  fs::create_directory(path);
  // A directory in the file's place gives the operating system's error text.
  EXPECT_EQ(describe(read(root), root), "unusable: {path} cannot be read: Is a directory (os error 21)");
  fs::remove(path);

  // Invalid UTF-8, even inside a comment, makes the whole file unreadable.
  spit(path, "enabled = true\n# \xff\xfe\n");
  EXPECT_EQ(describe(read(root), root),
            "unusable: {path} cannot be read: stream did not contain valid UTF-8");

  // "# " plus (2 << 20) - 3 x's plus "\n" is 2,097,152 bytes, twice the limit.
  spit(path, "# " + std::string((2 << 20) - 3, 'x') + "\n");
  EXPECT_EQ(describe(read(root), root), "unusable: {path} cannot be read: the file is over 1 MiB");
  // 2 + (kMaxFileBytes - 3) + 1 bytes is exactly kMaxFileBytes, which is still accepted. The text
  // is only a comment, so it reads as the defaults.
  spit(path, "# " + std::string(kMaxFileBytes - 3, 'x') + "\n");  // exactly 1 MiB
  EXPECT_EQ(describe(read(root), root), kDefaults);
  // Text about to be written is judged as `read` will judge the file.
  const std::string big = "enabled = true\n# " + std::string(kMaxFileBytes, 'x') + "\n";
  // `resolve` judges the given text, not what is on disk. `big` is kMaxFileBytes + 18 bytes, so it
  // is refused by size.
  EXPECT_EQ(describe(resolve(path, big), root), "unusable: {path} cannot be read: the file is over 1 MiB");
  fs::remove(path);

  // A fifo nobody writes to: refused, never opened for reading (which would block for good).
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The check is on the file's kind, so the fifo is refused without being opened.
  EXPECT_EQ(describe(read(root), root), "unusable: {path} cannot be read: not a regular file");
  fs::remove(path);

  // A symbolic link to a usable file is read through.
  spit(root / "real.toml", "enabled = false\n");
  fs::create_symlink(root / "real.toml", path);
  // `create_symlink` makes the settings file a link, and the settings come from its target.
  EXPECT_TRUE(describe(read(root), root).starts_with("enabled=false")) << describe(read(root), root);
}

// The top-level `enabled` of a text, as the TOML reader sees it.
std::optional<bool> top_enabled(const std::string& text) {
  // A text toml++ cannot parse gives nullopt, the same as a missing or non-boolean `enabled`.
  try {
    const toml::table t = toml::parse(text);
    // `get` looks up only the top-level table, so an `enabled` inside `[fork]` or an inline table
    // is not seen.
    if (const auto* b = t.get("enabled"); b != nullptr && b->is_boolean()) return b->as_boolean()->get();
  } catch (const toml::parse_error&) {
  }
  return std::nullopt;
}

// `set_enabled` on valid TOML changes only the top-level `enabled` and keeps every other byte.
TEST(ConfigSetEnabled, Splices) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    bool on;
    std::string want;
  };
  // A value of any type is replaced whole, even when it spans lines: an array with comments, a
  // multi-line string, or an inline table holding '}'. A comment on that line goes with it. Space
  // before '=' is kept, and one blank follows it ("enabled=false" gives "enabled= true"). Quoted
  // and escaped keys match. A missing key goes on the line after the last top-level key, before
  // blank lines and comments. Text that looks like keys or headers inside strings or comments is
  // not mistaken for them. A file with no top-level key gets it first, after any byte order mark.
  const std::vector<Case> cases = {
      {"enabled = true\n", true, "enabled = true\n"},  // already so: unchanged
      {"enabled = true\n", false, "enabled = false\n"},
      {"enabled = false\n[fork]\ncheck = 'x'\n", true, "enabled = true\n[fork]\ncheck = 'x'\n"},
      {"enabled = \"yes\"\n", false, "enabled = false\n"},
      {"# switch\nenabled = [\n  1,\n  2, # two\n]\nx = 1\n", true,
       "# switch\nenabled = true\nx = 1\n"},
      {"enabled = true  # keep\n", false, "enabled = false\n"},
      {"  enabled   =   false\n", true, "  enabled   = true\n"},
      {"enabled=false\n", true, "enabled= true\n"},
      {"\"enabled\" = false\n", true, "\"enabled\" = true\n"},
      {"'enabled' = false\n", true, "'enabled' = true\n"},
      {"\"en\\u0061bled\" = false\n", true, "\"en\\u0061bled\" = true\n"},
      {"enabled = \"\"\"\nx # y\n\"\"\" # c\nb = 2\n", false, "enabled = false\nb = 2\n"},
      {"enabled = { a = [1, 2], b = '}' }\n", true, "enabled = true\n"},
      {"enabled = false", true, "enabled = true"},
      // Missing: after the last top-level key, before what follows it.
      {"# head\nother = 1\n\n# forks\n[fork]\ncheck = \"x\"\n", true,
       "# head\nother = 1\nenabled = true\n\n# forks\n[fork]\ncheck = \"x\"\n"},
      {"list = [\n  \"enabled = 1\", # enabled = 2\n  '[fork]',\n]\n[fork]\n", false,
       "list = [\n  \"enabled = 1\", # enabled = 2\n  '[fork]',\n]\nenabled = false\n[fork]\n"},
      {"note = '''\n[fork]\nenabled = false'''\n", true,
       "note = '''\n[fork]\nenabled = false'''\nenabled = true\n"},
      {"note = \"\"\"a\\\"\"\"\"\"\n[x]\n", true, "note = \"\"\"a\\\"\"\"\"\"\nenabled = true\n[x]\n"},
      {"follow = { enabled = false }\n", true, "follow = { enabled = false }\nenabled = true\n"},
      {"a = 1", true, "a = 1\nenabled = true"},
      {"a = 1 # c", true, "a = 1 # c\nenabled = true"},
      // No top-level key: the very start, after a byte order mark.
      {"[fork]\nenabled = false\n", true, "enabled = true\n[fork]\nenabled = false\n"},
      {bom + "# c\n[fork]\n", false, bom + "enabled = false\n# c\n[fork]\n"},
      {"", true, "enabled = true\n"},
      // Line endings kept, and a new line takes the file's own.
      {"a = 1\r\nenabled = false # x\r\n[fork]\r\n", true, "a = 1\r\nenabled = true\r\n[fork]\r\n"},
      {"a = 1\r\n[fork]\r\n", true, "a = 1\r\nenabled = true\r\n[fork]\r\n"},
      {"[fork]\r\n", true, "enabled = true\r\n[fork]\r\n"},
      // Keys `read` refuses stay; only `enabled` changes.
      {"colour = 1\nenabled = false\n", true, "colour = 1\nenabled = true\n"},
  };
  // Each result is checked twice: as exact text, and by toml++ reading `enabled` back as the
  // wanted value.
  for (const Case& c : cases) {
    auto out = set_enabled(c.text, c.on);
    ASSERT_TRUE(out) << c.text << ": " << out.error();
    EXPECT_EQ(*out, c.want) << c.text;
    EXPECT_EQ(top_enabled(*out), c.on) << *out;
  }
}

// On is refused in two ways. `enabled` used as a table (header, dotted key with or without blanks,
// or array of tables) gets its own message. Any text toml++-style parsing rejects gets the "not
// valid TOML" prefix.
TEST(ConfigSetEnabled, RefusesWhatItCannotSwitch) {
  const std::string table =
      "the autopilot file sets `enabled` as a table; write `enabled = true` or `enabled = false` "
      "at its top by hand";
  // Each text makes `enabled` a table in a different TOML form, and every one must give exactly
  // the `table` message.
  for (const std::string text : {"[enabled]\nx = 1\n", "enabled.x = 1\n", "enabled . x = 1\n",
                                 "[enabled.sub]\n", "[[enabled]]\nx = 1\n", "a = 1\n[[enabled]]\n"}) {
    auto out = set_enabled(text, true);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error(), table) << text;
  }
  // In order: a missing value, a duplicate key, an unclosed header and invalid UTF-8.
  for (const std::string text : {"enabled = \n", "enabled = true\nenabled = false\n", "[fork\n",
                                 "x = \"\xff\"\n"}) {
    auto out = set_enabled(text, true);
    ASSERT_FALSE(out) << text;
    EXPECT_TRUE(out.error().starts_with("the autopilot file is not valid TOML: ")) << out.error();
  }
}

// `off` is never refused: a file the reader refuses gets `enabled = false` too, with every
// other byte kept, so that it is off once mended.
TEST(ConfigSetEnabled, OffSwitchesEvenAFileItCannotRead) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::string want;
  };
  // On a file that cannot be parsed, an `enabled` line whose value is one word or nothing is
  // rewritten in place, and only the first of two is changed. When the value could run on (an open
  // string or array), or `enabled` sits under a broken header or is a table, "enabled = false" is
  // added at the very start instead. It goes after any byte order mark and uses the file's line
  // ending.
  const std::vector<Case> cases = {
      // A plain word, or nothing, after `enabled =` is switched in place.
      {"enabled = = true\n[fork]\nmax_files = 3\n", "enabled = false\n[fork]\nmax_files = 3\n"},
      {"# c\r\nenabled = tru # x\r\nspeed = [1,\r\n", "# c\r\nenabled = false\r\nspeed = [1,\r\n"},
      {"enabled = \n", "enabled = false\n"},
      {"enabled = true\nenabled = true\n", "enabled = false\nenabled = true\n"},
      // A value that may run on past its line is left whole: the line goes first instead.
      {"enabled = \"yes\nx = [\n", "enabled = false\nenabled = \"yes\nx = [\n"},
      {"enabled = [true,\n[fork]\n", "enabled = false\nenabled = [true,\n[fork]\n"},
      {"[fork\nenabled = true\n", "enabled = false\n[fork\nenabled = true\n"},
      {bom + "x = \"\xff\"\r\n", bom + "enabled = false\r\nx = \"\xff\"\r\n"},
      // `enabled` as a table.
      {"[enabled]\nx = 1\n", "enabled = false\n[enabled]\nx = 1\n"},
      {"a = 1\nenabled.x = 1\n", "enabled = false\na = 1\nenabled.x = 1\n"},
  };
  for (const Case& c : cases) {
    auto out = set_enabled(c.text, false);
    ASSERT_TRUE(out) << c.text << ": " << out.error();
    EXPECT_EQ(*out, c.want) << c.text;
  }
  // Mended, the file reads back off.
  auto off = set_enabled("enabled = true\nspeed = = 3\n[fork]\nmax_files = 3\n", false);
  ASSERT_TRUE(off);
  std::string mended = *off;
  // Deletes the 12-byte broken line "speed = = 3\n", leaving valid TOML whose `enabled` toml++
  // must read as false.
  mended.replace(mended.find("speed = = 3\n"), 12, "");
  EXPECT_EQ(top_enabled(mended), false) << mended;
}

// Switching a real template off keeps its check, and the file still reads as a usable `Config`.
TEST(ConfigSetEnabled, ResultReadsBackWithTheRestIntact) {
  const fs::path root = fresh_test_dir("autopilot-config");
  auto off = set_enabled(template_(std::string("make check")), false);
  ASSERT_TRUE(off);
  spit(root / kFileName, *off);
  const Read read_back = read(root);
  ASSERT_TRUE(std::holds_alternative<Config>(read_back)) << describe(read_back, root);
  EXPECT_FALSE(std::get<Config>(read_back).enabled);
  EXPECT_EQ(std::get<Config>(read_back).check, "make check");
  // An unknown key survives the switch, and `read` still refuses the file.
  auto on = set_enabled("colour = 1\n", true);
  ASSERT_TRUE(on);
  spit(root / kFileName, *on);
  EXPECT_TRUE(std::holds_alternative<Unusable>(read(root)));
}

TEST(ConfigTemplate, GoldenText) {
  // The golden text lives in the source tree, found through LORIMET_SOURCE_DIR. An empty or
  // missing file fails first rather than comparing against nothing.
  const std::string golden = slurp(fs::path(LORIMET_SOURCE_DIR) / "tests/golden/autopilot_template.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(template_(std::nullopt), golden);
  // Its values are read's defaults.
  Config defaults;
  defaults.path = "f";
  // A default `Config` with only its path set must equal the template's resolved result. So every
  // value written in the template is `Config`'s member default.
  EXPECT_EQ(resolve("f", golden), Read(defaults));
}

TEST(ConfigTemplate, CheckLinesReadBackUnchanged) {
  struct Case {
    std::string command;
    std::string line;  // the check line written
  };
  // The commented-out example line the template writes when it cannot use the command.
  const std::string example = "# check = \"cargo test\"";
  // The quoting form changes with the command: a basic string, a literal string when there are
  // double quotes, a multi-line form when both quote kinds or a leading line break occur, and
  // escapes for control characters. Each form must decode back to the exact command. A command
  // with an inner line break, or over 1000 characters after trimming, gets the example instead.
  // 1000 x's with blanks around them still pass, since trimming leaves 1000.
  const std::vector<Case> cases = {
      {"make test", "check = \"make test\""},
      {"a\tb", "check = \"a\tb\""},
      {"", "check = \"\""},
      {"say \"hi\"", "check = 'say \"hi\"'"},
      {"echo \"it's\"", "check = \"\"\"echo \"it's\"\"\"\""},
      {"\"x\" 'y'", "check = \"\"\"\"x\" 'y'\"\"\""},
      {"grep \"a\\b\" it's", "check = '''grep \"a\\b\" it's'''"},
      {"a \"\"\" b 'c'", "check = '''a \"\"\" b 'c''''"},
      {"make\x01", "check = \"make\\u0001\""},
      {"\"\"\"'''\x7f\b\f\r\\", "check = \"\\\"\\\"\\\"'''\\u007F\\b\\f\\r\\\\\""},
      {"\nmake test\n", "check = \"\"\"\n\nmake test\n\"\"\""},
      {"\n\"\"\"'''\\\n", "check = \"\"\"\n\n\"\"\\\"'''\\\\\n\"\"\""},
      {"\n\"\"\"\"\"\"\r\n", "check = \"\"\"\n\n\"\"\\\"\"\"\\\"\\r\n\"\"\""},
      // What `read` would refuse gets the example instead.
      {"make\ntest", example},
      {std::string(1001, 'x'), example},
      {std::string(1000, 'x'), "check = \"" + std::string(1000, 'x') + "\""},
      {"  " + std::string(1000, 'x') + "  ", "check = \"  " + std::string(1000, 'x') + "  \""},
  };
  for (const Case& c : cases) {
    const std::string text = template_(c.command);
    // The check line is found between the end of the line ending "discard.\n" (9 bytes long) and
    // the next comment. So this test relies on the wording around that line.
    const std::size_t at = text.find("\n# Seconds the check");
    const std::size_t from = text.find("discard.\n") + 9;
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(from, at - from), c.line) << c.command;
    // `decode` gives the untrimmed check as written, so it must equal the command byte for byte.
    // `resolve` then has to accept every template, including the empty command.
    auto shape = decode(text);
    ASSERT_TRUE(shape) << text << shape.error();
    if (c.line == example) {
      EXPECT_EQ(shape->fork.check, std::nullopt);
    } else {
      EXPECT_EQ(shape->fork.check, c.command);
    }
    EXPECT_TRUE(std::holds_alternative<Config>(resolve("f", text))) << c.command;
  }
}

}  // namespace
