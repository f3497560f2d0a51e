// The launch command: its three forms, and resolution step by step.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/launch/host.hpp"
#include "app/launch/launch.hpp"
#include "app/launch/resolve.hpp"
#include "support/process.hpp"
#include "tests/common/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using lorimet::launch::Host;
using lorimet::launch::Inputs;
using lorimet::launch::Launch;
using Words = std::vector<std::string>;

// A path containing bytes that do not form valid UTF-8, used to split the text forms from the form
// used for spawning.
const std::string kBadBytes = "/opt/t\xff\xfe/lorimet";  // not UTF-8

fs::path fresh_dir() { return lorimet_test::fresh_test_dir("launch"); }

// Files default to 0644, and the resolution cases still pick them, so resolution does not require
// the execute bit.
void make_file(const fs::path& path, const std::string& text = "", fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// ---------------------------------------------------------------------------------------------
// Forms

TEST(LaunchForms, ArgvAppendsArgsThenExtra) {
  // The result is the program, then its args, then the extra words, in that order.
  EXPECT_EQ((Launch{"/usr/bin/lorimet", {}}.argv({"mcp"})), (Words{"/usr/bin/lorimet", "mcp"}));
  EXPECT_EQ((Launch{"py", {"-m", "lorimet"}}.argv({"mcp"})), (Words{"py", "-m", "lorimet", "mcp"}));
  EXPECT_EQ((Launch{"lorimet", {}}.argv()), (Words{"lorimet"}));
  // Empty strings in the extra words are kept as elements of their own.
  EXPECT_EQ((Launch{"lorimet", {}}.argv({"", "x"})), (Words{"lorimet", "", "x"}));
}

// Only a space triggers quoting. A tab does not, and inner quotes or backslashes are not escaped.
// An empty element leaves two spaces next to each other.
TEST(LaunchForms, DisplayQuotesOnlyElementsWithASpace) {
  struct Case {
    Launch launch;
    Words extra;
    std::string shown;
  };
  const Case cases[] = {
      {{"/opt/my tools/lorimet", {}}, {"mcp"}, "\"/opt/my tools/lorimet\" mcp"},
      {{"/usr/bin/lorimet", {"a\tb"}}, {"mcp"}, "/usr/bin/lorimet a\tb mcp"},
      {{"/usr/bin/lorimet", {"say \"hi\" now"}}, {}, "/usr/bin/lorimet \"say \"hi\" now\""},
      {{"/usr/bin/lorimet", {"C:\\a\\b"}}, {}, "/usr/bin/lorimet C:\\a\\b"},
      {{"/usr/bin/lorimet", {""}}, {"mcp"}, "/usr/bin/lorimet  mcp"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.launch.display(c.extra), c.shown);
}

// argv and display replace each invalid byte with U+FFFD (EF BF BD). spawn_argv keeps the raw
// bytes, and is_named_in matches only against the replaced text.
TEST(LaunchForms, BytesThatAreNotUtf8AreReplacedInTextButKeptForSpawning) {
  const Launch launch{kBadBytes, {"-q"}};
  const std::string shown = "/opt/t\xEF\xBF\xBD\xEF\xBF\xBD/lorimet";
  EXPECT_EQ(launch.argv({"mcp"}), (Words{shown, "-q", "mcp"}));
  EXPECT_EQ(launch.display({"mcp"}), shown + " -q mcp");
  EXPECT_EQ(launch.spawn_argv({"mcp"}), (Words{kBadBytes, "-q", "mcp"}));
  EXPECT_TRUE(launch.is_named_in("registered: " + shown + " mcp"));
  EXPECT_FALSE(launch.is_named_in("registered: " + kBadBytes + " mcp"));
}

// The path passes through spawn_argv to the child with its raw bytes, so the script runs and
// echoes the arguments after its own name.
TEST(LaunchForms, SpawnFormStartsAProgramWhosePathIsNotUtf8) {
  const fs::path dir = fresh_dir();
  const fs::path program = dir / "t\xff-lorimet";
  make_file(program, "#!/bin/sh\necho \"ran $*\"\n", fs::perms(0755));
  const Launch launch{program, {"-q"}};
  lorimet::support::process::Options options;
  options.argv = launch.spawn_argv({"serve"});
  auto result = lorimet::support::process::run(options);
  // The error text is printed when the process cannot be run at all.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->success());
  EXPECT_EQ(result->stdout_tail, "ran -q serve\n");
}

// A name matches in either slash direction, only with the same case, and only when no further name
// character follows. A space, quote, the end of the text or a final period all end it, but ".sh",
// "2", "-" and "_" do not. An empty program never matches.
TEST(LaunchForms, IsNamedIn) {
  struct Case {
    std::string program;
    std::string output;
    bool named;
  };
  const Case cases[] = {
      {"C:\\Tools\\lorimet.exe", "lorimet: C:/Tools/lorimet.exe mcp - Connected", true},
      {"C:/Tools/lorimet.exe", "lorimet: C:\\Tools\\lorimet.exe", true},
      {"C:\\Tools\\lorimet.exe", "C:/Tools\\lorimet.exe", true},
      {"/usr/local/bin/lorimet", "/usr/local/bin/lorimet", true},
      {"/usr/local/bin/lorimet", "command: /usr/local/bin/lorimet.", true},
      {"/usr/local/bin/lorimet", "[\"/usr/local/bin/lorimet\",\"mcp\"]", true},
      // Another program whose name only begins the same way.
      {"/usr/local/bin/lorimet", "/usr/local/bin/lorimet2 mcp", false},
      {"/usr/local/bin/lorimet", "/usr/local/bin/lorimet-old mcp", false},
      {"/usr/local/bin/lorimet", "/usr/local/bin/lorimet_dev mcp", false},
      {"/usr/local/bin/lorimet", "/usr/local/bin/lorimet.sh mcp", false},
      // A later occurrence can still name it.
      {"/usr/local/bin/lorimet", "/usr/local/bin/lorimet2 and /usr/local/bin/lorimet mcp", true},
      {"/usr/local/bin/lorimet", "/usr/local/bin/Lorimet mcp", false},
      {"", "anything at all", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((Launch{c.program, {}}.is_named_in(c.output)), c.named)
        << c.program << " in " << c.output;
  }
  // The arguments play no part.
  EXPECT_FALSE((Launch{"/usr/bin/uvx", {"lorimet"}}.is_named_in("uv tool run lorimet mcp")));
}

// ---------------------------------------------------------------------------------------------
// Resolution

struct ResolveCase {
  // Names the case in failure traces.
  std::string name;
  Words files;     // regular files to create, relative to the case's folder
  Words dirs;      // directories to create
  // The raw text of the override variable; without a value, no override is given.
  std::optional<std::string> launch_var;
  std::optional<Host> host;                 // "$T" stands for the case's folder
  std::optional<std::string> exe;           // the operating system's view, "$T" as above
  std::optional<std::string> path_var;      // "$T" as above
  std::string program;                      // expected, "$T" as above
  // Expected args; empty unless an override supplies them.
  Words args = {};
};

// Replaces each "$T" with the case's folder, so expected paths are compared as absolute strings.
std::string expand(std::string text, const fs::path& dir) {
  for (std::size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, dir.native());
  return text;
}

// Resolution order: a well-formed override array of strings wins. Next comes a launcher that the
// host runs and that is a regular file named lorimet. Then, when the executable is a host, lorimet
// is sought beside it, then in Scripts, then in bin, then on PATH, and finally the bare "lorimet".
// A non-host executable is itself the result. Host stems match without regard to case.
TEST(LaunchResolve, Table) {
  const std::optional<Host> no_host;
  const ResolveCase cases[] = {
      {"override", {"h/bin/lorimet"}, {}, R"(["uvx","lorimet","--quiet"])", no_host,
       "$T/h/python3", "$T/h/bin", "uvx", {"lorimet", "--quiet"}},
      {"override one element", {}, {}, R"(["/opt/lorimet"])", no_host, "$T/tool", {}, "/opt/lorimet"},
      {"override empty array", {}, {}, "[]", no_host, "$T/tool", {}, "$T/tool"},
      {"override string", {}, {}, R"("x")", no_host, "$T/tool", {}, "$T/tool"},
      {"override invalid json", {}, {}, R"(["uvx",)", no_host, "$T/tool", {}, "$T/tool"},
      {"override not all strings", {}, {}, R"(["uvx",3])", no_host, "$T/tool", {}, "$T/tool"},
      {"override not unicode", {}, {}, "[\"uv\xff\"]", no_host, "$T/tool", {}, "$T/tool"},
      {"override with a NUL", {}, {}, R"(["/bin/sh\u0000x"])", no_host, "$T/tool", {}, "$T/tool"},
      {"bin beside the host", {"py/bin/lorimet"}, {"py/lorimet", "py/Scripts/lorimet"}, {},
       no_host, "$T/py/python3.12", {}, "$T/py/bin/lorimet"},
      {"beside first", {"py/lorimet", "py/Scripts/lorimet", "py/bin/lorimet"}, {}, {}, no_host,
       "$T/py/python3", {}, "$T/py/lorimet"},
      {"Scripts second", {"py/Scripts/lorimet", "py/bin/lorimet"}, {}, {}, no_host,
       "$T/py/pythonw", {}, "$T/py/Scripts/lorimet"},
      {"Python.exe is a host", {"w/lorimet"}, {}, {}, no_host, "$T/w/Python.exe", {}, "$T/w/lorimet"},
      {"uv is a host", {"u/bin/lorimet"}, {}, {}, no_host, "$T/u/uv", {}, "$T/u/bin/lorimet"},
      {"uvx is a host", {"u/bin/lorimet"}, {}, {}, no_host, "$T/u/UVX", {}, "$T/u/bin/lorimet"},
      {"py is not a host", {"n/lorimet", "p/lorimet"}, {}, {}, no_host, "$T/n/py", "$T/p",
       "$T/n/py"},
      {"pyth is not a host", {"n/lorimet"}, {}, {}, no_host, "$T/n/pyth", "$T/n", "$T/n/pyth"},
      {"uvicorn is not a host", {"n/lorimet"}, {}, {}, no_host, "$T/n/uvicorn", "$T/n",
       "$T/n/uvicorn"},
      {"stem not utf-8", {"n/lorimet"}, {}, {}, no_host, "$T/n/python\xff", {}, "$T/n/python\xff"},
      {"no file name", {}, {}, {}, no_host, "/", "$T", "/"},
      {"host, then PATH", {"p/lorimet"}, {"q/lorimet"}, {}, no_host, "$T/h/python3",
       "$T/q:$T/p", "$T/p/lorimet"},
      {"host with nothing anywhere", {}, {}, {}, no_host, "$T/h/python3", "$T/p", "lorimet"},
      {"host, PATH unset", {}, {}, {}, no_host, "$T/h/python3", {}, "lorimet"},
      {"executable unknown", {"p/lorimet"}, {}, {}, no_host, {}, "$T/p", "$T/p/lorimet"},
      // The host's own view beats the followed link: a venv's python is a link to the system's.
      {"venv", {"venv/bin/lorimet"}, {}, {}, Host{"$T/venv/bin/python", ""}, "$T/sys/python3.11",
       {}, "$T/venv/bin/lorimet"},
      {"no host record", {"venv/bin/lorimet"}, {}, {}, no_host, "$T/sys/python3.11", {}, "lorimet"},
      {"host cannot tell", {"sys/bin/lorimet"}, {}, {}, Host{"", ""}, "$T/sys/python3.11", {},
       "$T/sys/bin/lorimet"},
      // The launcher the host runs, wherever it lies.
      {"launcher", {"opt/lorimet", "h/lorimet"}, {}, {}, Host{"$T/h/python3", "$T/opt/lorimet"},
       "$T/h/python3", {}, "$T/opt/lorimet"},
      {"launcher, relative", {"opt/lorimet", "h/lorimet"}, {}, {}, Host{"$T/h/python3", "opt/lorimet"},
       "$T/h/python3", {}, "$T/opt/lorimet"},
      {"launcher loses to the override", {"opt/lorimet"}, {}, R"(["uvx","lorimet"])",
       Host{"$T/h/python3", "$T/opt/lorimet"}, {}, {}, "uvx", {"lorimet"}},
      {"launcher beats a non-host", {"opt/lorimet"}, {}, {}, Host{"$T/tool", "$T/opt/lorimet"},
       {}, {}, "$T/opt/lorimet"},
      {"script named otherwise", {"opt/lorimet2", "h/lorimet"}, {}, {},
       Host{"$T/h/python3", "$T/opt/lorimet2"}, {}, {}, "$T/h/lorimet"},
      {"launcher is a directory", {"h/lorimet"}, {"opt/lorimet"}, {},
       Host{"$T/h/python3", "$T/opt/lorimet"}, {}, {}, "$T/h/lorimet"},
      {"launcher is missing", {"h/lorimet"}, {}, {}, Host{"$T/h/python3", "$T/opt/lorimet"}, {},
       {}, "$T/h/lorimet"},
  };
  // Each case gets its own numbered folder, so files from one case cannot satisfy another.
  const fs::path base = fresh_dir();
  int n = 0;
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base / std::to_string(n++);
    fs::create_directories(dir);
    for (const std::string& f : c.files) make_file(dir / f);
    for (const std::string& d : c.dirs) fs::create_directories(dir / d);
    Inputs in;
    in.launch_var = c.launch_var;
    // Both host fields are expanded, because the relative launcher case relies on a
    // working-directory-relative argv0.
    if (c.host) in.host = Host{expand(c.host->executable, dir), expand(c.host->argv0, dir)};
    if (c.exe) in.running_executable = expand(*c.exe, dir);
    if (c.path_var) in.path_var = expand(*c.path_var, dir);
    // A relative launcher is resolved against this folder, as in "launcher, relative".
    in.working_dir = dir;
    const Launch got = lorimet::launch::resolve(in);
    EXPECT_EQ(got.program.native(), expand(c.program, dir));
    EXPECT_EQ(got.args, c.args);
  }
}

// Canonicalising venv/bin/python yields sys/python3.11, which has no lorimet beside it. The host
// record keeps the venv path, so the venv's bin is searched instead.
TEST(LaunchResolve, VenvLinkIsNotFollowed) {
  // The real shape of a virtual environment: bin/python is a link to the system interpreter.
  const fs::path dir = fresh_dir();
  make_file(dir / "sys/python3.11", "", fs::perms(0755));
  fs::create_directories(dir / "venv/bin");
  fs::create_symlink(dir / "sys/python3.11", dir / "venv/bin/python");
  make_file(dir / "venv/bin/lorimet");
  Inputs in;
  in.host = Host{(dir / "venv/bin/python").native(), ""};
  in.running_executable = fs::canonical(dir / "venv/bin/python");
  EXPECT_EQ(lorimet::launch::resolve(in).program, dir / "venv/bin/lorimet");
}

// A link to a regular file counts, and the result is the link's own path, not its target. The
// dangling h/lorimet is passed over, so bin wins even though it normally comes after the file
// beside the host.
TEST(LaunchResolve, LinksToTheConsoleScriptAreFollowed) {
  const fs::path dir = fresh_dir();
  make_file(dir / "real/lorimet");
  fs::create_directories(dir / "h/bin");
  fs::create_symlink(dir / "real/lorimet", dir / "h/bin/lorimet");
  fs::create_symlink(dir / "real/lorimet", dir / "launcher");
  fs::create_directories(dir / "opt");
  fs::create_symlink(dir / "real/lorimet", dir / "opt/lorimet");
  fs::create_symlink(dir / "missing", dir / "h/lorimet");  // dangling: skipped
  Inputs in;
  in.running_executable = dir / "h/python3";
  EXPECT_EQ(lorimet::launch::resolve(in).program, dir / "h/bin/lorimet");
  in.host = Host{"", (dir / "opt/lorimet").native()};
  EXPECT_EQ(lorimet::launch::resolve(in).program, dir / "opt/lorimet");
}

// The process's own values: environment, host record and /proc/self/exe. These vary
// process-wide values, so each runs in a child.
TEST(LaunchResolve, ReadsThisProcess) {
  const fs::path dir = fresh_dir();
  make_file(dir / "p/lorimet");
  make_file(dir / "venv/bin/lorimet");
  // Runs in a child because it changes the environment and the recorded host. Without an override
  // or a host record, b is this test binary itself. The venv record gives c. With h/python3
  // recorded and nothing beside it, d falls through to PATH.
  EXPECT_EXIT(
      {
        ::setenv("LORIMET_LAUNCH", R"(["uvx","lorimet"])", 1);
        const Launch a = lorimet::launch::resolve();
        ::unsetenv("LORIMET_LAUNCH");
        // This test program is not a host: it is itself the result.
        const Launch b = lorimet::launch::resolve();
        lorimet::launch::record_host(Host{(dir / "venv/bin/python").native(), "-c"});
        const Launch c = lorimet::launch::resolve();
        lorimet::launch::record_host(Host{(dir / "h/python3").native(), "-c"});
        ::setenv("PATH", (dir / "p").c_str(), 1);
        const Launch d = lorimet::launch::resolve();
        std::exit(a == Launch{"uvx", {"lorimet"}} &&
                          b.program == fs::read_symlink("/proc/self/exe") &&
                          c.program == dir / "venv/bin/lorimet" && d.program == dir / "p/lorimet"
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
