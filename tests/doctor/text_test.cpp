// The doctor's text forms over facts given by hand: the header's every value form, the
// autopilot block, the full report and the summary against golden files in
// tests/doctor/golden/ (LORIMET_UPDATE_GOLDEN=1 rewrites them), the closing line, and text from
// outside shown escaped on a terminal.
#include "app/doctor/report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/doctor/texts.hpp"
#include "support/json_read.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::doctor::text_test {
namespace {

namespace fs = std::filesystem;
namespace config = autopilot::config;
using autopilot_status::ClientHooksState;
using autopilot_status::Report;
using clients::hooks::State;
using persist::datadir::Source;
using persist::lock::Endpoint;
using support::json::Value;

constexpr std::string_view kBuild = "0123456789ab";

// Golden files are found under the source tree named by LORIMET_SOURCE_DIR rather than the working
// directory, so a rewrite lands in the files kept with the tests.
fs::path golden_dir() { return fs::path(LORIMET_SOURCE_DIR) / "tests/doctor/golden"; }

void check_golden(const std::string& file, const std::string& text) {
  const fs::path path = golden_dir() / file;
  // Any value of the variable, even an empty one, makes getenv non-null: the current text is
  // written first, so the comparison below then passes against the fresh file.
  if (std::getenv("LORIMET_UPDATE_GOLDEN")) lorimet_test::spit(path, text);
  EXPECT_EQ(text, lorimet_test::slurp(path)) << file;
}

// A parse failure is recorded as a non-fatal test failure showing the input, and an empty Value is
// returned, so the test goes on and shows its differences in the golden.
Value parse(std::string_view text) {
  auto v = support::json_read::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Names the machine policy location but leaves machine_file_present at its default; brain_off
// below turns it on for the case where the file exists.
guard::policy::Policy no_policy_file() {
  guard::policy::Policy p;
  p.machine_file = "/etc/lorimet/policy.toml";
  return p;
}

guard::policy::Policy brain_off() {
  guard::policy::Policy p = no_policy_file();
  p.machine_file_present = true;
  // Both features come from the machine file; LayoutDetails looks for the brain and
  // maintenance_tasks lines that these two entries produce in the full report.
  p.switched_off = {{guard::policy::Feature::Brain, guard::policy::Origin::Machine},
                    {guard::policy::Feature::MaintenanceTasks, guard::policy::Origin::Machine}};
  return p;
}

Installation base_installation() {
  return Installation{launch::Launch{"/usr/local/bin/lorimet", {}}, no_policy_file(),
                      std::string(kBuild), 16};
}

// No owner is set, so a header built from this alone shows no daemon holding the directory.
Storage per_user() {
  Storage s;
  s.dir = "/home/ada/.local/share/lorimet";
  s.origin = Source::PerUser;
  return s;
}

// Only version and build vary between the header cases; pid, port and token are fixed so the
// goldens stay stable, and clearing port afterwards gives the held-but-not-serving form.
Endpoint serving(std::optional<std::string> version, std::optional<std::string> build) {
  Endpoint e;
  e.pid = 4242;
  e.port = 47001;
  e.token = "t";
  e.lorimet_version = std::move(version);
  e.page_build = std::move(build);
  return e;
}

// The file member is set to a Config, which is what lets the pattern case below take it with
// std::get without throwing bad_variant_access.
Report repository_report() {
  Report r;
  r.root = "/work/shop";
  r.namespace_ = "shop";
  r.clients = {ClientHooksState{"Claude Code", "claude-code", ".claude/settings.local.json",
                                State::Installed}};
  r.unverified_clients = {"Cursor"};
  config::Config c;
  c.path = "/work/shop/lorimet-autopilot.toml";
  r.file = c;
  return r;
}

// Mixes well-formed members with odd ones (a number among the kept forks and among the merge
// steps, an open fork with a null rule and no parent, an orphan with no branch, one already
// merged), so the golden records how the block shows each kind.
Value busy_answer() {
  return parse(R"({
    "namespace": "shop",
    "open": [
      {"fork": "autopilot/main/3", "parent": "main", "action": "rm -rf build", "rule": "recursive-delete"},
      {"fork": "autopilot/feature/1", "action": "git reset --hard", "rule": null}
    ],
    "kept_forks": ["autopilot/main/1", 7, "autopilot/main/2"],
    "orphans": [
      {"branch": "feature/old", "why": "its git branch was deleted without the memory being merged",
       "merge_then_discard": ["lorimet merge feature/old --into main", 3,
                              "lorimet discard feature/old --lesson \"...\""],
       "discard": "lorimet discard feature/old --lesson \"...\""},
      {"why": "no branch named"},
      {"branch": "shipped", "why": "merged already", "merge_then_discard": [], "discard": "lorimet discard shipped",
       "merged": true}
    ],
    "journal": []
  })");
}

// --- the header's every value form ---

struct HeaderCase {
  std::string name;
  // Every default matches the plain case, so each case below changes only the fields it is named
  // for.
  std::optional<std::string> home = "/home/ada";
  Storage storage = per_user();
  std::optional<Report> autopilot;
  Installation installation = base_installation();
};

HeaderCase named(std::string name) {
  HeaderCase c;
  c.name = std::move(name);
  return c;
}

std::vector<HeaderCase> header_cases() {
  std::vector<HeaderCase> out;
  out.push_back(named("plain: no daemon, no policy file, outside a repository"));
  {
    HeaderCase c = named("launched with arguments, no home directory");
    c.installation.launch = {"/usr/bin/python3", {"-m", "lorimet app"}};
    // Clearing home leaves the header without a home directory to show.
    c.home.reset();
    out.push_back(std::move(c));
  }
  // The per-user origin is already the default, so only the other three sources are looped over
  // here.
  for (const auto& [name, source] : {std::pair{"pinned by the policy", Source::Policy},
                                     std::pair{"from the environment", Source::Environment},
                                     std::pair{"the project's own", Source::Project}}) {
    HeaderCase c = named(std::string("data dir ") + name);
    c.storage.origin = source;
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("data dir error of several lines");
    // Resetting the storage drops the directory, so only the error is left to show.
    c.storage = Storage{};
    // The message mixes a CRLF break with a bare LF break, so the golden shows how both are laid
    // out under the header.
    c.storage.error = "no data directory: nothing to derive it from\r\nset LORIMET_DATA_DIR\nor HOME";
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("data dir neither known nor refused");
    // With neither a directory nor an error the header must still print a line for the data
    // directory.
    c.storage = Storage{};
    out.push_back(std::move(c));
  }
  {
    // One line for each copy of what an open cut off the log, damage and a torn tail alike.
    HeaderCase c = named("what opens cut off the log");
    c.storage.set_aside = {
        {"/home/ada/.local/share/lorimet/lorimet.wal.cut-4096", 4096, 2120, 5},
        {"/home/ada/.local/share/lorimet/lorimet.wal.cut-9000.1", 9000, 9, 0},
    };
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("held without serving");
    c.storage.owner = serving("0.3.0", std::string(kBuild));
    // The owner keeps its pid and version but has no port, which is what "held without serving"
    // means here.
    c.storage.owner->port.reset();
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("a daemon of this version and build");
    c.storage.owner = serving("0.3.0", std::string(kBuild));
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("a daemon of another build");
    // The build differs from kBuild while the version matches, separating a build mismatch from a
    // version mismatch.
    c.storage.owner = serving("0.3.0", "fedcba987654");
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("a daemon without a build");
    c.storage.owner = serving("0.3.0", std::nullopt);
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("a daemon of another version");
    c.storage.owner = serving("0.2.9", std::string(kBuild));
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("a daemon without a version");
    c.storage.owner = serving(std::nullopt, std::nullopt);
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("the Brain switched off while a daemon serves");
    c.storage.owner = serving("0.3.0", std::string(kBuild));
    c.installation.policy = brain_off();
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("an unreadable policy");
    // The policy is an expected-like value; holding an Error with a path and a message stands for
    // a policy file that was found but could not be read.
    c.installation.policy = std::unexpected(
        guard::policy::Error{"/etc/lorimet/policy.toml", "expected a boolean at line 2 column 9"});
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("an extra policy file that switches nothing off");
    c.installation.policy = no_policy_file();
    c.installation.policy->extra_file = "/home/ada/policy.toml";
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("no machine location");
    // A default Policy has no machine file location at all, unlike no_policy_file, which names one
    // that is absent.
    c.installation.policy = guard::policy::Policy{};
    out.push_back(std::move(c));
  }
  {
    HeaderCase c = named("inside a repository");
    c.autopilot = repository_report();
    out.push_back(std::move(c));
  }
  {
    // Each project pattern autopilot leaves out is named under the autopilot line.
    HeaderCase c = named("project patterns that do not compile");
    c.autopilot = repository_report();
    auto& file = std::get<config::Config>(c.autopilot->file);
    // An ordinary pattern sits between the others, so the golden shows which of the three get
    // named under the autopilot line.
    file.extra_rules = {"(a)\\1", "make\\s+deploy", "(unclosed"};
    out.push_back(std::move(c));
  }
  return out;
}

TEST(DoctorText, HeaderForms) {
  std::string all;
  for (const HeaderCase& c : header_cases()) {
    all += "== " + c.name + "\n";
    // A default Style has terminal off, as the escaping test below shows by switching it on, so
    // these goldens hold text printed as it came.
    all += header(c.home, c.storage, c.autopilot, c.installation, style::Style{});
  }
  // All cases go into one golden separated by "== name" lines, so a changed case is easy to find
  // in the diff.
  check_golden("headers.txt", all);
}

// --- the autopilot block ---

TEST(DoctorText, AutopilotBlocks) {
  std::string all;
  const auto block = [&](std::string name, Report r) {
    all += "== " + name + "\n" + autopilot_section(r, style::Style{});
  };
  block("no daemon answer", repository_report());
  Report busy = repository_report();
  busy.daemon = busy_answer();
  block("open forks, kept forks and orphans", busy);
  Report quiet = repository_report();
  // Every list present but empty, to set it apart from the case where there is no daemon answer at
  // all.
  quiet.daemon = parse(R"({"open": [], "kept_forks": [], "orphans": [], "journal": []})");
  block("nothing open", quiet);
  Report odd = repository_report();
  // A JSON array instead of an object.
  odd.daemon = parse(R"(["open", "orphans"])");
  block("an answer that is not an object", odd);
  Report kinds = repository_report();
  // Each member exists but has the wrong JSON kind: an object where a list is expected, numbers as
  // kept forks, and a string for orphans.
  kinds.daemon = parse(R"({"open": {"fork": "x"}, "kept_forks": [1, 2], "orphans": "none"})");
  block("members of other kinds", kinds);
  check_golden("autopilot_blocks.txt", all);
}

// --- the full report and the summary ---

ClientReport client(std::string id, std::string display) {
  // Docs, verified date and both config paths are built from the id, so every client has both
  // paths until a case resets one.
  ClientReport c;
  c.id = std::move(id);
  c.display = std::move(display);
  c.docs = "https://example.com/" + c.id + "/mcp";
  c.verified = "2026-09-20";
  c.user_config = "/home/ada/." + c.id + "/mcp.json";
  c.project_config = "." + c.id + "/mcp.json";
  return c;
}

// The order is fixed: TextFromOutsideOnATerminal reaches entry 1 (AnotherCopy with a path) and
// entry 4 (Unknown, installed) by index, so inserting or reordering entries breaks that test.
std::vector<ClientReport> every_client_form() {
  std::vector<ClientReport> out;
  {
    ClientReport c = client("claude-code", "Claude Code");
    c.command = "claude";
    c.command_on_path = true;
    c.checked = clients::Asked{"claude mcp get lorimet"};
    c.registration = clients::Registered{};
    c.installed = true;
    c.user_config.reset();
    out.push_back(std::move(c));
  }
  {
    ClientReport c = client("codex", "Codex CLI");
    c.command = "codex";
    c.command_on_path = true;
    c.checked = clients::Asked{"codex mcp list"};
    c.registration = clients::AnotherCopy{"/opt/old/bin/lorimet"};
    c.installed = true;
    out.push_back(std::move(c));
  }
  {
    ClientReport c = client("cursor", "Cursor");
    c.checked = clients::Read{"/home/ada/.cursor/mcp.json"};
    // AnotherCopy without a path, beside the one above that carries one.
    c.registration = clients::AnotherCopy{};
    c.unverified = "the name it sends in MCP initialize";
    out.push_back(std::move(c));
  }
  {
    ClientReport c = client("kiro", "Kiro");
    c.checked = clients::Read{"/home/ada/.kiro/mcp.json"};
    c.registration = clients::NotRegistered{};
    c.installed = true;
    out.push_back(std::move(c));
  }
  {
    ClientReport c = client("gemini-cli", "Gemini CLI");
    c.command = "gemini";
    c.command_on_path = true;
    c.checked = clients::Asked{"gemini mcp list"};
    c.registration = clients::Unknown{"`gemini mcp list` did not answer within 15 seconds"};
    c.installed = true;
    out.push_back(std::move(c));
  }
  {
    ClientReport c = client("grok", "Grok Build");
    c.command = "grok";
    // A command is named but not found on the path, and installed stays unset, so this Unknown
    // client is not one that ClosingLine counts as detected.
    c.checked = clients::NotChecked{};
    c.registration = clients::Unknown{"this client has no command and no config file"};
    c.project_config.reset();
    out.push_back(std::move(c));
  }
  {
    ClientReport c = client("cline", "Cline");
    c.command = "cline";
    c.checked = clients::Read{"/home/ada/.config/cline_mcp_settings.json"};
    c.registration = clients::SwitchedOff{};
    c.installed = true;
    c.project_config.reset();
    out.push_back(std::move(c));
  }
  {
    ClientReport c = client("windsurf", "Windsurf");
    c.checked = clients::Read{"/home/ada/.codeium/windsurf/mcp_config.json"};
    c.registration = clients::NotRegistered{};
    c.project_config.reset();
    c.unverified = "its project file";
    out.push_back(std::move(c));
  }
  return out;
}

// Puts a serving daemon, the busy autopilot answer, every client form and a policy with two
// features off, an extra file and a pinned data dir into one set of facts, so the full report
// shows each section filled in.
Facts busy_machine() {
  Facts f;
  f.home = "/home/ada";
  f.storage = per_user();
  f.storage.owner = serving("0.3.0", std::string(kBuild));
  f.autopilot = repository_report();
  f.autopilot->daemon = busy_answer();
  f.clients = every_client_form();
  f.installation = base_installation();
  f.installation.policy = brain_off();
  f.installation.policy->extra_file = "/home/ada/policy.toml";
  f.installation.policy->data_dir = guard::policy::Pin{"/srv/lorimet", guard::policy::Origin::Machine};
  return f;
}

// No home, no data directory, an unreadable policy, outside a repository, an empty registry.
Facts bare_machine() {
  Facts f;
  // A two-line error with no directory, for the header's error form in the bare report.
  f.storage.error = "no data directory can be chosen\nsecond line";
  f.installation = base_installation();
  f.installation.policy = std::unexpected(guard::policy::Error{"/etc/lorimet/policy.toml", "not valid TOML"});
  return f;
}

TEST(DoctorText, FullReportAndSummary) {
  // Both renderings of both machines are pinned, four goldens in all.
  check_golden("full.txt", text(busy_machine(), style::Style{}));
  check_golden("summary.txt", short_(busy_machine(), style::Style{}));
  check_golden("full_bare.txt", text(bare_machine(), style::Style{}));
  check_golden("summary_bare.txt", short_(bare_machine(), style::Style{}));
}

// What the goldens show in bytes that are easy to miss by eye.
TEST(DoctorText, LayoutDetails) {
  const std::string full = text(busy_machine(), style::Style{});
  // The paragraph always wraps into the same five lines, none over 74 bytes.
  const auto lines = wrap(texts::kPersistence, texts::kWrapWidth);
  // The count and the line starts are pinned, so any change to kPersistence or kWrapWidth shows up
  // here as well as in full.txt.
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string_view> starts = {"Memory is written", "Several clients",
                                                "daemon that owns", "nothing has needed",
                                                "client run with"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(starts[i])) << lines[i];
    EXPECT_LE(lines[i].size(), 74u);
  }
  // "aaa bbb" is exactly 7 bytes and fits; adding " ccc" would make 11, so "ccc" starts the next
  // line.
  EXPECT_EQ(wrap("aaa bbb ccc", 7), (std::vector<std::string>{"aaa bbb", "ccc"}));
  // Leading, trailing and doubled spaces are dropped, and a word longer than the width stays whole
  // on its own line rather than being split.
  EXPECT_EQ(wrap("  a-very-long-word  b ", 4), (std::vector<std::string>{"a-very-long-word", "b"}));
  // The feature field is 13 wide and never cut; the verified line carries an em dash.
  EXPECT_NE(full.find("\n  brain         off\n"), std::string::npos);
  // "maintenance_tasks" is 17 bytes, longer than the 13-wide field, so it is printed whole and
  // followed by one space instead of padding.
  EXPECT_NE(full.find("\n  maintenance_tasks off\n"), std::string::npos);
  EXPECT_NE(full.find("\n  secret_overrides allowed\n"), std::string::npos);
  EXPECT_NE(full.find("    verified    2026-09-20 \xE2\x80\x94 https://example.com/kiro/mcp\n"),
            std::string::npos);
  // In the summary every status starts in one column, past the longest display name of all.
  const std::string summary = short_(busy_machine(), style::Style{});
  // The longest display name in every_client_form is 11 bytes, so after the two-space indent and
  // two spaces of gap every status starts at column 15: the 4-byte "Kiro" gets 9 spaces, the
  // 11-byte name only 2.
  EXPECT_NE(summary.find("\n  Kiro         not registered\n"), std::string::npos);
  EXPECT_NE(summary.find("\n  Claude Code  registered\n"), std::string::npos);
}

// The summary shows the autopilot block only when the daemon has something to show; the full
// report shows it whenever there is a report.
TEST(DoctorText, AutopilotBlockPlacement) {
  Facts f = busy_machine();
  EXPECT_NE(short_(f, style::Style{}).find("\nAutopilot\n"), std::string::npos);
  // Even an orphan that is an empty object counts as something to show, so the block stays in the
  // summary.
  f.autopilot->daemon = parse(R"({"open": [], "kept_forks": [], "orphans": [{}]})");
  EXPECT_NE(short_(f, style::Style{}).find("\nAutopilot\n"), std::string::npos);
  f.autopilot->daemon = parse(R"({"open": [], "kept_forks": [], "orphans": []})");
  EXPECT_EQ(short_(f, style::Style{}).find("\nAutopilot\n"), std::string::npos);
  // With no daemon answer the summary drops the block, while the full report still shows the state
  // and daemon lines and then a blank line before Clients.
  f.autopilot->daemon.reset();
  const std::string summary = short_(f, style::Style{});
  const std::string full = text(f, style::Style{});
  EXPECT_EQ(summary.find("Autopilot"), std::string::npos);
  EXPECT_NE(full.find("\nAutopilot\n  state         on: memory follows the git branch; forks before "
                      "risky steps through Claude Code\n  daemon        not running; forks and "
                      "orphans are listed while one is\n\nClients\n"),
            std::string::npos)
      << full;
  // Without a report at all, outside a repository, even the full report has no Autopilot block.
  f.autopilot.reset();
  EXPECT_EQ(text(f, style::Style{}).find("Autopilot\n"), std::string::npos);
}

// Every detected client registered is said only when it is so; a detected client whose answer
// is unknown is counted, with or without clients to register.
TEST(DoctorText, ClosingLine) {
  std::vector<ClientReport> clients = every_client_form();
  // Codex, Kiro and Cline are installed and unregistered, so they are listed; Cursor and Windsurf
  // are unregistered but not installed and are left out; only the installed Unknown entry is
  // counted, while Grok, also Unknown but not installed, is not.
  EXPECT_EQ(closing(clients),
            "Run `lorimet init` to register with: Codex CLI, Kiro, Cline.\n"
            "Registration is unknown for 1 detected client(s): Gemini CLI.\n");
  std::erase_if(clients, [](const ClientReport& c) { return needs_registration(c); });
  EXPECT_EQ(closing(clients), "Registration is unknown for 1 detected client(s): Gemini CLI.\n");
  // Works on a copy so that clients keeps its registered entry for the steps below, which need it
  // to reach the "every detected client" line.
  std::vector<ClientReport> none_registered = clients;
  std::erase_if(none_registered, [](const ClientReport& c) {
    return std::holds_alternative<clients::Registered>(c.registration);
  });
  EXPECT_EQ(closing(none_registered), "Registration is unknown for 1 detected client(s): Gemini CLI.\n");
  // Left are the one registered client and clients that are not installed, so nothing is to be
  // done.
  std::erase_if(clients, [](const ClientReport& c) { return unknown_here(c); });
  EXPECT_EQ(closing(clients), "Every detected client has Lorimet registered.\n");
  std::erase_if(clients, [](const ClientReport& c) {
    return std::holds_alternative<clients::Registered>(c.registration);
  });
  // Only undetected clients remain, which reads the same as an empty list.
  EXPECT_EQ(closing(clients), "No MCP clients were detected here.\n");
  EXPECT_EQ(closing({}), "No MCP clients were detected here.\n");
}

// A client whose settings file init cannot write is not sent to init: what to mend comes
// first, in the closing lines and in its own block.
TEST(DoctorText, InitIsAdvisedOnlyWhereItCanWrite) {
  std::vector<ClientReport> clients = every_client_form();
  for (ClientReport& c : clients)
    if (c.id == "kiro") c.init_blocked = "it cannot be written (mended here)";
  EXPECT_EQ(closing(clients),
            "Run `lorimet init` to register with: Codex CLI, Cline.\n"
            "`lorimet init` cannot register with Kiro until /home/ada/.kiro/mcp.json is fixed by "
            "hand: it cannot be written (mended here); then run `lorimet init`.\n"
            "Registration is unknown for 1 detected client(s): Gemini CLI.\n");
  // Only clients and installation are filled in, enough for the full report to show the client
  // block with its fix line.
  Facts f;
  f.clients = std::move(clients);
  f.installation = base_installation();
  const std::string full = text(f, style::Style{});
  EXPECT_NE(full.find("  Kiro (kiro)  [not registered]\n    command     (this client ships none)\n"
                      "    checked     read /home/ada/.kiro/mcp.json\n    fix         by hand, "
                      "then run `lorimet init`: it cannot be written (mended here)\n"),
            std::string::npos)
      << full;
}

// Text from outside reaches a terminal escaped, its line breaks kept; off a terminal it is
// printed as it came.
TEST(DoctorText, TextFromOutsideOnATerminal) {
  Facts f = busy_machine();
  // Outside text is planted in six places: home, a multi-line Unknown reason carrying a BEL byte,
  // another copy's path, a daemon action inside JSON, the daemon's version and a set-aside path.
  f.home = "/home/\x1b[31mada";
  f.clients[4].registration = clients::Unknown{"failed:\n\x1b]0;title\x07 gone"};
  f.clients[1].registration = clients::AnotherCopy{"/opt/\x1b[2Jold"};
  f.autopilot->daemon = parse(R"({"open": [{"fork": "f", "action": "rm -rf \u001b[31m", "rule": "r"}]})");
  f.storage.owner->lorimet_version = "0.3.0\x1b[0m";
  f.storage.set_aside = {{"/data/lorimet.wal.cut-16\x1b[2J", 16, 9, 0}};
  style::Style terminal;
  terminal.terminal = true;
  // Neither an escape byte nor a BEL byte may reach the terminal in either rendering.
  for (const std::string& shown : {text(f, terminal), short_(f, terminal)}) {
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find('\x07'), std::string::npos);
  }
  const std::string full = text(f, terminal);
  EXPECT_NE(full.find("  home          /home/\\u{1b}[31mada\n"), std::string::npos) << full;
  EXPECT_NE(full.find("    why         failed:\n\\u{1b}]0;title\\u{7} gone\n"), std::string::npos) << full;
  EXPECT_NE(full.find("    points at   /opt/\\u{1b}[2Jold\n"), std::string::npos);
  EXPECT_NE(full.find("was kept in /data/lorimet.wal.cut-16\\u{1b}[2J\n"), std::string::npos) << full;
  EXPECT_NE(full.find("  open fork     f before `rm -rf \\u{1b}[31m` (rule: r)\n"), std::string::npos);
  EXPECT_NE(full.find("version 0.3.0\\u{1b}[0m, "), std::string::npos);
  // Off a terminal the same home value is printed with its raw escape byte.
  EXPECT_NE(text(f, style::Style{}).find("  home          /home/\x1b[31mada\n"), std::string::npos);
}

}  // namespace
}  // namespace lorimet::doctor::text_test
