// The report's renderings over small hand-built reports: the text form against golden files
// in tests/autopilot_status/golden/ (colour off as NAME.txt, colour on as NAME.color.txt where
// anything is coloured; LORIMET_UPDATE_GOLDEN=1 rewrites them), the JSON form's switches, its
// three file forms and the daemon's answer kept whole, and what a terminal is shown of texts
// holding escape sequences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/autopilot_status/report.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"
#include "tests/common/scoped_env.hpp"
#include "tests/common/sgr.hpp"
#include "tests/common/test_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = lorimet::support::json;
namespace config = lorimet::autopilot::config;
using lorimet::autopilot_status::ClientHooksState;
using lorimet::autopilot_status::Report;
using lorimet::clients::hooks::State;
using lorimet::style::Style;

// Resolved against LORIMET_SOURCE_DIR, a build-time definition, so goldens are read from and
// rewritten in the source tree whatever the working directory of the test run is.
fs::path golden_dir() { return fs::path(LORIMET_SOURCE_DIR) / "tests/autopilot_status/golden"; }

// The default style: no colour and no terminal escaping. StatusEscaping relies on it passing
// control bytes through untouched.
Style plain_style() { return Style{}; }
// Only colour is switched on. For goldens not marked coloured, this rendering must come out
// byte-equal to the plain one.
Style colour_style() {
  Style s;
  s.color = true;
  return s;
}

// Every line, the last included, ends in a newline. This matches golden files that end in one, and
// lets searches such as "entry 20\n" anchor on a line end.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// A parse failure is recorded as a non-fatal failure that shows the text. A default-constructed
// Value is then returned, so a bad literal fails the test without stopping the rest of it.
json::Value parse(std::string_view text) {
  auto v = lorimet::support::json_read::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The names the text form lists under "other clients". ColumnsAndColours checks only the start of
// that line.
const std::vector<std::string> kUnverified = {"Cursor", "Windsurf", "Zed"};

// Fields in order: display name, id, hooks file relative to the root, and hooks state. The display
// name is what the state line and the client line show.
ClientHooksState claude(State s) { return {"Claude Code", "claude-code", ".claude/settings.local.json", s}; }
// The display name is longer than the sixteen-column label, so the line that follows the name is
// pushed along instead of padded.
ClientHooksState long_named(State s) {
  return {"A Very Long Client Name", "long-client", ".long/hooks.json", s};
}

// Only the path is set. Every other field keeps Config's defaults, which the cases below rely on:
// check is null in the JSON form, and the escaping test shows a 300 s timeout it never set.
config::Config a_config() {
  config::Config c;
  c.path = "/work/shop/lorimet-autopilot.toml";
  return c;
}

// A report on /work/shop in namespace `shop` with everything allowed and nothing else known.
Report base(config::Read file) {
  Report r;
  r.root = "/work/shop";
  r.namespace_ = "shop";
  // One installed client, so a report with usable settings names it in its state line.
  r.clients = {claude(State::Installed)};
  r.unverified_clients = kUnverified;
  r.file = std::move(file);
  return r;
}

// A journal of `n` entries, the 15th with a time that does not parse.
json::Value journal_of(int n) {
  json::Value journal = json::Value::array();
  for (int i = 1; i <= n; ++i) {
    json::Value e = json::Value::object();
    e["order"] = i;
    // The minute equals the entry number. Entry 20 is therefore 10:20:05.123Z, which
    // ColumnsAndColours expects shown as 12:20:05 in the fixture's zone.
    e["time"] = i == 15 ? std::string("yesterday-ish") : fmt::format("2026-03-01T10:{:02}:05.123Z", i);
    // The kinds cycle fork, merge, discard from entry 1. Entry 20 (20 % 3 == 2) is a merge and
    // entry 15 (remainder 0) is a discard, as the coloured line checks expect.
    e["kind"] = i % 3 == 0 ? "discard" : i % 3 == 1 ? "fork" : "merge";
    e["branch"] = fmt::format("autopilot/main/{}", i);
    e["detail"] = fmt::format("entry {}", i);
    journal.push_back(std::move(e));
  }
  return journal;
}

// A daemon's answer with something in every part: an open fork with a client, one without a
// client or a rule; kept forks with an element that is no name; orphans with and without merge
// advice and discard advice, one without a branch, one merged already; a journal of 20.
json::Value busy_answer() {
  // Parsed through the test's parse, so a typo in this literal shows up as a failure naming the
  // text.
  json::Value a = parse(R"({
    "namespace": "shop",
    "open": [
      {"fork": "autopilot/main/3", "parent": "main", "rule": "destructive-rm", "action": "rm -rf build",
       "kind": "command", "client": "Claude Code"},
      {"fork": "autopilot/feature/1", "parent": "feature", "action": "git reset --hard", "kind": "command",
       "client": null}
    ],
    "kept_forks": ["autopilot/main/1", 7, "autopilot/main/2"],
    "orphans": [
      {"branch": "feature/old", "why": "its git branch was deleted",
       "merge_then_discard": ["lorimet merge feature/old main", "lorimet discard feature/old"],
       "discard": "lorimet discard feature/old"},
      {"branch": "spike", "why": "its git branch was deleted", "discard": "lorimet discard spike"},
      {"branch": "gone", "why": "its git branch was deleted", "merge_then_discard": ["lorimet merge gone main", 3]},
      {"why": "no branch named"},
      {"branch": "shipped", "why": "merged already", "merge_then_discard": [], "discard": "lorimet discard shipped",
       "merged": true}
    ]
  })");
  // Twenty entries are added after parsing. ColumnsAndColours expects entry 12 left out of the
  // text and entry 13 shown, while the JSON form keeps all twenty.
  a["journal"] = journal_of(20);
  return a;
}

// One text-form case; the name is the stem of its golden files.
struct Golden {
  std::string name;
  Report report;
  bool coloured;  // whether colour on changes anything
};

std::vector<Golden> goldens() {
  std::vector<Golden> out;
  // The plainest case: no project file, one installed client, no daemon.
  out.push_back({"absent", base(config::Absent{}), false});
  // The unusable file's message is carried as the report's text, so the golden shows it exactly as
  // given.
  out.push_back({"unusable",
                 base(config::Unusable{"/work/shop/lorimet-autopilot.toml is not a usable autopilot file: "
                                       "unknown field `forks`, expected one of `enabled`, `follow`, `fork` "
                                       "at line 3 column 1"}),
                 false});
  {
    config::Config c = a_config();
    c.check = "make test";
    c.timeout_seconds = 120;
    c.max_files = 8;
    // One plain pattern and one that cannot compile, so the golden shows how each is listed.
    c.extra_rules = {"terraform apply", "(unclosed"};
    c.ignore_rules = {"no-such-rule"};
    out.push_back({"check_and_rules", base(c), false});
  }
  {
    // 52 patterns: one that does not compile among the first 50, and two beyond the limit, one
    // of which would not compile either (it is named for the limit). The count is of those in
    // force.
    config::Config c = a_config();
    c.extra_rules = {"terraform apply", "(unclosed"};
    // The loop adds word2 to word49, 48 patterns, bringing the list to 50. The kubectl pattern is
    // then 51st and "(also unclosed" 52nd.
    for (int i = 2; i < 50; ++i) c.extra_rules.push_back(fmt::format("word{}", i));
    c.extra_rules.push_back(R"(kubectl\s+delete)");
    c.extra_rules.push_back("(also unclosed");
    out.push_back({"rules_beyond_limit", base(c), false});
  }
  {
    Report r = base(a_config());
    r.clients = {claude(State::NotInstalled)};
    // The only client has no hooks, and no check is set.
    out.push_back({"no_check_no_hooks", std::move(r), false});
  }
  {
    Report r = base(a_config());
    // Two clients in different states, one of them with a name that overruns the label column.
    r.clients = {claude(State::NotInstalled), long_named(State::Partial)};
    out.push_back({"partial_hooks_long_name", std::move(r), false});
  }
  {
    config::Config c = a_config();
    c.check = "cargo test";
    c.extra_rules = {"kubectl delete"};
    Report r = base(c);
    // The policy forbids autopilot while the file has the defaults, so the golden shows which of
    // the two wins.
    r.policy_allows = false;
    out.push_back({"policy_off", std::move(r), false});
  }
  {
    config::Config c = a_config();
    c.enabled = false;
    out.push_back({"disabled", base(c), false});
  }
  {
    config::Config c = a_config();
    c.git_branch = false;
    c.before_risky = false;
    // Both switches off while the file is still enabled; StatusSwitches shows the state this
    // yields.
    out.push_back({"both_halves_off", base(c), false});
  }
  {
    config::Config c = a_config();
    c.before_risky = false;
    Report r = base(c);
    // With no unverified clients, the golden shows the text without an "other clients" line.
    r.unverified_clients.clear();
    r.daemon = busy_answer();
    // The only case marked coloured: orphans are warned and journal times dimmed, so colour
    // changes its bytes.
    out.push_back({"daemon_busy", std::move(r), true});
  }
  {
    Report r = base(config::Absent{});
    // A daemon answer that is a JSON array rather than an object.
    r.daemon = parse(R"(["open", "journal"])");
    out.push_back({"daemon_not_an_object", std::move(r), false});
  }
  {
    Report r = base(config::Absent{});
    // Each part has the wrong JSON kind: open is an object, kept_forks a string and journal an
    // object.
    r.daemon = parse(R"({"open": {"fork": "x"}, "kept_forks": "autopilot/main/1", "orphans": [], "journal": {}})");
    out.push_back({"daemon_wrong_kinds", std::move(r), false});
  }
  return out;
}

// std::getenv returns non-null for any value, so even LORIMET_UPDATE_GOLDEN=0 rewrites the file.
// After a rewrite the comparison passes trivially, so a real check needs a run without it.
void check_golden(const std::string& file, const std::string& text) {
  const fs::path path = golden_dir() / file;
  if (std::getenv("LORIMET_UPDATE_GOLDEN")) lorimet_test::spit(path, text);
  EXPECT_EQ(text, lorimet_test::slurp(path)) << file;
}

class StatusText : public ::testing::Test {
 protected:
  // Journal times are shown in the local zone: two hours east of UTC here.
  lorimet::testing::ScopedEnv tz_{"TZ", "LRM-2"};
};

TEST_F(StatusText, Goldens) {
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    const std::string off = joined(g.report.lines(plain_style()));
    const std::string on = joined(g.report.lines(colour_style()));
    // The plain rendering must hold no ESC byte at all, coloured case or not.
    EXPECT_EQ(off.find('\x1b'), std::string::npos);
    check_golden(g.name + ".txt", off);
    if (g.coloured)
      check_golden(g.name + ".color.txt", on);
    else
      EXPECT_EQ(on, off);
  }
}

// What the goldens show in bytes that are easy to miss by eye.
TEST_F(StatusText, ColumnsAndColours) {
  const std::vector<std::string> absent = base(config::Absent{}).lines(plain_style());
  EXPECT_EQ(absent.back(),
            "  daemon        not running; open forks, orphans and the journal are shown while one is");
  // The first 17 characters cover the label padded to sixteen columns plus the value's first
  // letter, so values start at column 16.
  EXPECT_EQ(absent[absent.size() - 2].substr(0, 17), "  other clients a");

  Report r = base(a_config());
  r.clients = {long_named(State::Installed)};
  const auto lines = r.lines(plain_style());
  EXPECT_EQ(lines[6], "  A Very Long Client Name hooks installed (.long/hooks.json)");

  r.daemon = busy_answer();
  const auto coloured = r.lines(colour_style());
  const std::string text = joined(coloured);
  EXPECT_NE(text.find("  orphan        " + lorimet_test::sgr::warn("feature/old") + " (its git"), std::string::npos);
  // An orphan without a branch is shown as "?", still in the warning colour.
  EXPECT_NE(text.find("  orphan        " + lorimet_test::sgr::warn("?") + " (no branch named)"), std::string::npos);
  // The UTC time moves two hours into the local zone and loses its milliseconds. Kinds are padded
  // to ten columns ("merge" plus five spaces).
  EXPECT_NE(text.find("    " + lorimet_test::sgr::dim("12:20:05") + "  merge     entry 20\n"), std::string::npos);
  // A time that does not parse is shown exactly as given, still dimmed.
  EXPECT_NE(text.find("    " + lorimet_test::sgr::dim("yesterday-ish") + "  discard   entry 15\n"), std::string::npos);
  EXPECT_EQ(text.find("entry 12\n"), std::string::npos);
  EXPECT_NE(text.find("entry 13\n"), std::string::npos);
}

// The one-line state and the two JSON switches over policy, project file, its switches and the
// clients' hooks.
TEST(StatusSwitches, StateFollowsGitAndForksBeforeRisky) {
  enum class F { Absent, Unusable, Config };
  struct Case {
    std::string name;
    bool policy;
    F file;
    bool enabled, git, risky;
    std::vector<State> hooks;
    std::string state;
    bool follows, forks;
  };
  // In the cases below, the state names every client whose hooks are Installed or Partial, joined
  // by ", ". With none such, forks_before_risky is false even when the file enables it.
  const std::string through = "forks before risky steps through ";
  const std::vector<Case> cases = {
      {"all on, installed", true, F::Config, true, true, true, {State::Installed},
       "on: memory follows the git branch; " + through + "C0", true, true},
      {"partial counts", true, F::Config, true, true, true, {State::NotInstalled, State::Partial},
       "on: memory follows the git branch; " + through + "C1", true, true},
      {"two in place", true, F::Config, true, false, true, {State::Partial, State::NotInstalled, State::Installed},
       "on: " + through + "C0, C2", false, true},
      {"no hooks anywhere", true, F::Config, true, true, true, {State::NotInstalled},
       "on: memory follows the git branch; forks before risky steps: no client's hooks installed", true, false},
      {"no clients with hooks", true, F::Config, true, false, true, {},
       "on: forks before risky steps: no client's hooks installed", false, false},
      {"only following", true, F::Config, true, true, false, {State::Installed},
       "on: memory follows the git branch", true, false},
      {"both halves off", true, F::Config, true, false, false, {State::Installed},
       "on, with both halves switched off in the file", false, false},
      {"disabled", true, F::Config, false, true, true, {State::Installed},
       "off (lorimet-autopilot.toml: enabled = false)", false, false},
      {"policy off", false, F::Config, true, true, true, {State::Installed}, "switched off by the machine policy",
       false, false},
      {"policy off, no file", false, F::Absent, true, true, true, {State::Installed},
       "switched off by the machine policy", false, false},
      {"no file", true, F::Absent, true, true, true, {State::Installed},
       "off (no lorimet-autopilot.toml here; `lorimet init --project --autopilot` switches it on)", false, false},
      {"unusable file", true, F::Unusable, true, true, true, {State::Installed}, "off: it is broken", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    r.root = "/r";
    r.namespace_ = "r";
    r.policy_allows = c.policy;
    // Clients are named C0, C1 and so on, with ids c0, c1 and so on. The expected state lines
    // refer to them by these names.
    for (std::size_t i = 0; i < c.hooks.size(); ++i)
      r.clients.push_back({fmt::format("C{}", i), fmt::format("c{}", i), "f", c.hooks[i]});
    if (c.file == F::Absent) {
      r.file = config::Absent{};
    } else if (c.file == F::Unusable) {
      // The unusable file's message appears after "off: " in the state.
      r.file = config::Unusable{"it is broken"};
    } else {
      config::Config cfg = a_config();
      cfg.enabled = c.enabled;
      cfg.git_branch = c.git;
      cfg.before_risky = c.risky;
      r.file = cfg;
    }
    // The text summary and the JSON state must be the same string.
    EXPECT_EQ(r.summary(), c.state);
    const json::Value j = r.to_json();
    EXPECT_EQ(j["state"], c.state);
    EXPECT_EQ(j["follows_git"], c.follows);
    EXPECT_EQ(j["forks_before_risky"], c.forks);
    EXPECT_EQ(j["policy_allows"], c.policy);
    if (c.file == F::Config) {
      // a_config leaves check unset, so the JSON form carries null for it.
      EXPECT_TRUE(j["file"]["check"].is_null());
    }
    // The state is always the second text line, after the "autopilot for" heading.
    EXPECT_EQ(r.lines(plain_style())[1], "  state         " + c.state);
  }
}

// The whole JSON form for the three forms of the project file (key order included), with and
// without a daemon.
TEST(StatusJson, Goldens) {
  config::Config c = a_config();
  c.check = "make test";
  c.timeout_seconds = 120;
  c.max_files = 8;
  c.extra_rules = {"terraform apply"};
  c.ignore_rules = {"no-such-rule", "history-rewrite"};
  Report with_config = base(c);
  // Adds clients in the Partial and NotInstalled states, so the JSON golden holds all three hooks
  // states.
  with_config.clients.push_back(long_named(State::Partial));
  with_config.clients.push_back({"Other", "other", "o.json", State::NotInstalled});
  // A daemon answer with every list empty, to be kept whole under "daemon".
  with_config.daemon = parse(R"({"namespace":"shop","open":[],"kept_forks":[],"orphans":[],"journal":[]})");
  const std::vector<std::pair<std::string, Report>> cases = {
      {"absent", base(config::Absent{})},
      {"unusable", base(config::Unusable{"/work/shop/lorimet-autopilot.toml cannot be read: not a regular file"})},
      {"config", with_config},
  };
  for (const auto& [name, report] : cases) {
    SCOPED_TRACE(name);
    // Pretty-printed with a trailing newline, matching the golden file byte for byte, key order
    // included.
    check_golden(name + ".json", json::pretty(report.to_json()) + "\n");
  }
}

TEST(StatusJson, TheDaemonsAnswerIsKeptWhole) {
  Report r = base(config::Absent{});
  // Without a daemon answer the key is still present, as null.
  EXPECT_TRUE(r.to_json()["daemon"].is_null());
  r.daemon = busy_answer();
  const json::Value j = r.to_json();
  // The busy answer, including its malformed parts, must come back unchanged.
  EXPECT_EQ(json::compact(j["daemon"]), json::compact(busy_answer()));
  EXPECT_EQ(j["daemon"]["journal"].size(), 20u);
}

TEST(StatusJson, RootIsLossy) {
  Report r = base(config::Absent{});
  // Byte 0xff cannot start a UTF-8 sequence, so the path is not valid UTF-8.
  r.root = fs::path(std::string("/work/sh\xffop"));
  // The invalid byte becomes the three-byte UTF-8 form of U+FFFD, and the rest of the path is
  // kept.
  EXPECT_EQ(r.to_json()["root"], "/work/sh\xEF\xBF\xBDop");
}

// Texts from a cloned repository's file, a client's command line or the daemon can hold escape
// sequences: a terminal is shown them escaped, a program reading JSON gets them as they are.
TEST(StatusEscaping, OutsideTextsAreMadeSafeOnATerminalAndKeptInJson) {
  // Holds ESC and BEL control bytes, the two bytes the terminal rendering must not contain.
  const std::string esc = "\x1b]0;owned\x07\x1b[2J";
  config::Config c = a_config();
  c.check = "make test" + esc;
  Report r = base(c);
  r.clients = {{"Client" + esc, "c", "hooks" + esc + ".json", State::Installed}};
  r.unverified_clients = {"Other" + esc};
  // Built by hand so that each text field the daemon's answer can carry gets the control bytes.
  r.daemon = json::Value::object();
  (*r.daemon)["open"] = parse(R"([{"fork":"f","parent":"main","rule":"r","kind":"command"}])");
  (*r.daemon)["open"][0]["action"] = "rm -rf build" + esc;
  (*r.daemon)["open"][0]["client"] = "Agent" + esc;
  (*r.daemon)["kept_forks"] = json::Value::array({"autopilot/x" + esc});
  (*r.daemon)["orphans"] = parse(R"([{"why":"w"}])");
  (*r.daemon)["orphans"][0]["branch"] = "b" + esc;
  (*r.daemon)["orphans"][0]["merge_then_discard"] = json::Value::array({"m" + esc});
  (*r.daemon)["orphans"][0]["discard"] = "d" + esc;
  (*r.daemon)["journal"] = parse(R"([{"time":"2026-03-01T10:00:00Z"}])");
  (*r.daemon)["journal"][0]["kind"] = "k" + esc;
  (*r.daemon)["journal"][0]["detail"] = "detail" + esc;

  Style terminal;
  // Terminal escaping on, colour still off.
  terminal.terminal = true;
  const std::string shown = joined(r.lines(terminal));
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
  const std::string escaped = "\\u{1b}]0;owned\\u{7}\\u{1b}[2J";
  for (const std::string& want :
       {"  check         `make test" + escaped + "`, up to 300 s",
        "  state         on: memory follows the git branch; forks before risky steps through Client" + escaped,
        "  Client" + escaped + " hooks installed (hooks" + escaped + ".json)",
        "  other clients automatic forks are off for Other" + escaped + ": their hook systems are unverified",
        "  open fork     f from main before `rm -rf build" + escaped + "` (rule: r), Agent" + escaped,
        "  kept forks    autopilot/x" + escaped + ": merge", "  orphan        b" + escaped + " (w)",
        std::string(18, ' ') + "m" + escaped, std::string(16, ' ') + "or d" + escaped,
        "  k" + escaped + " detail" + escaped})
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\nin:\n" << shown;
  // The summary taken for a terminal is escaped too, not only the lines.
  EXPECT_EQ(r.summary(terminal).find('\x1b'), std::string::npos);

  // The colours still reach a terminal that takes them; only the outside bytes are escaped.
  terminal.color = true;
  const std::string coloured = joined(r.lines(terminal));
  // The warning colour wraps the already-escaped branch name, so colour codes and escaped outside
  // bytes coexist.
  EXPECT_NE(coloured.find(lorimet_test::sgr::warn("b" + escaped)), std::string::npos);

  const json::Value j = r.to_json();
  // JSON keeps the outside bytes as they are, in the file, the daemon answer, the client names and
  // the state alike.
  EXPECT_EQ(j["file"]["check"], "make test" + esc);
  EXPECT_EQ(j["daemon"]["open"][0]["action"], "rm -rf build" + esc);
  EXPECT_EQ(j["clients"][0]["display"], "Client" + esc);
  EXPECT_EQ(j["state"], "on: memory follows the git branch; forks before risky steps through Client" + esc);

  // Not a terminal: the text goes out as it is.
  EXPECT_NE(joined(r.lines(plain_style())).find("make test" + esc), std::string::npos);
}

}  // namespace
