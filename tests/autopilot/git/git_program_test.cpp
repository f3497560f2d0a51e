// The git reader against repositories that the git program made: a scripted run of checkouts,
// both kinds of merge, a detached HEAD, packed refs and a linked worktree, checked step by step
// against what git itself says (`git symbolic-ref -q --short HEAD`, `git for-each-ref
// refs/heads`) and against the reflog lines each step added.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/autopilot/git/repo.hpp"
#include "tests/common/git_repo.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::autopilot::git {
namespace {

namespace fs = std::filesystem;
using lorimet_test::git;
using Args = std::vector<std::string>;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// What git says HEAD is: the branch, or detached.
std::optional<Head> git_head(const fs::path& tree) {
  int status = 0;
  const std::string out = git(tree, {"symbolic-ref", "-q", "--short", "HEAD"}, &status);
  if (status == 1) return Head::detached();
  EXPECT_EQ(status, 0);
  return Head::on(lines_of(out).at(0));
}

std::vector<std::string> git_branches(const fs::path& tree) {
  return lines_of(git(tree, {"for-each-ref", "--format=%(refname:short)", "refs/heads"}));
}

// The reflog lines as the follower reads them: "checkout FROM>TO", "merge NAME" or "other".
std::vector<std::string> readings(const ReflogRead& read) {
  std::vector<std::string> out;
  for (const ReflogLine& line : read.lines) {
    if (auto moved = line.checkout())
      out.push_back("checkout " + moved->first + ">" + moved->second);
    else if (auto merged = line.merged_branch())
      out.push_back("merge " + *merged);
    else
      out.push_back("other");
  }
  return out;
}

void same_as_git(const Repo& repo, const fs::path& tree) {
  EXPECT_EQ(repo.head(), git_head(tree));
  const Branches listed = repo.branches();
  EXPECT_TRUE(listed.complete);
  EXPECT_EQ(std::vector<std::string>(listed.names.begin(), listed.names.end()), git_branches(tree));
}

TEST(GitProgram, AScriptedRunReadsAsGitSaysIt) {
  const fs::path base = lorimet_test::fresh_test_dir("gitrun");
  const fs::path root = base / "repo";
  lorimet_test::git_init(root);
  auto opened = Repo::open(root);
  ASSERT_TRUE(opened);
  const Repo& repo = *opened;
  auto commit = [&](std::string file) -> Args {
    lorimet_test::spit(root / file, file + "\n");
    return {"commit", "-q", "--allow-empty", "-m", "change " + file};
  };
  auto add = [&](std::string file) -> Args {
    lorimet_test::spit(root / file, file + "\n");
    return {"add", file};
  };

  std::uint64_t cursor = repo.reflog_since(std::nullopt).end;
  ASSERT_GT(cursor, 0u);
  EXPECT_EQ(readings(repo.reflog_since(0)), std::vector<std::string>{"other"}) << "the first commit";
  same_as_git(repo, root);

  const std::string id = lines_of(git(root, {"rev-parse", "HEAD"})).at(0);
  const struct {
    const char* name;
    std::vector<std::function<Args()>> steps;
    std::vector<std::string> read;  // what the new reflog lines say
    std::optional<std::string> came_from_for;  // the branch asked about, and the answer
    std::optional<std::string> came_from;
  } script[] = {
      {"a new branch", {[] { return Args{"checkout", "-q", "-b", "topic"}; }},
       {"checkout main>topic"}, "topic", "main"},
      {"a commit on it", {[&] { return add("t1"); }, [&] { return commit("t1"); }}, {"other"}, "topic", "main"},
      {"back to main and a fast-forward merge",
       {[] { return Args{"checkout", "-q", "main"}; }, [] { return Args{"merge", "-q", "topic"}; }},
       {"checkout topic>main", "merge topic"}, "main", "topic"},
      {"a merge commit",
       {[] { return Args{"checkout", "-q", "-b", "side"}; }, [&] { return add("s1"); }, [&] { return commit("s1"); },
        [] { return Args{"checkout", "-q", "main"}; }, [&] { return add("m1"); }, [&] { return commit("m1"); },
        [] { return Args{"merge", "-q", "--no-ff", "-m", "join side", "side"}; }},
       {"checkout main>side", "other", "checkout side>main", "other", "merge side"}, "side", std::nullopt},
      {"a branch with a slash", {[] { return Args{"checkout", "-q", "-b", "feature/x"}; }},
       {"checkout main>feature/x"}, "feature/x", "main"},
      {"a detached HEAD", {[] { return Args{"checkout", "-q", "--detach"}; }}, {"checkout feature/x>HEAD"},
       std::nullopt, std::nullopt},
      {"a commit by its id", {[&] { return Args{"checkout", "-q", id}; }}, {"checkout " + std::string() + "*>" + id},
       std::nullopt, std::nullopt},
      {"back on a branch from a detached HEAD", {[] { return Args{"checkout", "-q", "topic"}; }},
       {"checkout " + id + ">topic"}, "topic", std::nullopt},
      {"packed refs", {[] { return Args{"pack-refs", "--all"}; }}, {}, std::nullopt, std::nullopt},
      {"a branch deleted after packing", {[] { return Args{"branch", "-q", "-D", "side"}; }}, {}, std::nullopt,
       std::nullopt},
      {"a loose branch beside packed ones", {[] { return Args{"branch", "-q", "later"}; }}, {}, std::nullopt,
       std::nullopt},
  };
  for (const auto& step : script) {
    SCOPED_TRACE(step.name);
    for (const auto& args : step.steps) git(root, args());
    const ReflogRead read = repo.reflog_since(cursor);
    std::vector<std::string> got = readings(read);
    // A checkout from a detached HEAD names the commit git left: only its shape is checked.
    for (std::size_t i = 0; i < got.size() && i < step.read.size(); ++i)
      if (step.read[i].starts_with("checkout *>")) {
        const auto arrow = got[i].find('>');
        EXPECT_TRUE(is_object_id(got[i].substr(9, arrow - 9))) << got[i];
        got[i] = "checkout *" + got[i].substr(arrow);
      }
    EXPECT_EQ(got, step.read);
    EXPECT_EQ(read.end, repo.reflog_since(std::nullopt).end);
    cursor = read.end;
    if (step.came_from_for) { EXPECT_EQ(repo.came_from(*step.came_from_for), step.came_from); }
    same_as_git(repo, root);
  }
  EXPECT_FALSE(fs::exists(root / ".git/refs/heads/main")) << "packed, not loose";

  // A linked worktree: its own HEAD and reflog, the branches of the repository, the same key.
  git(root, {"worktree", "add", "-q", "-b", "wtb", (base / "wt").string()});
  auto linked = Repo::open(base / "wt");
  ASSERT_TRUE(linked);
  same_as_git(*linked, base / "wt");
  EXPECT_EQ(linked->head(), Head::on("wtb"));
  EXPECT_EQ(repo.head(), Head::on("topic"));
  EXPECT_EQ(linked->key(), repo.key());
  EXPECT_NE(linked->worktree_key(), repo.worktree_key());
  EXPECT_EQ(linked->key(), fs::canonical(root / ".git").string());
  EXPECT_EQ(linked->worktree_key(), fs::canonical(root / ".git/worktrees/wt").string());
  same_as_git(repo, root);
  git(base / "wt", {"checkout", "-q", "-b", "wt2"});
  EXPECT_EQ(readings(linked->reflog_since(0)).back(), "checkout wtb>wt2");
  EXPECT_EQ(linked->came_from("wt2"), "wtb");
  EXPECT_EQ(repo.came_from("wt2"), std::nullopt) << "the main worktree's reflog does not have it";
}

// Before its first commit git is on a branch that has no ref yet: `branches` lists what git
// lists (nothing), and the orphan check's listing holds the branch all the same, also when it is
// another worktree that checked it out.
TEST(GitProgram, ABranchBeforeItsFirstCommitIsLive) {
  const fs::path base = lorimet_test::fresh_test_dir("gitunborn");
  const fs::path root = base / "repo";
  fs::create_directories(root);
  git(root, {"init", "-q", "-b", "main2"});
  auto repo = Repo::open(root);
  ASSERT_TRUE(repo);
  same_as_git(*repo, root);
  EXPECT_EQ(repo->head(), Head::on("main2"));
  EXPECT_TRUE(repo->branches().names.empty());
  const Branches live = repo->live_branches();
  EXPECT_EQ(std::vector<std::string>(live.names.begin(), live.names.end()), std::vector<std::string>{"main2"});
  EXPECT_TRUE(live.complete);

  lorimet_test::spit(root / "README", "hello\n");
  git(root, {"add", "README"});
  git(root, {"commit", "-q", "-m", "first"});
  git(root, {"worktree", "add", "-q", "-b", "wtb", (base / "wt").string()});
  git(base / "wt", {"checkout", "-q", "--orphan", "fresh"});
  git(root, {"checkout", "-q", "--orphan", "other"});
  auto linked = Repo::open(base / "wt");
  ASSERT_TRUE(linked);
  for (const Repo& seen : {*repo, *linked}) {
    const Branches names = seen.live_branches();
    EXPECT_EQ(std::vector<std::string>(names.names.begin(), names.names.end()),
              (std::vector<std::string>{"fresh", "main2", "other", "wtb"}));
  }
}

}  // namespace
}  // namespace lorimet::autopilot::git
