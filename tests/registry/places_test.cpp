// Where registry paths lead: the home directory, the path variables and the shipped clients'
// paths on each system. Every variable a case reads is set (or unset) for that case alone.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "app/registry/registry.hpp"
#include "tests/common/scoped_env.hpp"

namespace lorimet::registry {
namespace {

using testing::ScopedEnv;

// Like the client lookup in the other registry tests, but it returns the client's file table. It
// dereferences `c.file`, so it may only be called for clients that have one.
const ClientFile& file_of(const std::string& id) {
  static const std::vector<Client> list = *load();
  for (const Client& c : list) {
    if (c.id == id) return *c.file;
  }
  throw std::runtime_error("no client " + id);
}

// Linux drops the trailing slash from the home. Every other field is the home joined with a fixed
// suffix, using the system's separator.
TEST(Vars, ForHomeDerivesEachVariableBySystem) {
  EXPECT_EQ(Vars::for_home("/home/a/", Os::Linux),
            (Vars{"/home/a", "/home/a/AppData/Roaming", "/home/a/AppData/Local", "/home/a/.config",
                  "/home/a/.local/share"}));
  EXPECT_EQ(Vars::for_home("C:\\Users\\a", Os::Windows),
            (Vars{"C:\\Users\\a", "C:\\Users\\a\\AppData\\Roaming", "C:\\Users\\a\\AppData\\Local",
                  "C:\\Users\\a\\.config", "C:\\Users\\a\\.local\\share"}));
  // A home of separators only strips to nothing.
  EXPECT_EQ(Vars::for_home("/\\/", Os::Linux).home, "");
  // A home made only of separators strips to empty, but the config directory still starts with its
  // own separator, giving "/.config".
  EXPECT_EQ(Vars::for_home("/\\/", Os::Linux).xdg_config_home, "/.config");
}

TEST(Vars, ExpandReplacesInOrderThenRejoins) {
  // The fields are positional: home, APPDATA, LOCALAPPDATA, XDG config home, XDG data home.
  Vars v{"/h", "/ad", "/lad", "/x$HOME", "/d"};
  // $XDG_CONFIG_HOME goes first, so a $HOME inside its value is replaced in turn.
  EXPECT_EQ(v.expand("$XDG_CONFIG_HOME/a\\b//c", Os::Linux), "/x/h/a/b//c");
  // On Windows every slash becomes a backslash, including slashes inside the substituted values:
  // "/lad//ad//d" becomes "\lad\\ad\\d".
  EXPECT_EQ(v.expand("$LOCALAPPDATA/$APPDATA/$XDG_DATA_HOME", Os::Windows), "\\lad\\\\ad\\\\d");
  EXPECT_EQ(v.expand("no variables", Os::Macos), "no variables");
}

// The shipped clients' user paths for a home given by hand, `Os` a column.
TEST(ClientPaths, UserPathsOfTheShippedClientsPerSystem) {
  const Vars lin = Vars::for_home("/home/a", Os::Linux);
  // Moving the XDG config home elsewhere shows that the client checked on macOS builds its path
  // from the home, not from that variable.
  const Vars mac = [] {
    Vars v = Vars::for_home("/Users/a", Os::Macos);
    v.xdg_config_home = "/elsewhere";  // zed on macOS does not look there
    return v;
  }();
  const Vars win = Vars::for_home("C:\\Users\\a", Os::Windows);
  const std::string cline = "Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
                            "cline_mcp_settings.json";
  struct Case {
    std::string id;
    Os os;
    const Vars* vars;
    std::optional<std::string> user;
  };
  // The last three rows are a client that has no user path: it gives nullopt on every system.
  const Case cases[] = {
      {"opencode", Os::Linux, &lin, "/home/a/.config/opencode/opencode.json"},
      {"zed", Os::Linux, &lin, "/home/a/.config/zed/settings.json"},
      {"vscode", Os::Linux, &lin, "/home/a/.config/Code/User/mcp.json"},
      {"devin", Os::Linux, &lin, "/home/a/.config/devin/mcp_config.json"},
      {"cline", Os::Linux, &lin, "/home/a/.config/" + cline},
      {"cursor", Os::Linux, &lin, "/home/a/.cursor/mcp.json"},
      {"zed", Os::Macos, &mac, "/Users/a/.config/zed/settings.json"},
      {"vscode", Os::Macos, &mac, "/Users/a/Library/Application Support/Code/User/mcp.json"},
      {"cline", Os::Macos, &mac, "/Users/a/Library/Application Support/" + cline},
      {"devin", Os::Windows, &win, "C:\\Users\\a\\AppData\\Roaming\\devin\\mcp_config.json"},
      {"zed", Os::Windows, &win, "C:\\Users\\a\\AppData\\Roaming\\Zed\\settings.json"},
      {"cursor", Os::Windows, &win, "C:\\Users\\a\\.cursor\\mcp.json"},
      {"claude-code", Os::Linux, &lin, std::nullopt},
      {"claude-code", Os::Macos, &mac, std::nullopt},
      {"claude-code", Os::Windows, &win, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " on " + std::string(os_name(c.os)));
    EXPECT_EQ(file_of(c.id).path_for(Scope::User, c.os, *c.vars), c.user);
  }
  // A project path stays relative on Windows. A client that has no project path gives nullopt.
  EXPECT_EQ(file_of("claude-code").path_for(Scope::Project, Os::Windows, win), ".mcp.json");
  EXPECT_EQ(file_of("windsurf").path_for(Scope::Project, Os::Linux, lin), std::nullopt);
}

// The home directory and the variables taken from the environment, with the mends: an empty
// LORIMET_HOME is no home at all (and still keeps the environment out), an empty HOME is unset.
TEST(ClientPaths, HomeAndEnvironment) {
  const std::optional<std::string> unset;
  // The fallback rows expect the home from the password database, so the test stops here if the
  // database gives none.
  const std::string password_home = [] {
    passwd* p = ::getpwuid(::getuid());
    return p != nullptr && p->pw_dir != nullptr ? std::string(p->pw_dir) : std::string();
  }();
  ASSERT_FALSE(password_home.empty());
  struct Case {
    std::string name;
    std::optional<std::string> lorimet_home, home, xdg_config;
    std::optional<std::string> want_home;
    std::optional<std::string> want_opencode;  // the user path with that home
  };
  // The rows show that LORIMET_HOME is taken as given, trailing slash included, while the joined
  // path has no doubled slash. XDG_CONFIG_HOME is read only when LORIMET_HOME is unset and it is
  // not empty.
  const Case cases[] = {
      {"both set", "/tmp/h", "/home/real", "/elsewhere", "/tmp/h",
       "/tmp/h/.config/opencode/opencode.json"},
      {"only XDG_CONFIG_HOME", unset, "/home/real", "/elsewhere", "/home/real",
       "/elsewhere/opencode/opencode.json"},
      {"an empty XDG_CONFIG_HOME counts as unset", unset, "/home/real", "", "/home/real",
       "/home/real/.config/opencode/opencode.json"},
      {"LORIMET_HOME with a trailing slash", "/tmp/h/", "/home/real", unset, "/tmp/h/",
       "/tmp/h/.config/opencode/opencode.json"},
      {"empty LORIMET_HOME: no home", "", "/home/real", "/elsewhere", unset, unset},
      {"empty HOME: the password database", unset, "", unset, password_home,
       password_home + "/.config/opencode/opencode.json"},
      {"HOME unset: the password database", unset, unset, unset, password_home,
       password_home + "/.config/opencode/opencode.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each `ScopedEnv` restores its variable when the iteration ends, so every row starts from the
    // same environment apart from its own three variables.
    ScopedEnv lh("LORIMET_HOME", c.lorimet_home);
    ScopedEnv h("HOME", c.home);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg_config);
    const std::optional<std::string> home = home_dir();
    EXPECT_EQ(home, c.want_home);
    std::optional<std::string> path;
    // The user path is computed only when there is a home. It also reads the environment, which is
    // why the XDG rows lead to different paths.
    if (home) path = file_of("opencode").path_here(Scope::User, *home);
    EXPECT_EQ(path, c.want_opencode);
  }
  {
    // LORIMET_HOME set, even to nothing, keeps every variable from the environment out.
    ScopedEnv lh("LORIMET_HOME", "");
    ScopedEnv x("XDG_CONFIG_HOME", "/elsewhere");
    ScopedEnv d("XDG_DATA_HOME", "/data");
    // Even an empty LORIMET_HOME makes `Vars::here` ignore the XDG variables, so the result equals
    // the home-derived values.
    EXPECT_EQ(Vars::here("/given"), Vars::for_home("/given", Os::Linux));
  }
  {
    ScopedEnv lh("LORIMET_HOME", std::nullopt);
    ScopedEnv a("APPDATA", "/ad");
    ScopedEnv l("LOCALAPPDATA", "/lad");
    ScopedEnv x("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv d("XDG_DATA_HOME", "/data");
    // Without LORIMET_HOME, each variable set in the environment replaces the value derived from
    // the home.
    EXPECT_EQ(Vars::here("/given"), (Vars{"/given", "/ad", "/lad", "/cfg", "/data"}));
    // The detect dirs expand in the order the entry lists them. Some come from environment values
    // and one comes from the home directly.
    EXPECT_EQ(find("zed")->detect_dirs_here(Vars::here("/given")),
              (std::vector<std::string>{"/data/zed", "/given/Library/Application Support/Zed",
                                        "/lad/Zed", "/cfg/zed"}));
  }
}

TEST(ClientPaths, HomeBytesThatAreNotUtf8AreReplaced) {
  // The byte that is not UTF-8 comes back as the three-byte replacement sequence.
  ScopedEnv lh("LORIMET_HOME", std::string("/tmp/h\xff"));
  EXPECT_EQ(home_dir(), "/tmp/h\xEF\xBF\xBD");
}

TEST(ScopeParse, FoldsAsciiCaseAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<Scope> scope;
  };
  // Only ASCII case is folded, and the whole text must match. A prefix, a longer word, leading
  // space or an empty string all give nullopt.
  const Case cases[] = {
      {"user", Scope::User},       {"Project", Scope::Project}, {"USER", Scope::User},
      {"users", std::nullopt},     {"", std::nullopt},          {" user", std::nullopt},
      {"projec", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Scope::parse(c.text), c.scope) << c.text;
}

}  // namespace
}  // namespace lorimet::registry
