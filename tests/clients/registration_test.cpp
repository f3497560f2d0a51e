// What a client says about the registration, with fake client programs (sh scripts on a PATH
// made for each test) and configuration files under a home made for each test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/clients/registration.hpp"
#include "app/registry/registry.hpp"
#include "tests/common/child_process.hpp"
#include "tests/common/scoped_env.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::clients {
namespace {

namespace fs = std::filesystem;
using lorimet::testing::ScopedEnv;

// The launch every answer is compared with: program path /usr/bin/lorimet and no arguments.
const launch::Launch kHere{"/usr/bin/lorimet", {}};

// A home and an empty PATH folder of this test's own.
class RegistrationStatus : public ::testing::Test {
 protected:
  // PATH holds only this test's bin folder, so only the fake programs can be found. HOME and
  // LORIMET_HOME both point at the test's home. The optionals let each variable be set here in
  // SetUp rather than when the fixture is built.
  void SetUp() override {
    dir_ = lorimet_test::fresh_test_dir("registration");
    fs::create_directories(bin());
    fs::create_directories(home());
    path_.emplace("PATH", bin().native());
    home_env_.emplace("HOME", home().native());
    lorimet_home_.emplace("LORIMET_HOME", home().native());
  }

  fs::path bin() const { return dir_ / "bin"; }
  fs::path home() const { return dir_ / "home"; }

  // A fake client program: `body` runs under /bin/sh.
  void program(const std::string& name, const std::string& body, fs::perms perms = fs::perms(0755)) {
    lorimet_test::spit(bin() / name, "#!/bin/sh\n" + body + "\n");
    // 0755 makes the script runnable. A later test passes 0644 so running it fails with permission
    // denied.
    fs::permissions(bin() / name, perms);
  }

  void file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    lorimet_test::spit(path, text);
  }

  std::pair<Registration, Checked> ask(const std::string& id, registry::Scope scope = registry::Scope::User,
                                        std::chrono::milliseconds limit = kStatusLimit) {
    // Passes the test's home and kHere, so each answer is judged against /usr/bin/lorimet.
    return registration(*registry::find(id), scope, home().native(), kHere, limit);
  }

  fs::path dir_;
  std::optional<ScopedEnv> path_, home_env_, lorimet_home_;
};

TEST_F(RegistrationStatus, AskedOfTheClientsOwnCommand) {
  struct Case {
    std::string name, id, binary, script;
    Registration answer;
    std::string shown;
  };
  // The client's command is run, and its output on either stream is searched for the name
  // "lorimet" and a program path. A case-only match like "Lorimet" does not count. Output printed
  // before the process is killed by a signal gives NotRegistered.
  const Case cases[] = {
      {"claude exits 1", "claude-code", "claude", "echo 'No MCP server found' >&2; exit 1",
       NotRegistered{}, "claude mcp get lorimet"},
      {"codex names this program", "codex", "codex",
       "echo 'Name     Command'; echo 'lorimet  /usr/bin/lorimet mcp'", Registered{},
       "codex mcp list"},
      {"the answer on standard error counts", "codex", "codex",
       "echo 'lorimet:' ; echo '  /usr/bin/lorimet mcp' >&2", Registered{}, "codex mcp list"},
      {"codex names another copy", "codex", "codex",
       "echo 'lorimet: command = \"/old/venv/bin/lorimet\", args = [\"mcp\"]'",
       AnotherCopy{"/old/venv/bin/lorimet"}, "codex mcp list"},
      {"another copy, path not told", "codex", "codex", "echo 'lorimet (stdio)'",
       AnotherCopy{std::nullopt}, "codex mcp list"},
      {"only Lorimet in capitals", "codex", "codex", "echo 'Lorimet /usr/bin/Lorimet'",
       NotRegistered{}, "codex mcp list"},
      {"a signal ends it", "copilot-cli", "copilot", "echo lorimet /usr/bin/lorimet; kill -9 $$",
       NotRegistered{}, "copilot mcp get lorimet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program(c.binary, c.script);
    const auto [answer, checked] = ask(c.id);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(checked, Checked{Asked{c.shown}});
    // Removing the script lets the next case put a different program under the same name.
    fs::remove(bin() / c.binary);
  }
}

// A registration runs one data directory: an answer that names another one, or names one
// where the launch command gives none, is another copy to repoint.
TEST_F(RegistrationStatus, AnAnswerForAnotherDataDirectoryIsAnotherCopy) {
  const launch::Launch in_x = launch::with_data_dir(kHere, "/data/x");
  struct Case {
    std::string name, answer;
    const launch::Launch* launch;
    Registration expected;
  };
  // A data directory in the answer must match the launch's exactly. One present on only one side,
  // or naming another folder, counts as another copy.
  const Case cases[] = {
      {"plain answer, plain launch", "/usr/bin/lorimet mcp", &kHere, Registered{}},
      {"plain answer, launch in x", "/usr/bin/lorimet mcp", &in_x, AnotherCopy{std::nullopt}},
      {"answer in x, launch in x", "/usr/bin/lorimet --data-dir /data/x mcp", &in_x, Registered{}},
      {"answer in y, launch in x", "/usr/bin/lorimet --data-dir /data/y mcp", &in_x,
       AnotherCopy{std::nullopt}},
      {"answer in x, plain launch", "/usr/bin/lorimet --data-dir /data/x mcp", &kHere,
       AnotherCopy{std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program("codex", "echo 'lorimet  " + c.answer + "'");
    const auto answer =
        registration(*registry::find("codex"), registry::Scope::User, home().native(), *c.launch).first;
    // For another copy only the kind is checked, since the reported path is not what these cases
    // test.
    if (std::holds_alternative<AnotherCopy>(c.expected)) {
      EXPECT_TRUE(std::holds_alternative<AnotherCopy>(answer));
    } else {
      EXPECT_EQ(answer, c.expected);
    }
    fs::remove(bin() / "codex");
  }
}

TEST_F(RegistrationStatus, ReadFromTheFileWithoutAStatusCommand) {
  const fs::path cline = home() /
                         ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
                         "cline_mcp_settings.json";
  const fs::path cursor = home() / ".cursor/mcp.json";
  const fs::path zed = home() / ".config/zed/settings.json";
  // cline has a command on PATH, but it cannot answer: its file is read, the program never run.
  program("cline", "touch '" + (dir_ / "ran").native() + "'; echo lorimet /usr/bin/lorimet");
  file(cline, R"({"mcpServers": {"lorimet": {"command": "/usr/bin/lorimet", "args": ["mcp"]}}})");
  file(cursor, R"({"mcpServers": {"lorimet": {"command": "/old/lorimet", "args": ["mcp"]}}})");
  const std::string broken = "{ // settings\n  \"theme\": \n}\n";
  file(zed, broken);
  const fs::path openhands = home() / ".openhands/mcp.json";
  file(openhands,
       R"({"mcpServers": {"lorimet": {"command": "/usr/bin/lorimet", "args": ["mcp"], "disabled": true}}})");
  struct Case {
    std::string id;
    registry::Scope scope;
    Registration answer;
    Checked checked;
  };
  // Each client's file is read from the test's home. disabled: true gives SwitchedOff, and a
  // missing file gives NotRegistered while still naming the path read. Unparsable JSONC gives
  // Unknown with the byte offset. Claude-code's user settings are not read at all, so they are
  // NotChecked. Project scope gives a path relative to the repository.
  const Case cases[] = {
      {"cline", registry::Scope::User, Registered{}, Read{cline.native()}},
      {"cursor", registry::Scope::User, AnotherCopy{"/old/lorimet"}, Read{cursor.native()}},
      {"openhands", registry::Scope::User, SwitchedOff{}, Read{openhands.native()}},
      {"windsurf", registry::Scope::User, NotRegistered{},
       Read{(home() / ".codeium/windsurf/mcp_config.json").native()}},
      {"zed", registry::Scope::User,
       Unknown{"this file is not valid JSON, so Lorimet will not touch it: expected a value at "
               "byte 26"},
       Read{zed.native()}},
      {"claude-code", registry::Scope::User,
       Unknown{"Lorimet does not read this client's user configuration; install its command to "
               "have it answer for itself"},
       NotChecked{}},
      {"kiro", registry::Scope::Project, NotRegistered{}, Read{".kiro/settings/mcp.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto [answer, checked] = ask(c.id, c.scope);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(checked, c.checked);
  }
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  // The broken zed settings must be left byte for byte as they were.
  EXPECT_EQ(lorimet_test::slurp(zed), broken);
}

TEST_F(RegistrationStatus, ACommandThatCannotRunOrNeverEnds) {
  // The script is not executable, so starting it fails and the system's message is part of the
  // Unknown reason.
  program("claude", "exit 0", fs::perms(0644));
  auto [answer, checked] = ask("claude-code");
  EXPECT_EQ(answer, Registration{Unknown{
                        "`claude mcp get lorimet` could not be run: Permission denied (os error 13)"}});
  EXPECT_EQ(checked, Checked{Asked{"claude mcp get lorimet"}});

  // A client waiting for a login: it and what it started are gone when the answer comes (they
  // would run ten minutes; the wait for their end only catches a hang).
  const fs::path pids = dir_ / "pids";
  // The shell writes its own pid, starts a long sleep in the background and waits for it. Nothing
  // would end before the one-second limit.
  program("claude", "echo $$ > '" + pids.native() + "'; /bin/sleep 600 & wait");
  std::tie(answer, checked) = ask("claude-code", registry::Scope::User, std::chrono::seconds(1));
  EXPECT_EQ(answer,
            Registration{Unknown{"`claude mcp get lorimet` did not answer within 1 second"}});
  EXPECT_EQ(checked, Checked{Asked{"claude mcp get lorimet"}});
  // The shell's pid is used as a process group id, so ending the group must also take the
  // background sleep with it. The 60-second wait only catches a hang.
  const pid_t group = std::stoi(lorimet_test::slurp(pids));
  EXPECT_TRUE(lorimet_test::group_ends(group, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace lorimet::clients
