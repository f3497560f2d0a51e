// Which clients `init` means, whether each is installed, what it plans for each, and carrying
// the plans out, with fake client programs (sh scripts) on a PATH of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/clients/init/init.hpp"
#include "app/registry/registry.hpp"
#include "tests/clients/init/private_home.hpp"

namespace lorimet::clients::init {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorimet_test::slurp;

// The lorimet program every plan in these tests registers; each expected text below names
// /usr/bin/lorimet with the argument `mcp`.
const launch::Launch kHere{"/usr/bin/lorimet", {}};
// A config holding exactly the entry a plan would write for kHere, so a client file with this text
// plans as already registered rather than as an edit.
const std::string kEntry = R"({"mcpServers": {"lorimet": {"command": "/usr/bin/lorimet", "args": ["mcp"]}}})";

// Merges several lambdas into one visitor: std::visit calls the lambda whose parameter type
// matches the held alternative, and fails to compile if an alternative has none.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Shows a missing value as "-", so a Replace or Manual plan with no known previous copy still
// reads "previous -" in the one-line text.
std::string opt(const std::optional<std::string>& text) { return text.value_or("-"); }

// A plan in one line, so that a table can say what it expects.
std::string describe(const ClientPlan& p) {
  // One branch per Action alternative, each giving the action's words that follow "id scope: " in
  // the expected texts of the PlanOne table.
  std::string action = std::visit(
      Overloaded{
          [](const Run& r) {
            // The binary name, then the full path that will be run, then the arguments joined by
            // spaces, e.g. "run claude {bin}/claude [mcp add --scope user lorimet --
            // /usr/bin/lorimet mcp]".
            return fmt::format("run {} {} [{}]", r.binary, r.program.native(), fmt::join(r.args, " "));
          },
          [](const Replace& r) {
            // Remove and add arguments are shown apart because Replace runs the remove first and
            // the add second with the same program.
            return fmt::format("replace {} remove [{}] add [{}] previous {}", r.binary,
                               fmt::join(r.remove_args, " "), fmt::join(r.add_args, " "),
                               opt(r.previous));
          },
          [](const Edit& e) {
            // Add and SwitchOn get their own words and any other change prints "update"; " new" is
            // appended only when the edit creates the file.
            const auto change = e.edit.change;
            return fmt::format("edit {} {}{}", e.edit.path.native(),
                               change == clients::edit::Change::Add        ? "add"
                               : change == clients::edit::Change::SwitchOn ? "switch on"
                                                                           : "update",
                               e.edit.created ? " new" : "");
          },
          [](const Registered& r) {
            // Registered holds a second variant telling how the registration was found: the
            // command that was asked, the file that was read, or nothing checked.
            return std::visit(Overloaded{
                                  [](const clients::Asked& a) { return "registered asked " + a.command; },
                                  [](const clients::Read& a) { return "registered read " + a.path; },
                                  [](const clients::NotChecked&) { return std::string("registered"); },
                              },
                              r.checked);
          },
          [](const Manual& m) { return fmt::format("manual {} previous {}", m.message, opt(m.previous)); },
          [](const NotInstalled&) { return std::string("not installed"); },
          [](const Skip& s) { return "skip " + s.reason; },
      },
      p.action);
  // E.g. "cursor user: not installed"; the scope is the plan's own, which may differ from the one
  // asked for, as when claude-code at user scope falls back to project.
  std::string out = fmt::format("{} {}: {}", p.id, p.scope.name(), action);
  // The note follows " | note: ", so a case expecting no note fails if one appears.
  if (p.note) out += " | note: " + *p.note;
  return out;
}

// Replaces every occurrence, resuming the search after the inserted text so text inside `to` is
// never matched again; e.g. "{bin}/x {bin}" with "{bin}" → "/t/bin" gives "/t/bin/x /t/bin".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Adds to the private home the helpers the table tests need: clearing the folders between cases,
// planning one client against the test's home, and putting the test's real folders into expected
// texts.
class InitPlans : public lorimet_test::PrivateHome {
 public:
  // Empties the test's folders (the working directory stays where it is).
  void reset() {
    // Each folder is created first because directory_iterator throws on a folder that does not
    // exist; only its contents are removed, so PATH, HOME and the working directory keep pointing
    // at existing folders.
    for (const auto& d : {bin(), home(), work()}) {
      fs::create_directories(d);
      for (const auto& entry : fs::directory_iterator(d)) fs::remove_all(entry.path());
    }
    // "elsewhere" lies outside bin, home and work, and one IsInstalled case links a detection
    // folder to it, so it is cleared here as well.
    fs::remove_all(dir_ / "elsewhere");
  }
  ClientPlan planned(const std::string& id, Scope scope,
                     std::optional<std::string> home_dir = std::string()) {
    // Checked before each plan because plan_one reads HOME, PATH and the XDG variables, which must
    // still point inside the test's folder.
    EXPECT_TRUE(ready());
    // An empty string is the marker for "the test's home", which is the default; std::nullopt is
    // passed on unchanged and means no home directory, as in the "no home directory" case.
    if (home_dir && home_dir->empty()) home_dir = home().native();
    // The id must be one the registry knows, since the result of find is dereferenced without a
    // check.
    return plan_one(*registry::find(id), scope, home_dir, kHere);
  }
  // {bin}, {home} and {work} in an expected text stand for the test's folders.
  std::string expand(const std::string& text) const {
    // The three names are replaced one after another, so an expected text may use any mix of them.
    return replaced(replaced(replaced(text, "{bin}", bin().native()), "{home}", home().native()),
                    "{work}", work().native());
  }
};

// Each case builds a fresh machine, plans one client and compares the plan's one-line description
// with the expected text.
TEST_F(InitPlans, PlanOne) {
  struct Case {
    std::string name;
    std::function<void(InitPlans&)> setup;
    std::string id;
    Scope scope;
    std::string expected;
    // False makes the case plan with no home directory at all.
    bool home = true;
  };
  // The fake claude's answer when asked about the lorimet server: an error exit, so claude counts
  // as installed and the plan adds the entry.
  const std::string no_server = "echo 'No MCP server found' >&2; exit 1";
  // Expected whenever claude-code is wanted at user scope but only its folder exists, and the plan
  // moves to the project's .mcp.json.
  const std::string credentials_note =
      "`claude` is not on PATH, and Lorimet will not edit this client's user config because it "
      "also holds session credentials — registering for this project instead. Install the "
      "`claude` command and re-run for user scope.";
  // Order does not matter: every case starts from reset() and sets up only what it names.
  const Case cases[] = {
      {"claude on PATH, nothing registered: its own add command",
       [&](InitPlans& t) { t.program("claude", no_server); }, "claude-code", Scope::User,
       "claude-code user: run claude {bin}/claude [mcp add --scope user lorimet -- /usr/bin/lorimet mcp]"},
      {"claude at project scope", [&](InitPlans& t) { t.program("claude", no_server); },
       "claude-code", Scope::Project,
       "claude-code project: run claude {bin}/claude [mcp add --scope project lorimet -- /usr/bin/lorimet mcp]"},
      {"claude absent, its folder present: the project's .mcp.json, named in full",
       [](InitPlans& t) { fs::create_directories(t.home() / ".claude"); }, "claude-code", Scope::User,
       "claude-code project: edit {work}/.mcp.json add new | note: " + credentials_note},
      {"codex cannot add at project scope: its project file",
       [](InitPlans& t) { t.program("codex", "echo 'No MCP servers configured yet.'"); }, "codex",
       Scope::Project,
       "codex project: edit {work}/.codex/config.toml add new | note: `codex mcp add` has no "
       "project scope, so this goes through the config file instead"},
      {"codex not on PATH, its folder present: its user file",
       [](InitPlans& t) { fs::create_directories(t.home() / ".codex"); }, "codex", Scope::User,
       "codex user: edit {home}/.codex/config.toml add new | note: `codex` is not on PATH, so this "
       "goes through the config file instead"},
      {"opencode names another copy and cannot remove it",
       [](InitPlans& t) { t.program("opencode", "echo 'lorimet /old/venv/bin/lorimet mcp'"); },
       "opencode", Scope::User,
       "opencode user: manual remove the `lorimet` server from OpenCode yourself, then run "
       "`lorimet init` again previous /old/venv/bin/lorimet"},
      {"grok names another copy: remove, then add",
       [](InitPlans& t) { t.program("grok", "echo 'lorimet: \"/old/venv/bin/lorimet\", [\"mcp\"]'"); },
       "grok", Scope::User,
       "grok user: replace grok remove [mcp remove lorimet] add [mcp add lorimet -- /usr/bin/lorimet "
       "mcp] previous /old/venv/bin/lorimet"},
      {"grok names another copy at project scope", [](InitPlans& t) {
         // An unquoted listing still names the old path, and project scope puts --scope project
         // into the add arguments but not the remove arguments.
         t.program("grok", "echo 'lorimet /old/venv/bin/lorimet mcp'"); },
       "grok", Scope::Project,
       "grok project: replace grok remove [mcp remove lorimet] add [mcp add --scope project lorimet "
       "-- /usr/bin/lorimet mcp] previous /old/venv/bin/lorimet"},
      {"another copy whose place is not told is replaced too",
       [](InitPlans& t) { t.program("grok", "echo 'lorimet (stdio)'"); }, "grok", Scope::User,
       "grok user: replace grok remove [mcp remove lorimet] add [mcp add lorimet -- /usr/bin/lorimet "
       "mcp] previous -"},
      {"another copy whose place is not told, no remove command",
       [](InitPlans& t) { t.program("opencode", "echo 'lorimet (stdio)'"); }, "opencode", Scope::User,
       "opencode user: manual remove the `lorimet` server from OpenCode yourself, then run "
       "`lorimet init` again previous -"},
      {"windsurf at project scope", [](InitPlans& t) {
         // The folder makes windsurf installed, so the project-scope skip comes from the scope,
         // not from a missing client.
         fs::create_directories(t.home() / ".codeium/windsurf"); },
       "windsurf", Scope::Project, "windsurf project: skip Lorimet will not write this client's config"},
      {"windsurf at user scope: its user file",
       [](InitPlans& t) { fs::create_directories(t.home() / ".codeium/windsurf"); }, "windsurf",
       Scope::User, "windsurf user: edit {home}/.codeium/windsurf/mcp_config.json add new"},
      {"a user file holding exactly the entry",
       [&](InitPlans& t) { t.file(t.home() / ".cursor/mcp.json", kEntry); }, "cursor", Scope::User,
       "cursor user: registered read {home}/.cursor/mcp.json"},
      {"a project file holding exactly the entry, read by registration",
       [&](InitPlans& t) {
         fs::create_directories(t.home() / ".claude");
         // An extra "type": "stdio" field still counts as exactly the entry.
         t.file(t.work() / ".mcp.json",
                R"({"mcpServers": {"lorimet": {"type": "stdio", "command": "/usr/bin/lorimet", "args": ["mcp"]}}})");
       },
       "claude-code", Scope::Project, "claude-code project: registered read {work}/.mcp.json"},
      {"a project file holding exactly the entry, found by planning the edit",
       [&](InitPlans& t) {
         // Same file as the case before, but asked at user scope: with claude absent the plan
         // moves to project scope and finds the entry while planning the edit, keeping the note.
         fs::create_directories(t.home() / ".claude");
         t.file(t.work() / ".mcp.json",
                R"({"mcpServers": {"lorimet": {"type": "stdio", "command": "/usr/bin/lorimet", "args": ["mcp"]}}})");
       },
       "claude-code", Scope::User, "claude-code project: registered read {work}/.mcp.json | note: " + credentials_note},
      {"an entry switched off in the file is switched on there, the client's command unused",
       [&](InitPlans& t) {
         t.program("cline", "exit 0");
         // This path lies under XDG_CONFIG_HOME (home/.config); the entry carries "disabled":
         // true, so the plan switches it on in the file even though cline is on PATH.
         t.file(t.home() / ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
                           "cline_mcp_settings.json",
                R"({"mcpServers": {"lorimet": {"command": "/usr/bin/lorimet", "args": ["mcp"], "disabled": true}}})");
       },
       "cline", Scope::User,
       "cline user: edit {home}/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
       "cline_mcp_settings.json switch on"},
      {"the client's own command says it is registered",
       [](InitPlans& t) { t.program("claude", "echo 'lorimet: /usr/bin/lorimet mcp'"); }, "claude-code",
       Scope::User, "claude-code user: registered asked claude mcp get lorimet"},
      {"a file that does not parse is left alone",
       [](InitPlans& t) { t.file(t.home() / ".cursor/mcp.json", "{\"mcpServers\": [}"); }, "cursor",
       Scope::User, "cursor user: skip this file is not valid JSON, so Lorimet will not touch it: expected a value at byte 16"},
      {"no home directory", [](InitPlans&) {}, "claude-code", Scope::User,
       "claude-code user: skip cannot find your home directory", false},
      {"not installed", [](InitPlans&) {}, "cursor", Scope::User, "cursor user: not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, files and programs from the case before would leak into this one.
    reset();
    c.setup(*this);
    // "" asks planned() for the test's home; nullopt plans with none.
    const ClientPlan p = planned(c.id, c.scope, c.home ? std::optional<std::string>("") : std::nullopt);
    // Expanding the expected text keeps the table free of the temporary folder's path.
    EXPECT_EQ(describe(p), expand(c.expected));
    // The display name is copied from the registry entry into every plan, whatever the action.
    EXPECT_EQ(p.display, registry::find(c.id)->display);
  }
}

// A project configuration that is a link leading out of the working directory is not edited;
// one that stays inside is.
TEST_F(InitPlans, ProjectConfigLinks) {
  // The folder alone makes claude-code installed while claude is not on PATH, so the plan goes to
  // the project file.
  fs::create_directories(home() / ".claude");
  const fs::path outside = dir_ / "outside.json";
  lorimet_test::spit(outside, "{}\n");
  // An absolute link to a file outside work, which planning must refuse to edit.
  fs::create_symlink(outside, work() / ".mcp.json");
  EXPECT_EQ(describe(planned("claude-code", Scope::Project)),
            expand("claude-code project: skip {work}/.mcp.json is a link that leads outside the "
                   "working directory, so Lorimet will not edit it | note: `claude` is not on PATH, "
                   "and Lorimet will not edit this client's user config because it also holds "
                   "session credentials — registering for this project instead. Install the "
                   "`claude` command and re-run for user scope."));
  fs::remove(work() / ".mcp.json");
  fs::create_directories(work() / "conf");
  lorimet_test::spit(work() / "conf/mcp.json", "{}\n");
  // A relative target resolves from the link's own folder, so this link stays inside work.
  fs::create_symlink("conf/mcp.json", work() / ".mcp.json");
  const ClientPlan p = planned("claude-code", Scope::Project);
  ASSERT_TRUE(std::holds_alternative<Edit>(p.action)) << describe(p);
  // Applying writes through the link: the link itself remains and its target inside work gains the
  // entry, while the outside file keeps its text.
  auto applied = apply(p);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(fs::is_symlink(work() / ".mcp.json"));
  EXPECT_NE(slurp(work() / "conf/mcp.json").find("/usr/bin/lorimet"), std::string::npos);
  EXPECT_EQ(slurp(outside), "{}\n");

  // Planned inside, swapped for a link outside before applying: refused at the write.
  fs::remove(work() / ".mcp.json");
  // Planned while no .mcp.json exists; the link is placed only afterwards, so only the check made
  // when writing can catch it.
  const ClientPlan fresh = planned("claude-code", Scope::Project);
  fs::create_symlink(outside, work() / ".mcp.json");
  EXPECT_EQ(apply(fresh).error(),
            expand("{work}/.mcp.json is a link that leads outside the working directory, so "
                   "Lorimet will not edit it"));
  // The refusal leaves the outside file untouched.
  EXPECT_EQ(slurp(outside), "{}\n");
}

TEST_F(InitPlans, Select) {
  const std::vector<std::string> all = registry::ids();
  // The registry ships 16 clients; the error text below lists them in registry order.
  ASSERT_EQ(all.size(), 16u);
  // An empty selection means every client.
  EXPECT_EQ(select({})->size(), 16u);
  // Only the first unknown name is reported ("nope", not "also-not"), followed by every known id.
  EXPECT_EQ(select({"codex", "nope", "also-not"}).error(),
            "no client named `nope`; known clients: claude-code, cursor, codex, gemini-cli, grok, "
            "cline, opencode, qwen-code, kiro, copilot-cli, devin, windsurf, zed, vscode, "
            "factory-droid, openhands");
  // Names are matched by case: "Codex" is not "codex".
  EXPECT_EQ(select({"Codex"}).error().substr(0, 25), "no client named `Codex`; ");
  const auto ids_of = [](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    const auto chosen = select(names);
    for (const Client& c : *chosen) out.push_back(c.id);
    return out;
  };
  // The chosen clients come back in registry order, whatever order they were asked in.
  EXPECT_EQ(ids_of({"openhands", "codex", "claude-code"}),
            (std::vector<std::string>{"claude-code", "codex", "openhands"}));
  // Duplicate names select a client once.
  EXPECT_EQ(ids_of({"zed", "zed", "cursor", "zed"}), (std::vector<std::string>{"cursor", "zed"}));

  // plan keeps the same order and the scope for every client.
  auto plans = plan(Scope::User, {"openhands", "cursor", "cursor"}, home().native(), kHere);
  // plan keeps select's order and collapses the duplicate: cursor before openhands, two plans in
  // all.
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].id, "cursor");
  EXPECT_EQ((*plans)[1].id, "openhands");
  // An unknown name is reported even when there is no home directory.
  EXPECT_EQ(plan(Scope::User, {"nope"}, std::nullopt, kHere).error().substr(0, 24),
            "no client named `nope`; ");
}

// Each case sets up one sign of the probe client on a clean machine and checks whether it counts
// as installed.
TEST_F(InitPlans, IsInstalled) {
  // A client of the test's own, so each test below is the only one that can hold.
  Client probe;
  probe.id = "probe";
  probe.display = "Probe";
  // Only the program name "probe-cli" and its add arguments are given; the PATH case looks for
  // that name.
  probe.cli = registry::ClientCli{"probe-cli", {"mcp", "add"}, {}, {}, {}, {}};
  probe.file = registry::ClientFile{};
  // The $HOME in these paths is the test's home, since PrivateHome sets HOME there.
  probe.file->user = "$HOME/probe-user.json";
  probe.file->project = "probe/project.json";
  // $XDG_DATA_HOME expands to home/.local/share, so "its detection folder" is
  // home/.local/share/probe; $HOME/.nothing is never created.
  probe.detect_dirs = registry::OneOrMany{std::vector<std::string>{"$HOME/.nothing", "$XDG_DATA_HOME/probe"}};
  struct Case {
    std::string name;
    std::function<void(InitPlans&)> setup;
    bool installed;
  };
  // A program file counts even without execute permission, and a folder at the user file's path
  // counts, but a folder named like the program, a dangling link, or a plain file at the detection
  // folder's path does not.
  const Case cases[] = {
      {"nothing", [](InitPlans&) {}, false},
      {"its program on PATH", [](InitPlans& t) { t.program("probe-cli", "exit 0"); }, true},
      {"its program on PATH without execute permission",
       [](InitPlans& t) { fs::permissions(t.program("probe-cli", "exit 0"), fs::perms(0644)); }, true},
      {"a folder of its program's name on PATH",
       [](InitPlans& t) { fs::create_directories(t.bin() / "probe-cli"); }, false},
      {"its user file", [](InitPlans& t) { t.file(t.home() / "probe-user.json", "{}"); }, true},
      {"a folder at its user file's path",
       [](InitPlans& t) { fs::create_directories(t.home() / "probe-user.json"); }, true},
      {"a link to nothing at its user file's path",
       [](InitPlans& t) { fs::create_symlink(t.dir_ / "missing", t.home() / "probe-user.json"); }, false},
      {"its project file below the working directory",
       [](InitPlans& t) { t.file(t.work() / "probe/project.json", "{}"); }, true},
      {"its detection folder",
       [](InitPlans& t) { fs::create_directories(t.home() / ".local/share/probe"); }, true},
      {"a link to a folder at its detection folder", [](InitPlans& t) {
         fs::create_directories(t.dir_ / "elsewhere");
         fs::create_directories(t.home() / ".local/share");
         fs::create_directory_symlink(t.dir_ / "elsewhere", t.home() / ".local/share/probe");
       }, true},
      {"a file named like its detection folder",
       [](InitPlans& t) { t.file(t.home() / ".local/share/probe", ""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup(*this);
    // Checked again after setup, since is_installed reads the environment.
    ASSERT_TRUE(ready());
    EXPECT_EQ(is_installed(probe, home().native()), c.installed);
  }
  // The shipped entries: claude-code by its folder, not by a file of that name.
  const Client claude = *registry::find("claude-code");
  EXPECT_FALSE(is_installed(claude, home().native()));
  // A plain file named .claude does not make claude-code installed; only the folder does.
  file(home() / ".claude", "");
  EXPECT_FALSE(is_installed(claude, home().native()));
  fs::remove(home() / ".claude");
  fs::create_directories(home() / ".claude");
  EXPECT_TRUE(is_installed(claude, home().native()));
}

// Carrying plans out: a log file records every run of a fake program with its arguments.
class InitApply : public InitPlans {
 protected:
  // Lives in dir_, outside bin, home and work, so reset() never clears it; each case removes it
  // itself.
  fs::path log() const { return dir_ / "log"; }
  // A fake program that appends "{name} {args}" to the log, then runs `tail`.
  fs::path logging(const std::string& name, const std::string& tail) {
    // The log path is single-quoted for the shell; "$*" records the arguments the program was
    // given, one line per run.
    return program(name, fmt::format("echo \"{} $*\" >> '{}'\n{}", name, log().native(), tail));
  }
  // A plan with no note at user scope, for actions built by hand rather than planned.
  ClientPlan with(Action action, std::string id = "grok", std::string display = "Grok Build") {
    return ClientPlan{std::move(id), std::move(display), std::nullopt, std::move(action), Scope::User};
  }
};

TEST_F(InitApply, RunAndReplace) {
  // The arguments of a grok add, which every error message quotes in backticks as `shown`.
  const std::vector<std::string> add = {"mcp", "add", "lorimet", "--", "/usr/bin/lorimet", "mcp"};
  const std::vector<std::string> remove = {"mcp", "remove", "lorimet"};
  const std::string shown = "`grok mcp add lorimet -- /usr/bin/lorimet mcp`";
  // Added only when a Replace failed at its add after its remove had succeeded.
  const std::string again =
      "; the old registration was removed first, so run `lorimet init --client grok` again once "
      "this is fixed";
  struct Case {
    std::string name;
    std::string script;  // runs after the log line; "$1 $2" tell add from remove
    bool replace;
    std::optional<std::string> error;  // none: success
    std::string logged;
  };
  // Stderr is used trimmed, and stdout only for a Run whose stderr is empty; a signal gives an
  // empty reason; a failing remove does not stop the add, and when both fail nothing was removed,
  // so no advice to re-run is added.
  const Case cases[] = {
      {"run succeeds", "exit 0", false, std::nullopt, "grok mcp add lorimet -- /usr/bin/lorimet mcp\n"},
      {"run fails with error output", "echo 'some output'; echo '  name is taken  ' >&2; exit 2", false,
       shown + " failed: name is taken", "grok mcp add lorimet -- /usr/bin/lorimet mcp\n"},
      {"run fails with standard output only", "echo '\n  usage: grok mcp add NAME\n'; exit 1", false,
       shown + " failed: usage: grok mcp add NAME", "grok mcp add lorimet -- /usr/bin/lorimet mcp\n"},
      {"run ended by a signal", "kill -9 $$", false, shown + " failed: ",
       "grok mcp add lorimet -- /usr/bin/lorimet mcp\n"},
      {"replace: remove, then add", "exit 0", true, std::nullopt,
       "grok mcp remove lorimet\ngrok mcp add lorimet -- /usr/bin/lorimet mcp\n"},
      {"replace: a failing remove still adds",
       "if [ \"$2\" = remove ]; then echo 'no such server' >&2; exit 1; fi; exit 0", true, std::nullopt,
       "grok mcp remove lorimet\ngrok mcp add lorimet -- /usr/bin/lorimet mcp\n"},
      {"replace: the add fails after the remove",
       "if [ \"$2\" = add ]; then echo 'out'; echo 'disk full' >&2; exit 1; fi; exit 0", true,
       shown + " failed: disk full" + again,
       "grok mcp remove lorimet\ngrok mcp add lorimet -- /usr/bin/lorimet mcp\n"},
      {"replace: the add fails with standard output only after the remove",
       "if [ \"$2\" = add ]; then echo 'taken'; exit 1; fi; exit 0", true, shown + " failed: " + again,
       "grok mcp remove lorimet\ngrok mcp add lorimet -- /usr/bin/lorimet mcp\n"},
      {"replace: both fail, nothing was removed", "echo 'taken' >&2; exit 1", true,
       shown + " failed: taken", "grok mcp remove lorimet\ngrok mcp add lorimet -- /usr/bin/lorimet mcp\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's log starts empty; removing a missing file does not throw.
    fs::remove(log());
    const fs::path grok = logging("grok", c.script);
    // Replace holds the binary name, the program, the remove and add arguments and the previous
    // copy, in that order.
    const Action action = c.replace ? Action{Replace{"grok", grok, remove, add, "/old/lorimet"}}
                                    : Action{clients::init::Run{"grok", grok, add}};
    ASSERT_TRUE(ready());
    const auto done = apply(with(action));
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
    } else {
      ASSERT_TRUE(done) << done.error();
      // Running a client's command never leaves a backup.
      EXPECT_EQ(done->backup, std::nullopt);
    }
    EXPECT_EQ(slurp(log()), c.logged);
  }
  // A program that cannot start: Run names the binary and its path with the OS error, while
  // Replace reports its add as unable to run.
  EXPECT_EQ(apply(with(clients::init::Run{"grok", bin() / "missing", add})).error(),
            expand("cannot run `grok` ({bin}/missing): No such file or directory (os error 2)"));
  EXPECT_EQ(apply(with(Replace{"grok", bin() / "missing", remove, add, std::nullopt})).error(),
            shown + " could not be run: No such file or directory (os error 2)");
}

// Whether `pid` is a process that has not ended (an ended one waiting for its new parent to
// reap it does not count), within a minute.
bool running(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {  // a minute: only a hang takes that long
    const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
    const std::size_t paren = stat.rfind(')');
    // A text without ')' or a state of Z (ended, not yet reaped) counts as ended; the loop returns
    // true only if the process still runs after every try.
    if (paren == std::string::npos || stat.substr(paren + 2, 1) == "Z") return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A command that never ends is stopped at the limit with everything it started.
TEST_F(InitApply, CommandsThatDoNotFinish) {
  const std::vector<std::string> add = {"mcp", "add", "lorimet"};
  const std::vector<std::string> remove = {"mcp", "remove", "lorimet"};
  const fs::path pids = dir_ / "pids";
  // Ten minutes: only the limit ends it before the checks below.
  const std::string hang = fmt::format("/bin/sleep 600 & echo $! >> '{}'; wait", pids.native());
  struct Case {
    std::string name;
    std::string script;
    bool replace;
    std::optional<std::string> error;
  };
  const std::string stopped = "`grok mcp add lorimet` failed: it did not finish within 1 second and was stopped";
  // A hung remove is treated like a failed remove: the add still runs, and its result alone
  // decides the outcome.
  const Case cases[] = {
      {"a hung add", hang, false, stopped},
      {"replace with a hung add after a good remove",
       "if [ \"$2\" = add ]; then " + hang + "; fi; exit 0", true,
       stopped + "; the old registration was removed first, so run `lorimet init --client grok` "
                 "again once this is fixed"},
      {"a hung remove counts as failed, and the add still runs",
       "if [ \"$2\" = remove ]; then " + hang + "; fi; exit 0", true, std::nullopt},
      {"a hung remove, then a failing add", "if [ \"$2\" = remove ]; then " + hang +
       "; fi; echo taken >&2; exit 1", true, "`grok mcp add lorimet` failed: taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs the hang exactly once, so the pid file must hold one pid afterwards.
    fs::remove(pids);
    const fs::path grok = program("grok", c.script);
    const Action action = c.replace ? Action{Replace{"grok", grok, remove, add, std::nullopt}}
                                    : Action{clients::init::Run{"grok", grok, add}};
    // A one-second limit, so each hung command is stopped long before its ten-minute sleep ends.
    const auto done = clients::init::apply(with(action), 1s);
    if (c.error)
      EXPECT_EQ(done.error(), *c.error);
    else
      EXPECT_TRUE(done) << done.error();
    std::istringstream in(slurp(pids));
    pid_t pid = 0;
    int count = 0;
    while (in >> pid) {
      ++count;
      EXPECT_FALSE(running(pid)) << "pid " << pid << " outlived its command";
    }
    // Exactly one pid shows the hanging branch ran, so the stopped-process check above was not
    // empty.
    EXPECT_EQ(count, 1);
  }
}

TEST_F(InitApply, EditsAndReportingPlans) {
  // An existing user file: written, its old text kept in the backup whose path is returned.
  const fs::path cursor = home() / ".cursor/mcp.json";
  // The file starts at mode 0600, and the write must keep that mode.
  file(cursor, "{}\n");
  ::chmod(cursor.c_str(), 0600);
  const ClientPlan p = planned("cursor", Scope::User);
  ASSERT_TRUE(std::holds_alternative<Edit>(p.action)) << describe(p);
  const auto done = apply(p);
  ASSERT_TRUE(done && done->backup) << (done ? "no backup" : done.error());
  // The backup sits next to the file, named after it with ".lorimet-backup-" and a suffix.
  EXPECT_TRUE(done->backup->starts_with(cursor.native() + ".lorimet-backup-"));
  EXPECT_EQ(slurp(fs::path(*done->backup)), "{}\n");
  EXPECT_EQ(lorimet_test::mode_of(cursor), 0600u);
  // Planning again after the write finds the entry and reports it as registered.
  EXPECT_EQ(describe(planned("cursor", Scope::User)), expand("cursor user: registered read {home}/.cursor/mcp.json"));

  // A new file: no backup. The file changed after planning: refused, nothing written.
  fs::create_directories(home() / ".kiro");
  // The folder makes kiro installed while its settings file does not yet exist, so the edit
  // creates it.
  const ClientPlan kiro = planned("kiro", Scope::User);
  ASSERT_TRUE(std::holds_alternative<Edit>(kiro.action)) << describe(kiro);
  EXPECT_EQ(apply(kiro)->backup, std::nullopt);
  // The plan still expects no file, so once this text is written the next apply must refuse rather
  // than overwrite.
  file(home() / ".kiro/settings/mcp.json", "{\"x\": 1}\n");
  EXPECT_EQ(apply(kiro).error(),
            expand("{home}/.kiro/settings/mcp.json changed since Lorimet read it; run this again"));
  EXPECT_EQ(slurp(home() / ".kiro/settings/mcp.json"), "{\"x\": 1}\n");

  // The reporting plans change nothing.
  for (const Action& a : {Action{Registered{clients::NotChecked{}}}, Action{Manual{"m", std::nullopt}},
                          Action{NotInstalled{}}, Action{Skip{"why"}}}) {
    // These four actions only report, so changes() is false and applying them writes nothing and
    // leaves no backup.
    EXPECT_FALSE(changes(a));
    EXPECT_EQ(apply(with(a))->backup, std::nullopt);
  }
  // No step in this test ran a logging fake program, so the log was never created.
  EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
}  // namespace lorimet::clients::init
