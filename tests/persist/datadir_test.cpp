/*
 * Tests how the data directory is chosen. here_with and choose_with take a policy outcome, an
 * environment map and a working directory (choose_with also takes an optional requested path) and
 * return a Choice holding a path and its Source, or a NoDataDir reason. The precedence checked is:
 * a policy pin, then the request (choose only), then a non-empty LORIMET_DATA_DIR, then a .lorimet
 * directory in the working directory, then the per-user default. here() and choose() read the real
 * process's policy and environment, so those tests run as children that run_child starts with
 * their own variables and working directory.
 */
#include "app/persist/datadir.hpp"

#include <gtest/gtest.h>

#include "tests/common/guards_test_support.hpp"

namespace {

using namespace lorimet::persist::datadir;
using guards_test::MapEnv;
using guards_test::run_child;
using guards_test::TempDir;
namespace fs = std::filesystem;
namespace policy = lorimet::guard::policy;

// An empty Policy becomes a successful Outcome that pins nothing, so the environment and working
// directory decide.
policy::Outcome no_policy() { return policy::Policy{}; }
// Gives the Outcome a machine policy file would give when it pins the data directory to `path`.
policy::Outcome pinned(std::string path) {
  policy::Policy p;
  p.machine_file_present = true;
  p.data_dir = policy::Pin{std::move(path), policy::Origin::Machine};
  return p;
}
// An error Outcome; the tests expect every choice to report exactly this error's text.
policy::Outcome broken() { return std::unexpected(policy::Error{"/etc/lorimet/policy.toml", "oops"}); }

// The exact refusal text, runs of spaces included, with one "{}" where the path goes.
const std::string kForbidden =
    "refusing to use the real per-user data directory {}.\n         "
    "LORIMET_FORBID_PER_USER_DATA_DIR is set, which tests do so that a test which          "
    "forgets to choose a directory fails here instead of writing into          somebody's own "
    "store. Set LORIMET_DATA_DIR to a temporary directory.";

// Replaces only the first "{}": forbidden_text("/home/u/.local/share/lorimet") puts that path
// after "data directory ".
std::string forbidden_text(const std::string& path) {
  std::string text = kForbidden;
  text.replace(text.find("{}"), 2, path);
  return text;
}

// ASSERT returns from this helper before `c` is dereferenced on failure; the label names the
// failing case in the test output.
void expect_dir(const Choice& c, const fs::path& path, Source source, const std::string& label) {
  ASSERT_TRUE(c.has_value()) << label << ": " << c.error().text();
  EXPECT_EQ(c->path, path) << label;
  EXPECT_EQ(c->source, source) << label;
}

TEST(DataDir, HereFollowsPrecedence) {
  TempDir cwd;
  TempDir bare;
  fs::create_directory(cwd.path() / ".lorimet");
  const MapEnv home{{"HOME", "/home/u"}};

  expect_dir(here_with(pinned("/srv/mem"), MapEnv{{"LORIMET_DATA_DIR", "/d"}}, cwd.path()),
             "/srv/mem", Source::Policy, "pin beats everything, silently");
  expect_dir(here_with(no_policy(), MapEnv{{"LORIMET_DATA_DIR", "rel/dir"}}, cwd.path()),
             "rel/dir", Source::Environment, "variable as written");
  // An empty LORIMET_DATA_DIR counts as unset, so the .lorimet directory in cwd is used even
  // though HOME is given.
  expect_dir(here_with(no_policy(), MapEnv{{"LORIMET_DATA_DIR", ""}, {"HOME", "/h"}}, cwd.path()),
             cwd.path() / ".lorimet", Source::Project, "empty variable ignored");
  expect_dir(here_with(no_policy(), home, bare.path()), "/home/u/.local/share/lorimet",
             Source::PerUser, "per-user default");
  expect_dir(here_with(no_policy(), MapEnv{{"HOME", ""}, {"USERPROFILE", "/profile"}}, bare.path()),
             "/profile/.local/share/lorimet", Source::PerUser, "USERPROFILE when HOME is empty");
  expect_dir(here_with(no_policy(), MapEnv{{"HOME", "/h"}, {"XDG_DATA_HOME", "/xdg"}}, bare.path()),
             "/xdg/lorimet", Source::PerUser, "XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME is used; "rel" falls back to HOME/.local/share/lorimet.
  expect_dir(here_with(no_policy(), MapEnv{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}, bare.path()),
             "/h/.local/share/lorimet", Source::PerUser, "a relative XDG_DATA_HOME is ignored");
  // The ban only applies to the per-user default, so an explicitly set variable is still used.
  expect_dir(here_with(no_policy(),
                       MapEnv{{"LORIMET_DATA_DIR", "/d"}, {"LORIMET_FORBID_PER_USER_DATA_DIR", ""}},
                       bare.path()),
             "/d", Source::Environment, "the variable wins over the ban");

  // A regular file named .lorimet is ignored; a symbolic link to a directory is used.
  TempDir file_cwd;
  // A regular file named .lorimet does not count as a project directory, so the per-user default
  // is chosen.
  file_cwd.write(".lorimet", "not a directory");
  expect_dir(here_with(no_policy(), home, file_cwd.path()), "/home/u/.local/share/lorimet",
             Source::PerUser, ".lorimet file");
  TempDir link_cwd;
  // The chosen path is the link's own path, not the directory it resolves to.
  fs::create_directory_symlink(cwd.path() / ".lorimet", link_cwd.path() / ".lorimet");
  expect_dir(here_with(no_policy(), home, link_cwd.path()), link_cwd.path() / ".lorimet",
             Source::Project, ".lorimet link");
}

TEST(DataDir, Refusals) {
  TempDir bare;
  // With HOME empty and no USERPROFILE or LORIMET_DATA_DIR, no per-user path can be formed, so the
  // reason is Nowhere.
  const Choice nowhere = here_with(no_policy(), MapEnv{{"HOME", ""}}, bare.path());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), NoDataDir{Nowhere{}});
  EXPECT_EQ(nowhere.error().text(), "cannot work out where to keep data; set LORIMET_DATA_DIR");

  const Choice forbidden =
      here_with(no_policy(), MapEnv{{"HOME", "/home/u"}, {"LORIMET_FORBID_PER_USER_DATA_DIR", ""}},
                bare.path());
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error(), NoDataDir{PerUserForbidden{"/home/u/.local/share/lorimet"}});
  EXPECT_EQ(forbidden.error().text(), forbidden_text("/home/u/.local/share/lorimet"));
  // A path byte that is not valid UTF-8 appears in the text as the Unicode replacement character.
  const NoDataDir odd{PerUserForbidden{fs::path("/home/\xff/x")}};
  EXPECT_EQ(odd.text(), forbidden_text("/home/\xEF\xBF\xBD/x"));

  // An unreadable policy fails every choice, whatever else is given.
  const MapEnv env{{"LORIMET_DATA_DIR", "/d"}, {"HOME", "/h"}};
  // An unreadable policy wins over the variable and over a request, for here_with as well as
  // choose_with.
  for (const Choice& c : {here_with(broken(), env, bare.path()),
                          choose_with(broken(), env, bare.path(), fs::path("/r")),
                          choose_with(broken(), env, bare.path(), std::nullopt)}) {
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), broken().error().text());
  }

  const NoDataDir pinned_text{Pinned{"/srv/mem", "/tmp/other"}};
  EXPECT_EQ(pinned_text.text(),
            "the machine policy pins the data directory to /srv/mem, so /tmp/other cannot be "
            "used. Drop --data-dir and LORIMET_DATA_DIR: memory for every user on this machine "
            "is kept where the policy says, and only an administrator can change that.");
  EXPECT_EQ(text(Source::Policy), "policy");
  EXPECT_EQ(text(Source::Option), "option");
  EXPECT_EQ(text(Source::Environment), "environment");
  EXPECT_EQ(text(Source::Project), "project");
  EXPECT_EQ(text(Source::PerUser), "per-user");
}

TEST(DataDir, ChooseAgainstThePin) {
  TempDir bare;
  const MapEnv env{{"LORIMET_DATA_DIR", "/from-env"}, {"HOME", "/h"}};
  // The option is named as the source, not the variable it overrides.
  expect_dir(choose_with(no_policy(), env, bare.path(), fs::path("/asked")), "/asked",
             Source::Option, "request beats the variable");
  expect_dir(choose_with(no_policy(), env, bare.path(), std::nullopt), "/from-env",
             Source::Environment, "no request: here()");
  expect_dir(choose_with(pinned("/srv/mem"), env, bare.path(), std::nullopt), "/srv/mem",
             Source::Policy, "pin without request");
  // Trailing slashes, doubled slashes and "." components still name the pin, so the request is
  // accepted and the pin is returned.
  for (std::string asked : {"/srv/mem", "/srv/mem/", "//srv//mem", "/srv/./mem", "/./srv/mem/."}) {
    expect_dir(choose_with(pinned("/srv/mem"), env, bare.path(), fs::path(asked)), "/srv/mem",
               Source::Policy, asked);
  }
  // The returned path is the pin exactly as the policy wrote it, not the request or a normalized
  // form.
  expect_dir(choose_with(pinned("/srv//mem/"), env, bare.path(), fs::path("/srv/mem")), "/srv//mem/",
             Source::Policy, "the pin as written");
  fs::create_directory_symlink("/srv", bare.path() / "link");
  // The comparison is lexical: ".." is not collapsed, a relative path, different case or a
  // symbolic link to the pinned place are all refused, and the error carries the request exactly
  // as given.
  for (std::string asked : std::vector<std::string>{"/srv/x/../mem", "srv/mem", "/SRV/mem",
                                                    (bare.path() / "link/mem").string()}) {
    const Choice c = choose_with(pinned("/srv/mem"), env, bare.path(), fs::path(asked));
    ASSERT_FALSE(c) << asked;
    EXPECT_EQ(c.error(), (NoDataDir{Pinned{"/srv/mem", asked}})) << asked;
  }
}

// same_path compares lexically: interior and trailing "." components, trailing slashes and
// repeated slashes are ignored, but a leading "./", ".." and case are kept, so "./a" and "a"
// differ.
TEST(DataDir, PathComparison) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true},      {"/a/b/", "/a/b", true},   {"/a//b", "/a/b", true},
      {"/a/./b", "/a/b", true},    {"a/./b", "a/b", true},    {"./a", "./a", true},
      {"./a", "a", false},         {"a", "./a", false},       {"/a/../b", "/b", false},
      {"/a", "a", false},          {"/A", "/a", false},       {"", "", true},
      {"/", "//", true},           {"./a/.", "./a", true},    {"a/b", "a/b/..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// ---- here() and choose() read the process's policy and environment: their own processes. ----

TEST(DataDirProcessChild, FromEnvironment) {
  GUARDS_CHILD_ONLY();
  ASSERT_TRUE(policy::for_tests::set_machine_file(std::nullopt));
  const auto expected_source = std::string(std::getenv("EXPECT_SOURCE"));
  const Choice c = here();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->path, fs::path(std::getenv("EXPECT_PATH")));
  EXPECT_EQ(text(c->source), expected_source);
  // A request wins over LORIMET_DATA_DIR, and the option is reported as the source.
  expect_dir(choose(fs::path("/asked")), "/asked", Source::Option, "request");
}

TEST(DataDirProcessChild, Forbidden) {
  GUARDS_CHILD_ONLY();
  ASSERT_TRUE(policy::for_tests::set_machine_file(std::nullopt));
  const Choice c = here();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), forbidden_text(std::string(std::getenv("HOME")) + "/.local/share/lorimet"));
}

TEST(DataDirProcessChild, PinnedByPolicyFile) {
  GUARDS_CHILD_ONLY();
  ASSERT_TRUE(policy::for_tests::set_machine_file(std::nullopt));
  expect_dir(here(), "/srv/pinned", Source::Policy, "pin");
  // A trailing slash still matches the pin, and the pin is returned without it.
  expect_dir(choose(fs::path("/srv/pinned/")), "/srv/pinned", Source::Policy, "same pin");
  const Choice other = choose(fs::path("/elsewhere"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), (NoDataDir{Pinned{"/srv/pinned", "/elsewhere"}}));
}

TEST(DataDirProcessChild, PolicyUnreadable) {
  GUARDS_CHILD_ONLY();
  ASSERT_TRUE(policy::for_tests::set_machine_file(std::nullopt));
  const Choice c = choose(fs::path("/asked"));
  ASSERT_FALSE(c);
  ASSERT_TRUE(std::holds_alternative<PolicyUnreadable>(c.error().reason));
  EXPECT_TRUE(c.error().text().starts_with("the policy file ")) << c.error().text();
  // here() without a request fails with the same error that choose() gave.
  EXPECT_EQ(here().error(), c.error());
}

TEST(DataDirProcess, InTheirOwnProcesses) {
  TempDir dir;
  fs::create_directory(dir.path() / "project");
  fs::create_directory(dir.path() / "project" / ".lorimet");
  const std::string home = (dir.path() / "home").string();
  const std::string pin = dir.write("pin.toml", "data_dir = \"/srv/pinned\"\n").string();
  const std::string bad = dir.write("bad.toml", "data_dir = 1\n").string();

  // The variable is used even though the per-user ban is set.
  run_child("DataDirProcessChild.FromEnvironment",
            {{"LORIMET_DATA_DIR", "/from/env"}, {"EXPECT_PATH", "/from/env"},
             {"EXPECT_SOURCE", "environment"}, {"LORIMET_FORBID_PER_USER_DATA_DIR", ""}});
  // An empty variable with the working directory inside "project" picks its .lorimet directory.
  run_child("DataDirProcessChild.FromEnvironment",
            {{"LORIMET_DATA_DIR", ""}, {"HOME", home},
             {"EXPECT_PATH", (dir.path() / "project" / ".lorimet").string()},
             {"EXPECT_SOURCE", "project"}},
            {}, dir.path() / "project");
  // dir.path() holds no .lorimet, so the per-user default under the given HOME is chosen.
  run_child("DataDirProcessChild.FromEnvironment",
            {{"HOME", home}, {"EXPECT_PATH", home + "/.local/share/lorimet"},
             {"EXPECT_SOURCE", "per-user"}},
            {}, dir.path());
  // With the ban set and no variable, falling back to HOME's per-user path is refused.
  run_child("DataDirProcessChild.Forbidden",
            {{"HOME", home}, {"LORIMET_FORBID_PER_USER_DATA_DIR", ""}}, {}, dir.path());
  // The pin in the policy file wins over LORIMET_DATA_DIR.
  run_child("DataDirProcessChild.PinnedByPolicyFile",
            {{"LORIMET_POLICY_FILE", pin}, {"LORIMET_DATA_DIR", "/from/env"}});
  // A data_dir given as a number makes the policy unreadable, so even a request fails.
  run_child("DataDirProcessChild.PolicyUnreadable",
            {{"LORIMET_POLICY_FILE", bad}, {"LORIMET_DATA_DIR", "/from/env"}});
}

}  // namespace
