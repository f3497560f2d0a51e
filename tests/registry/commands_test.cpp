// The clients' own commands: template expansion, and the status command found on a PATH made
// for each case. The fake client programs are never run here.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/launch/resolve.hpp"
#include "app/registry/registry.hpp"
#include "tests/common/scoped_env.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::registry {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Looks up a shipped client by id in the list `load()` returns with no document. The static copy
// is decoded once and lives for the whole test binary, so the returned reference stays valid
// across cases. An id that is not in the list throws instead of returning anything.
const Client& shipped(const std::string& id) {
  static const std::vector<Client> list = *load();
  for (const Client& c : list) {
    if (c.id == id) return c;
  }
  throw std::runtime_error("no client " + id);
}

// Each row passes a template, scope tokens and a launch to `ClientCli::expand` and compares the
// whole token list. The rows show these rules: the scope tokens go where the template puts them,
// an empty scope list adds no tokens at all, and `{args}` expands to the launch arguments followed
// by "mcp".
TEST(ClientCliExpand, TemplatesOfTheShippedClients) {
  const launch::Launch plain{"/usr/bin/lorimet", {}};
  launch::Inputs override_inputs;
  // A JSON list of three words: `resolve` makes the first word the program and the other two the
  // launch arguments. The expected row shows those two arguments placed before "mcp".
  override_inputs.launch_var = R"(["uvx", "lorimet", "--quiet"])";
  const launch::Launch with_args = launch::resolve(override_inputs);
  const ClientCli& claude = *shipped("claude-code").cli;
  struct Case {
    std::string name;
    Words tmpl, scope;
    launch::Launch launch;
    Words want;
  };
  // The last three rows are edge cases. A placeholder counts only when it is the whole token,
  // spelt exactly. An empty `Launch` makes `{command}` an empty token. A byte that is not UTF-8 in
  // the program path comes out as the three-byte replacement sequence.
  const Case cases[] = {
      {"claude-code add at user scope", claude.add, *claude.scope_user, plain,
       {"mcp", "add", "--scope", "user", "lorimet", "--", "/usr/bin/lorimet", "mcp"}},
      {"empty scope flags drop out", claude.add, {}, plain,
       {"mcp", "add", "lorimet", "--", "/usr/bin/lorimet", "mcp"}},
      {"LORIMET_LAUNCH arguments come before mcp", claude.add, *claude.scope_project, with_args,
       {"mcp", "add", "--scope", "project", "lorimet", "--", "uvx", "lorimet", "--quiet", "mcp"}},
      {"claude-code remove puts the scope after the name", *claude.remove, *claude.scope_user,
       plain, {"mcp", "remove", "lorimet", "--scope", "user"}},
      {"openhands add", shipped("openhands").cli->add, {}, plain,
       {"mcp", "add", "lorimet", "--transport", "stdio", "/usr/bin/lorimet", "--", "mcp"}},
      {"placeholders inside longer tokens stay", {"--name={name}", "{name}x", "{ name}", "{NAME}"},
       {"-s"}, plain, {"--name={name}", "{name}x", "{ name}", "{NAME}"}},
      {"an empty launch program", {"{command}", "{args}"}, {}, launch::Launch{}, {"", "mcp"}},
      {"a program that is not UTF-8", {"{command}"}, {}, launch::Launch{"/opt/l\xff/lorimet", {}},
       {"/opt/l\xEF\xBF\xBD/lorimet"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientCli::expand(c.tmpl, c.scope, c.launch), c.want) << c.name;
  }
}

// Builds a fresh directory holding two executable scripts under `bin`, then points PATH at a
// different directory for each row.
TEST(StatusCommand, FoundOnPathOrNone) {
  const fs::path dir = lorimet_test::fresh_test_dir("status-command");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The scripts only need the execute bit so that the PATH lookup accepts them.
  for (const char* name : {"claude", "cline"}) {
    lorimet_test::spit(bin / name, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / name, fs::perms(0755));
  }
  // The row that searches `dirs` expects no command, so the lookup must pass over a directory that
  // carries the binary's name.
  fs::create_directories(dir / "dirs/codex");  // a directory is no program
  struct Case {
    std::string id;
    std::string path_var;
    std::optional<StatusCommand> want;
  };
  // Rows cover four outcomes. A binary found on PATH gives its name, its full path and the status
  // arguments. An empty PATH directory gives none. A client with no status template gives none
  // even though its binary is present. A client with no command section gives none.
  const Case cases[] = {
      {"claude-code", bin.native(),
       StatusCommand{"claude", bin / "claude", {"mcp", "get", "lorimet"}}},
      {"claude-code", (dir / "empty").native(), std::nullopt},
      {"cline", bin.native(), std::nullopt},  // no status template
      {"codex", (dir / "dirs").native(), std::nullopt},
      {"cursor", bin.native(), std::nullopt},  // no command at all
  };
  for (const Case& c : cases) {
    // `ScopedEnv` restores PATH when each iteration ends, so no row sees another row's PATH.
    testing::ScopedEnv path("PATH", c.path_var);
    EXPECT_EQ(shipped(c.id).status_command(), c.want) << c.id << " with PATH " << c.path_var;
  }
  // With PATH removed altogether, even the client found in the first row yields no status command.
  testing::ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(shipped("claude-code").status_command(), std::nullopt);
}

}  // namespace
}  // namespace lorimet::registry
