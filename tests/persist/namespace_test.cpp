/*
 * Tests the naming of a namespace: validate returns the reason a name breaks the rules or nothing
 * when it is fine, and sanitise turns free text into a name that validate accepts, or into
 * nothing. Repository detection walks up from a directory to the one holding `.git`. detect then
 * sanitises the name of that directory, or else the working directory's name, or else falls back
 * to `default`. resolve tries the flag, then the environment, then detect, skipping blank values.
 * Its errors quote the rejected value and suggest its sanitised form.
 */
#include "app/persist/namespace.hpp"

#include <gtest/gtest.h>

#include "tests/common/guards_test_support.hpp"

namespace namespace_test {
namespace {

using namespace lorimet::persist::namespace_;
// Named here: another file of the program brings the data directory's Source in at the top level.
using Source = lorimet::persist::namespace_::Source;
using guards_test::TempDir;
namespace fs = std::filesystem;

// Compared exactly with validate's result, so these texts must match its wording character for
// character.
constexpr std::string_view kCharRule = "only lowercase letters, digits, `.`, `_` and `-` are allowed";
constexpr std::string_view kEdgeRule = "it may not start or end with `.` or `-`";

TEST(Namespace, Validate) {
  struct Case {
    std::string name;
    std::optional<std::string_view> reason;
  };
  const std::vector<Case> cases = {
      {"web", std::nullopt},
      {"a", std::nullopt},
      {"v1.2_beta", std::nullopt},
      {"_x_", std::nullopt},
      {"9lives-2", std::nullopt},
      {std::string(64, 'a'), std::nullopt},
      {"", "it is empty"},
      {std::string(65, 'a'), "it is longer than 64 characters"},
      {std::string(65, '.'), "it is longer than 64 characters"},
      {"Web", kCharRule},
      {"my app", kCharRule},
      {"caf\xC3\xA9", kCharRule},
      {"a/b", kCharRule},
      {".hidden", kEdgeRule},
      {"trailing-", kEdgeRule},
      {"-", kEdgeRule},
      {"x.", kEdgeRule},
  };
  // An empty optional means the name is accepted; the 64-character case sits right on the length
  // limit.
  for (const Case& c : cases) EXPECT_EQ(validate(c.name), c.reason) << c.name;
}

TEST(Namespace, Sanitise) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  std::string long_name;
  // 100 uppercase letters cycling A to Z: sanitise lowercases them and keeps the first 64.
  for (int i = 0; i < 100; ++i) long_name += static_cast<char>('A' + i % 26);
  std::string lower_64;
  for (int i = 0; i < 64; ++i) lower_64 += static_cast<char>('a' + i % 26);
  // Sanitising gives 63 `a`s, then `-tail`; cutting at 64 leaves a trailing `-`, which is dropped,
  // so 63 `a`s remain.
  const std::string dash_at_64 = std::string(63, 'a') + " tail";
  const std::vector<Case> cases = {
      {"My Project", "my-project"},
      {"--api /2", "api-2"},
      {"v1.2_beta", "v1.2_beta"},
      {"caf\xC3\xA9", "caf"},
      {"\xC3\xA9t\xC3\xA9 2026", "t-2026"},
      {"!!!", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
      {".config", "config"},
      {"a  --  b", "a-b"},
      {"K\xE2\x84\xAA", "kk"},  // the Kelvin sign lower-cases to k
      {long_name, lower_64},
      {dash_at_64, std::string(63, 'a')},
      {"\xE2\x80\x94Shop\xE2\x80\x94", "shop"},
  };
  for (const Case& c : cases) {
    const auto got = sanitise(c.text);
    EXPECT_EQ(got, c.name) << c.text;
    // Whatever sanitise returns must pass validate, which ties the two rule sets together.
    if (got) { EXPECT_EQ(validate(*got), std::nullopt) << *got; }
  }
}

TEST(Namespace, RepositoryRootAndDetect) {
  TempDir dir;
  const fs::path shop = dir.path() / "Shop";
  fs::create_directories(shop / ".git");
  fs::create_directories(shop / "src" / "deep");
  EXPECT_EQ(repository_root(shop / "src" / "deep"), shop);
  EXPECT_EQ(repository_root(shop), shop);
  EXPECT_EQ(detect(shop / "src" / "deep"), (Resolved{"shop", Source::Repository}));

  // A .git file (a worktree) marks a root too.
  const fs::path worktree = dir.path() / "My Tree";
  fs::create_directories(worktree / "lib");
  // A `.git` that is a regular file, not a directory, still marks the root.
  std::ofstream(worktree / ".git") << "gitdir: /elsewhere\n";
  EXPECT_EQ(detect(worktree / "lib"), (Resolved{"my-tree", Source::Repository}));

  const fs::path plain = dir.path() / "plain dir";
  fs::create_directories(plain);
  // Runs only when the temporary directory is not itself inside a repository; otherwise `plain`
  // would resolve to that repository.
  if (!repository_root(dir.path())) {
    EXPECT_EQ(repository_root(plain), std::nullopt);
    EXPECT_EQ(detect(plain), (Resolved{"plain-dir", Source::Directory}));
    EXPECT_EQ(detect(plain.string() + "/"), (Resolved{"plain-dir", Source::Directory}));
    const fs::path punct = dir.path() / "!!!";
    fs::create_directories(punct);
    EXPECT_EQ(detect(punct), (Resolved{"default", Source::Fallback}));
    // The path's last component is `..`, which gives the fallback rather than the parent's name.
    EXPECT_EQ(detect(plain / ".."), (Resolved{"default", Source::Fallback}));
    // A name that is not valid UTF-8 sanitises to nothing, so the fallback is used.
    const fs::path not_utf8 = dir.path() / "\xff\xfe";
    fs::create_directories(not_utf8);
    EXPECT_EQ(detect(not_utf8), (Resolved{"default", Source::Fallback}));
  }
  // Only the source is checked for the filesystem root, which has no name of its own.
  EXPECT_EQ(detect("/").source, Source::Fallback);
}

TEST(Namespace, Resolve) {
  TempDir dir;
  const fs::path shop = dir.path() / "Shop";
  fs::create_directories(shop / ".git");
  EXPECT_EQ(resolve("web", "env", shop).value(), (Resolved{"web", Source::Flag}));
  EXPECT_EQ(resolve("  web\t", std::nullopt, shop).value(), (Resolved{"web", Source::Flag}));
  // A flag that is only whitespace counts as absent, so the environment value is used.
  EXPECT_EQ(resolve("   ", "web", shop).value(), (Resolved{"web", Source::Environment}));
  // Trimming also strips a UTF-8 non-breaking space (`\xC2\xA0`), not only ASCII whitespace.
  EXPECT_EQ(resolve(std::nullopt, "\xC2\xA0web\n", shop).value(), (Resolved{"web", Source::Environment}));
  // Both values blank: the name comes from the repository's directory, `Shop` lowercased.
  EXPECT_EQ(resolve("", " ", shop).value(), (Resolved{"shop", Source::Repository}));
  EXPECT_EQ(resolve(std::nullopt, std::nullopt, shop).value(), (Resolved{"shop", Source::Repository}));

  // A bad flag is an error even when the environment holds a valid name; nothing falls through to
  // it.
  EXPECT_EQ(resolve("My App", "web", shop).error(),
            "--namespace `My App` is not a usable namespace: only lowercase letters, digits, "
            "`.`, `_` and `-` are allowed. Something like `my-app` would be.");
  EXPECT_EQ(resolve(std::nullopt, " .hidden ", shop).error(),
            "LORIMET_NAMESPACE `.hidden` is not a usable namespace: it may not start or end "
            "with `.` or `-`. Something like `hidden` would be.");
  // When sanitise yields nothing, the suggestion is `default`.
  EXPECT_EQ(resolve("???", std::nullopt, shop).error(),
            "--namespace `???` is not a usable namespace: only lowercase letters, digits, `.`, "
            "`_` and `-` are allowed. Something like `default` would be.");
  // The suggestion is the value cut to the 64-character limit.
  EXPECT_EQ(resolve(std::string(65, 'a'), std::nullopt, shop).error(),
            "--namespace `" + std::string(65, 'a') +
                "` is not a usable namespace: it is longer than 64 characters. Something like `" +
                std::string(64, 'a') + "` would be.");
}

TEST(Namespace, PrefixAndSourceTexts) {
  EXPECT_EQ(prefix("default", "decision"), "default:decision:");
  EXPECT_EQ(prefix("web", "task"), "web:task:");
  EXPECT_EQ(text(Source::Flag), "from --namespace");
  EXPECT_EQ(text(Source::Environment), "from LORIMET_NAMESPACE");
  EXPECT_EQ(text(Source::Repository), "from the repository's directory name");
  EXPECT_EQ(text(Source::Directory), "from the working directory's name");
  EXPECT_EQ(text(Source::Fallback), "nothing better could be worked out");
}

}  // namespace

}  // namespace namespace_test
