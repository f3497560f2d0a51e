// The git reader on hand-written repositories: opening, HEAD, the reflog messages, reading the
// reflog from a cursor (whole lines only), where a checkout came from, the branch listing and
// whether it is complete, the keys, and files that could stall or swamp a reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/autopilot/git/repo.hpp"
#include "tests/common/git_repo.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::autopilot::git {
namespace {

namespace fs = std::filesystem;
using lorimet_test::HandRepo;
using lorimet_test::reflog_line;
using lorimet_test::spit;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Any well-formed 40-character hex object id; the tests only need its shape.
const std::string kId(40, 'c');

fs::path dir() { return lorimet_test::fresh_test_dir("git"); }

// A failed open is reported as a test failure, so callers can assume the hand-built repository
// opened.
Repo open_hand(const HandRepo& r) {
  auto repo = Repo::open(r.root);
  EXPECT_TRUE(repo.has_value());
  return *repo;
}

// ---- opening ----

struct OpenCase {
  const char* name;
  // Builds the row's files under a fresh root before Repo::open is called on it.
  std::function<void(const fs::path& root)> make;
  std::optional<std::string> git_dir;  // relative to the root; none: nothing opens
  // The expected common directory, relative to the root and written unnormalised, so a commondir
  // of ../.. must come back joined as written rather than resolved.
  std::optional<std::string> common_dir;
};

// The table expects Repo::open to accept a .git directory, a symlink to one, or a .git file whose
// trimmed text starts with gitdir: and names an existing directory. A .git file that is not UTF-8
// or is over 64 KiB makes open fail. An unreadable commondir does not: the common directory then
// falls back to the git directory.
TEST(GitOpen, Table) {
  const OpenCase cases[] = {
      {"a .git directory", [](const fs::path& r) { fs::create_directories(r / ".git"); }, ".git", ".git"},
      {"a .git file with a relative path, commondir two levels up",
       [](const fs::path& r) {
         fs::create_directories(r / "main/.git/worktrees/wt");
         // The gitdir path is taken relative to the root that holds .git. The commondir path is
         // taken relative to the git directory, so ../.. leads from main/.git/worktrees/wt back to
         // main/.git.
         spit(r / ".git", "gitdir: main/.git/worktrees/wt\n");
         spit(r / "main/.git/worktrees/wt/commondir", "../..\n");
       },
       "main/.git/worktrees/wt", "main/.git/worktrees/wt/../.."},
      {"a .git file with surrounding blanks and no space after the colon",
       [](const fs::path& r) {
         fs::create_directories(r / "g");
         // Blanks before the key and after the path, and trailing blank lines, are all tolerated.
         spit(r / ".git", "  \tgitdir:g  \n\n");
       },
       "g", "g"},
      {"a .git file without the prefix",
       [](const fs::path& r) {
         fs::create_directories(r / "g");
         spit(r / ".git", "g\n");
       },
       std::nullopt, std::nullopt},
      {"a .git file naming a file",
       [](const fs::path& r) {
         spit(r / "g", "");
         spit(r / ".git", "gitdir: g\n");
       },
       std::nullopt, std::nullopt},
      {"a .git file naming nothing that exists",
       [](const fs::path& r) { spit(r / ".git", "gitdir: missing\n"); }, std::nullopt, std::nullopt},
      {"a .git file that is not UTF-8",
       [](const fs::path& r) {
         fs::create_directories(r / "g");
         spit(r / ".git", "gitdir: g\xff\n");
       },
       std::nullopt, std::nullopt},
      {"a .git file past 64 KiB",
       [](const fs::path& r) {
         fs::create_directories(r / "g");
         // "gitdir: g" plus 65,536 spaces is 65,545 bytes, just past the limit, even though
         // trimming alone would reduce it to a valid line.
         spit(r / ".git", "gitdir: g" + std::string(64 * 1024, ' '));
       },
       std::nullopt, std::nullopt},
      {"no .git at all", [](const fs::path&) {}, std::nullopt, std::nullopt},
      {"a .git link to a directory",
       [](const fs::path& r) {
         fs::create_directories(r / "real");
         // The link is followed, yet git_dir stays root/.git, the link's path rather than its
         // target.
         fs::create_directory_symlink(r / "real", r / ".git");
       },
       ".git", ".git"},
      {"an unreadable commondir (a directory) leaves the git directory",
       [](const fs::path& r) { fs::create_directories(r / ".git/commondir"); }, ".git", ".git"},
      {"a commondir past 64 KiB is unreadable",
       [](const fs::path& r) {
         fs::create_directories(r / ".git");
         // 70 KiB of text is past the limit, so the commondir is ignored and the common directory
         // falls back to .git.
         spit(r / ".git/commondir", std::string(70 * 1024, 'x'));
       },
       ".git", ".git"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure raised inside this iteration.
    SCOPED_TRACE(c.name);
    const fs::path root = dir();
    c.make(root);
    auto repo = Repo::open(root);
    // ASSERT ends the whole test at the first row whose open result disagrees with whether a git
    // directory is expected.
    ASSERT_EQ(repo.has_value(), c.git_dir.has_value());
    if (!repo) continue;
    // Paths are compared as joined, without canonicalisation, so ".." segments must match
    // literally.
    EXPECT_EQ(repo->git_dir(), root / *c.git_dir);
    EXPECT_EQ(repo->common_dir(), root / *c.common_dir);
  }
}

// Absolute paths in .git and commondir are used as they stand instead of being joined to the root.
// The blanks before the commondir path are trimmed.
TEST(GitOpen, AbsolutePathsAreKeptAsWritten) {
  const fs::path root = dir();
  fs::create_directories(root / "elsewhere/g");
  fs::create_directories(root / "common");
  spit(root / ".git", "gitdir: " + (root / "elsewhere/g").string() + "\n");
  spit(root / "elsewhere/g/commondir", "  " + (root / "common").string() + "\n");
  auto repo = Repo::open(root);
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->git_dir(), root / "elsewhere/g");
  EXPECT_EQ(repo->common_dir(), root / "common");
}

// ---- HEAD ----

TEST(GitHead, Texts) {
  // parse_head accepts a symbolic ref only under refs/heads/ with a non-empty name, trimming
  // blanks and a carriage return, with the space after the colon optional. A detached HEAD is a
  // bare 40- or 64-character hex id in either case. A shorter id, or one with a non-hex character
  // such as the trailing g, gives nullopt.
  const struct {
    std::string text;
    std::optional<Head> head;
  } cases[] = {
      {"ref: refs/heads/main\n", Head::on("main")},
      {"ref: refs/heads/feature/login/v2\n", Head::on("feature/login/v2")},
      {"  ref:refs/heads/main \r\n", Head::on("main")},
      {"ref: refs/tags/v1\n", std::nullopt},
      {"ref: refs/remotes/origin/main\n", std::nullopt},
      {"ref: refs/heads/\n", std::nullopt},
      {"ref: \n", std::nullopt},
      {kId + "\n", Head::detached()},
      {std::string(40, 'A'), Head::detached()},
      {std::string(64, 'f') + "\n", Head::detached()},
      {std::string(39, 'a'), std::nullopt},
      {std::string(39, 'a') + "g", std::nullopt},
      {"", std::nullopt},
      {"ref", std::nullopt},
      {"refs/heads/main", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_head(c.text), c.head) << c.text;
}

// The same Repo object rereads HEAD on each call, so rewriting the file between calls changes the
// answer.
TEST(GitHead, FromTheFile) {
  HandRepo r(dir());
  const Repo repo = open_hand(r);
  EXPECT_EQ(repo.head(), Head::on("main"));
  // 70 KiB after the prefix puts the file past the 64 KiB read limit.
  r.head("ref: refs/heads/" + std::string(70 * 1024, 'x'));
  EXPECT_EQ(repo.head(), std::nullopt) << "past 64 KiB";
  // The bytes 0xff and 0xfe never occur in UTF-8, so the name is rejected rather than repaired.
  r.head("ref: refs/heads/\xff\xfe\n");
  EXPECT_EQ(repo.head(), std::nullopt) << "not UTF-8";
  fs::remove(r.git_dir / "HEAD");
  EXPECT_EQ(repo.head(), std::nullopt) << "missing";
}

// ---- reflog messages ----

TEST(GitReflog, Messages) {
  using Pair = std::pair<std::string, std::string>;
  // The message text only. checkout() splits "checkout: moving from X to Y" at the last " to ", so
  // X may itself contain " to " and may be empty. merged_branch() needs the case-sensitive "merge
  // " prefix and an outcome beginning "Fast-forward" or "Merge made by". The name is everything
  // before the ": " that precedes that outcome, with its spaces kept untrimmed.
  const struct {
    std::string message;
    std::optional<Pair> checkout;
    std::optional<std::string> merged;
  } cases[] = {
      {"checkout: moving from main to topic", Pair{"main", "topic"}, std::nullopt},
      {"checkout: moving from a to b to c", Pair{"a to b", "c"}, std::nullopt},
      {"checkout: moving from main to " + kId, Pair{"main", kId}, std::nullopt},
      {"checkout: moving from  to x", Pair{"", "x"}, std::nullopt},
      {"checkout: moving from main", std::nullopt, std::nullopt},
      {"checkout: moving from ", std::nullopt, std::nullopt},
      {"Checkout: moving from a to b", std::nullopt, std::nullopt},
      {"merge topic: Fast-forward", std::nullopt, "topic"},
      {"merge topic: Merge made by the 'ort' strategy.", std::nullopt, "topic"},
      {"merge topic: Merge made by", std::nullopt, "topic"},
      {"merge feature/a: b: Fast-forward", std::nullopt, "feature/a: b"},
      {"merge  spaced : Fast-forward  ", std::nullopt, " spaced "},
      {"merge topic: Merge made", std::nullopt, std::nullopt},
      {"merge topic: Already up to date.", std::nullopt, std::nullopt},
      {"merge topic", std::nullopt, std::nullopt},
      {"pull: Fast-forward", std::nullopt, std::nullopt},
      {"pull origin main: Fast-forward", std::nullopt, std::nullopt},
      {"rebase (finish): returning to refs/heads/main", std::nullopt, std::nullopt},
      {"commit: merge topic: Fast-forward", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built straight from the message, with no tab-separated prefix to strip.
    const ReflogLine line{c.message};
    EXPECT_EQ(line.checkout(), c.checkout) << c.message;
    EXPECT_EQ(line.merged_branch(), c.merged) << c.message;
  }
}

// parse_reflog_line keeps what follows the first tab, trimming trailing blanks and tabs, and
// rejects a line with no tab. A lone tab gives an empty message.
TEST(GitReflog, Lines) {
  EXPECT_EQ(parse_reflog_line("a b c\tcheckout: moving from a to b  \t "),
            ReflogLine{"checkout: moving from a to b"});
  EXPECT_EQ(parse_reflog_line("a b\tone\ttwo"), ReflogLine{"one\ttwo"}) << "the first tab";
  EXPECT_EQ(parse_reflog_line("no tab here"), std::nullopt);
  EXPECT_EQ(parse_reflog_line("\t"), ReflogLine{""});
}

// ---- reading the reflog from a cursor ----

std::vector<std::string> messages(const ReflogRead& read) {
  std::vector<std::string> out;
  for (const auto& line : read.lines) out.push_back(line.message);
  return out;
}

// end is the byte offset the next read should start from, and it advances only past complete
// lines. A cursor beyond the size clamps end to the size. A cursor inside a line skips to the next
// line start. A torn last line leaves end where that line starts, or at the cursor if the cursor
// is already inside it.
TEST(GitReflog, ReadingFromACursor) {
  const std::string a = reflog_line("checkout: moving from main to a");
  const std::string b = reflog_line("checkout: moving from a to b");
  const std::string c = reflog_line("checkout: moving from b to c");
  using V = std::vector<std::string>;
  // The offset just past the second line; each reflog_line ends in a line feed, as the
  // carriage-return row's substr relies on.
  const std::uint64_t ab = a.size() + b.size();
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no logs/HEAD
    std::optional<std::uint64_t> cursor;
    V lines;
    std::uint64_t end;
  } cases[] = {
      {"no cursor: the end, no history", a + b, std::nullopt, {}, ab},
      {"a cursor beyond the size", a, ab + 7, {}, a.size()},
      {"a cursor at the size", a + b, ab, {}, ab},
      {"a missing file", std::nullopt, 0, {}, 0},
      {"from the start", a + b, 0, V{"checkout: moving from main to a", "checkout: moving from a to b"}, ab},
      {"from a line's start", a + b + c, ab, V{"checkout: moving from b to c"}, ab + c.size()},
      {"a torn last line waits", a + b.substr(0, 30), 0, V{"checkout: moving from main to a"}, a.size()},
      {"a torn line alone keeps the cursor", a + b.substr(0, 30), a.size(), {}, a.size()},
      {"a cursor inside a line (a rewritten file) starts at the next", a + b + c, 10,
       V{"checkout: moving from a to b", "checkout: moving from b to c"}, ab + c.size()},
      {"a cursor inside the last line waits for a line feed", a + b.substr(0, 30), a.size() + 5, {},
       a.size() + 5},
      {"a line without a tab is skipped, a carriage return removed",
       "no tab\n" + a.substr(0, a.size() - 1) + "\r\n", 0, V{"checkout: moving from main to a"},
       7 + a.size() + 1},
      {"invalid UTF-8 is replaced", "x\ty\xff\n", 0, V{"y\xef\xbf\xbd"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandRepo r(dir());
    if (c.file) r.append(*c.file);
    // With no cursor, the read returns no lines and only reports the current size, giving callers
    // a starting point that skips past the history.
    const ReflogRead read = open_hand(r).reflog_since(c.cursor);
    EXPECT_EQ(messages(read), c.lines);
    EXPECT_EQ(read.end, c.end);
  }
}

// A line arrives in two parts. The first read sees no line feed and leaves end at start, so
// reading again from there returns the line exactly once. A third read from the new end returns
// nothing.
TEST(GitReflog, ATornLineIsReadOnceWhenWhole) {
  HandRepo r(dir());
  const Repo repo = open_hand(r);
  const std::string line = reflog_line("checkout: moving from main to topic");
  r.append(reflog_line("commit: one"));
  // start is the size after one whole line, so the cursor sits on a line boundary.
  const std::uint64_t start = r.reflog_size();
  r.append(line.substr(0, line.size() - 4));  // "... to top"
  ReflogRead first = repo.reflog_since(start);
  EXPECT_TRUE(first.lines.empty());
  EXPECT_EQ(first.end, start);
  r.append(line.substr(line.size() - 4));
  ReflogRead second = repo.reflog_since(first.end);
  EXPECT_EQ(messages(second), std::vector<std::string>{"checkout: moving from main to topic"});
  EXPECT_EQ(second.end, r.reflog_size());
  EXPECT_TRUE(repo.reflog_since(second.end).lines.empty());
}

TEST(GitReflog, OnlyTheNewest64KiB) {
  // 100-byte lines "x<tab>commit: {i}....".
  auto numbered = [](int i) {
    std::string l = "x\tcommit: " + std::to_string(i) + ".";
    return l + std::string(99 - l.size(), '.') + "\n";
  };
  HandRepo r(dir());
  std::string all;
  for (int i = 0; i < 1000; ++i) all += numbered(i);
  // 1,000 lines of 100 bytes each.
  ASSERT_EQ(all.size(), 100'000u);
  r.append(all);
  // The window starts at 100,000 - 65,536 = 34,464, inside line 344, which is dropped.
  const ReflogRead from_start = open_hand(r).reflog_since(0);
  ASSERT_FALSE(from_start.lines.empty());
  EXPECT_EQ(from_start.lines.front().message.substr(0, 12), "commit: 345.");
  EXPECT_EQ(from_start.lines.size(), 655u);
  EXPECT_EQ(from_start.end, 100'000u);
  EXPECT_EQ(open_hand(r).reflog_since(90'000).lines.size(), 100u) << "a cursor inside the window";

  // A window that starts exactly where a line starts keeps that line: 700 lines and one of 36
  // bytes put the window's start at 70,036 - 65,536 = 4,500, the start of line 45.
  HandRepo exact(dir() / "exact");
  std::string lines;
  for (int i = 0; i < 700; ++i) lines += numbered(i);
  exact.append(lines + "x\t" + std::string(33, 'z') + "\n");
  const ReflogRead at_line = open_hand(exact).reflog_since(0);
  ASSERT_FALSE(at_line.lines.empty());
  EXPECT_EQ(at_line.lines.front().message.substr(0, 11), "commit: 45.");
  EXPECT_EQ(at_line.lines.size(), 656u);
  EXPECT_EQ(at_line.end, 70'036u);

  // A window with no line feed at all skips to the size rather than wait for a line longer
  // than itself; the next read starts after the line it skipped.
  HandRepo huge(dir() / "huge");
  huge.append(reflog_line("commit: a"));
  // 70,000 bytes with no line feed fill the whole 64 KiB window.
  huge.append(std::string(70'000, 'q'));
  const ReflogRead skipped = open_hand(huge).reflog_since(0);
  EXPECT_TRUE(skipped.lines.empty());
  // End is the file's size, past the partial line, so the rest of that long line is never
  // returned.
  EXPECT_EQ(skipped.end, huge.reflog_size());
  huge.append("\n" + reflog_line("commit: b"));
  // Reading from the skipped end starts at the line feed that closes the long line, so only the
  // line after it comes back.
  EXPECT_EQ(messages(open_hand(huge).reflog_since(skipped.end)), std::vector<std::string>{"commit: b"});
}

// came_from(branch) looks only at the newest checkout line. It returns the source when that
// checkout went to the asked branch, and later lines of other kinds do not hide it. A full
// 40-character id as the source gives nothing, but a short hex name such as abc123 is returned as
// written.
TEST(GitReflog, CameFrom) {
  const struct {
    const char* name;
    std::vector<std::string> messages;
    std::string branch;
    std::optional<std::string> from;
  } cases[] = {
      {"the newest checkout", {"checkout: moving from main to topic"}, "topic", "main"},
      {"another branch", {"checkout: moving from main to topic"}, "main", std::nullopt},
      {"only the newest checkout counts",
       {"checkout: moving from main to topic", "checkout: moving from topic to next"}, "topic",
       std::nullopt},
      {"later commits do not hide it",
       {"checkout: moving from main to topic", "commit: work", "merge x: Fast-forward"}, "topic", "main"},
      {"from a detached HEAD", {"checkout: moving from " + kId + " to topic"}, "topic", std::nullopt},
      {"from a short id", {"checkout: moving from abc123 to topic"}, "topic", "abc123"},
      {"no checkout", {"commit (initial): first"}, "main", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandRepo r(dir());
    for (const auto& m : c.messages) r.log(m);
    EXPECT_EQ(open_hand(r).came_from(c.branch), c.from);
  }
  // A checkout git is still writing names no branch yet: "to top" is not "to topic".
  HandRepo torn(dir() / "torn");
  const std::string line = reflog_line("checkout: moving from main to topic");
  torn.append(line.substr(0, line.size() - 4));
  // A line with no line feed yet is not read, so no checkout is seen at all.
  EXPECT_EQ(open_hand(torn).came_from("top"), std::nullopt);
}

// ---- branches ----

std::vector<std::string> names(const Branches& b) { return {b.names.begin(), b.names.end()}; }

// Loose refs and packed-refs merge into one sorted, deduplicated listing. .lock files, peeled ^
// lines, the header comment, refs outside refs/heads, an empty name and lines without a space are
// skipped, and blanks around a packed line are trimmed.
TEST(GitBranches, LooseAndPacked) {
  HandRepo r(dir());
  r.loose("main");
  r.loose("feature/login");
  r.loose("feature/login.lock");
  r.loose("b.lock");
  r.packed("# pack-refs with: peeled fully-peeled sorted \n" + kId + " refs/heads/main\n" + kId +
           " refs/heads/old\n^" + kId + "\n" + kId + " refs/tags/v1\n" + kId +
           " refs/remotes/origin/x\n" + kId + " refs/heads/\n\nnospace\n" + kId + "  refs/heads/spaced  ");
  const Branches b = open_hand(r).branches();
  EXPECT_EQ(names(b), (std::vector<std::string>{"feature/login", "main", "old", "spaced"}));
  EXPECT_TRUE(b.complete);
}

// The listing is capped at 1,000 names, and complete turns false once a further name is seen. It
// also turns false when a source cannot be read in full: refs/heads as a file or a looping link,
// packed-refs as a directory, a non-UTF-8 packed-refs (none of whose names count), a packed line
// over 64 KiB, or a ref below 65 nested directories. A name found both loose and packed counts
// once, and a missing refs/heads is fine.
TEST(GitBranches, Completeness) {
  auto many_loose = [](const HandRepo& r, int n) {
    for (int i = 0; i < n; ++i) r.loose("b" + std::to_string(10000 + i));
  };
  auto many_packed = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += kId + " refs/heads/p" + std::to_string(10000 + i) + "\n";
    return text;
  };
  const struct {
    const char* name;
    std::function<void(const HandRepo&)> make;
    std::size_t count;
    bool complete;
  } cases[] = {
      {"1,000 loose", [&](const HandRepo& r) { many_loose(r, 1000); }, 1000, true},
      {"1,001 loose", [&](const HandRepo& r) { many_loose(r, 1001); }, 1000, false},
      {"1,000 loose and .lock files after them",
       [&](const HandRepo& r) {
         many_loose(r, 1000);
         r.loose("z.lock");
       },
       1000, true},
      {"1,001 packed", [&](const HandRepo& r) { r.packed(many_packed(1001)); }, 1000, false},
      {"1,000 loose and the same packed",
       [&](const HandRepo& r) {
         many_loose(r, 1000);
         std::string text;
         // The same 1,000 names as the loose refs, so the union stays at the cap and complete
         // stays true.
         for (int i = 0; i < 1000; ++i) text += kId + " refs/heads/b" + std::to_string(10000 + i) + "\n";
         r.packed(text);
       },
       1000, true},
      {"no refs/heads, everything packed",
       [&](const HandRepo& r) {
         fs::remove_all(r.git_dir / "refs/heads");
         r.packed(many_packed(3));
       },
       3, true},
      {"refs/heads is a file",
       [&](const HandRepo& r) {
         fs::remove_all(r.git_dir / "refs/heads");
         spit(r.git_dir / "refs/heads", "");
         r.packed(many_packed(2));
       },
       2, false},
      {"refs/heads is a link to itself",
       [&](const HandRepo& r) {
         fs::remove_all(r.git_dir / "refs/heads");
         // The relative target heads resolves to refs/heads itself, so the link points at itself.
         fs::create_symlink("heads", r.git_dir / "refs/heads");
       },
       0, false},
      {"packed-refs is a directory",
       [&](const HandRepo& r) {
         r.loose("main");
         fs::create_directories(r.git_dir / "packed-refs");
       },
       1, false},
      {"packed-refs is not UTF-8: none of its names",
       [&](const HandRepo& r) {
         r.loose("main");
         r.packed(many_packed(2) + kId + " refs/heads/bad\xff\n");
       },
       1, false},
      {"a packed line past 64 KiB",
       [&](const HandRepo& r) { r.packed(many_packed(2) + kId + " refs/heads/" + std::string(70'000, 'x') + "\n"); },
       2, false},
      {"a dangling link is a branch",
       [&](const HandRepo& r) { fs::create_symlink("nowhere", r.git_dir / "refs/heads/dangling"); }, 1, true},
      {"65 levels deep",
       [&](const HandRepo& r) {
         // The ref x under 65 nested directories is left out and marks the listing incomplete;
         // only the loose ref a is counted. At 64 levels, x is listed.
         fs::path p = r.git_dir / "refs/heads";
         for (int i = 0; i < 65; ++i) p /= "d";
         fs::create_directories(p);
         spit(p / "x", "");
         r.loose("a");
       },
       1, false},
      {"64 levels deep",
       [&](const HandRepo& r) {
         fs::path p = r.git_dir / "refs/heads";
         for (int i = 0; i < 64; ++i) p /= "d";
         fs::create_directories(p);
         spit(p / "x", "");
       },
       1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandRepo r(dir());
    c.make(r);
    const Branches b = open_hand(r).branches();
    EXPECT_EQ(b.names.size(), c.count);
    EXPECT_EQ(b.complete, c.complete);
  }
}

// What the orphan check is given: the branches, and those the worktrees' HEADs name even
// before their first commit (no ref file yet).
TEST(GitBranches, LiveBranchesHoldWhatTheWorktreesHaveCheckedOut) {
  // A linked worktree below worktrees/ whose HEAD holds `head`.
  const auto linked = [](const HandRepo& r, const std::string& name, const std::string& head) {
    // Writes worktrees/<name>/HEAD under the git directory, where a linked worktree keeps its own
    // HEAD.
    fs::create_directories(r.git_dir / "worktrees" / name);
    spit(r.git_dir / "worktrees" / name / "HEAD", head);
  };
  const struct {
    const char* name;
    std::function<void(const HandRepo&)> make;
    std::vector<std::string> live;
    bool complete;
  } cases[] = {
      {"HEAD on a branch with no commit yet", [](const HandRepo& r) { r.on("main2"); }, {"main2"}, true},
      {"HEAD on a branch that has its ref", [](const HandRepo& r) { r.loose("main"); }, {"main"}, true},
      {"a detached HEAD adds nothing",
       [](const HandRepo& r) {
         r.loose("main");
         r.detach();
       },
       {"main"}, true},
      {"an unreadable HEAD adds nothing", [](const HandRepo& r) { fs::remove(r.git_dir / "HEAD"); }, {}, true},
      {"linked worktrees: an unborn branch, a born one, a detached one and one without HEAD",
       [&](const HandRepo& r) {
         r.loose("main");
         linked(r, "a", "ref: refs/heads/fresh\n");
         linked(r, "b", "ref: refs/heads/main\n");
         linked(r, "c", kId + "\n");
         fs::create_directories(r.git_dir / "worktrees/d");
       },
       {"fresh", "main"}, true},
      {"worktrees is a file: the listing may miss a branch",
       [](const HandRepo& r) {
         r.loose("main");
         spit(r.git_dir / "worktrees", "");
       },
       {"main"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandRepo r(dir());
    c.make(r);
    const Branches live = open_hand(r).live_branches();
    EXPECT_EQ(names(live), c.live);
    EXPECT_EQ(live.complete, c.complete);
  }
  // A full listing has no room for the unborn branch: it says it may miss one.
  HandRepo full(dir() / "full");
  // 1,000 loose refs fill the cap, so the unborn zz has no room left.
  for (int i = 0; i < 1000; ++i) full.loose("b" + std::to_string(10000 + i));
  full.on("zz");
  const Branches most = open_hand(full).live_branches();
  EXPECT_EQ(most.names.size(), kMaxBranches);
  EXPECT_FALSE(most.names.contains("zz"));
  EXPECT_FALSE(most.complete);
  // A linked worktree's own view reaches the main worktree's HEAD through the common directory.
  HandRepo main(dir() / "main");
  main.on("born-later");
  linked(main, "wt", "ref: refs/heads/wt-branch\n");
  // The linked tree sits beside the main root, and its .git file points at the admin directory by
  // an absolute path.
  const fs::path tree = main.root.parent_path() / "wt";
  fs::create_directories(tree);
  spit(tree / ".git", "gitdir: " + (main.git_dir / "worktrees/wt").string() + "\n");
  spit(main.git_dir / "worktrees/wt/commondir", "../..\n");
  auto wt = Repo::open(tree);
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->head(), Head::on("wt-branch"));
  // From the linked worktree, its own HEAD is read through its git directory. The main HEAD's
  // unborn branch is reached through commondir ../...
  EXPECT_EQ(names(wt->live_branches()), (std::vector<std::string>{"born-later", "wt-branch"}));
}

// ---- files that could stall or swamp the reader ----

// Runs `read` and says whether it returned within 100 ms.
bool quick(const std::function<void()>& read) {
  // A reader that blocked opening a FIFO with no writer, or read /dev/zero until it ended, would
  // not return within this bound.
  const auto start = Clock::now();
  read();
  return Clock::now() - start < 100ms;
}

// Each row puts a special file where the reader expects a regular one, and expects a quick, empty
// or partial answer: FIFOs give nullopt, an empty read, or a listing marked incomplete. Links that
// form a cycle, or lead to / or back up to refs, make the listing incomplete instead of being
// walked.
TEST(GitFiles, NothingBlocksOrBalloons) {
  const struct {
    const char* name;
    std::function<void(const HandRepo&)> make;
    std::function<void(const Repo&)> check;
  } cases[] = {
      {"a FIFO as HEAD", [](const HandRepo& r) {
         fs::remove(r.git_dir / "HEAD");
         ASSERT_EQ(::mkfifo((r.git_dir / "HEAD").c_str(), 0600), 0);
       },
       [](const Repo& repo) { EXPECT_EQ(repo.head(), std::nullopt); }},
      {"HEAD linked to an endless device", [](const HandRepo& r) {
         fs::remove(r.git_dir / "HEAD");
         // /dev/zero never reaches end of file, so only a size limit can end a read of it.
         fs::create_symlink("/dev/zero", r.git_dir / "HEAD");
       },
       [](const Repo& repo) { EXPECT_EQ(repo.head(), std::nullopt); }},
      {"a FIFO as logs/HEAD", [](const HandRepo& r) {
         ASSERT_EQ(::mkfifo((r.git_dir / "logs/HEAD").c_str(), 0600), 0);
       },
       [](const Repo& repo) {
         // The default ReflogRead: no lines, and an end of 0.
         EXPECT_EQ(repo.reflog_since(0), ReflogRead{});
         EXPECT_EQ(repo.came_from("main"), std::nullopt);
       }},
      {"a FIFO as packed-refs", [](const HandRepo& r) {
         r.loose("main");
         ASSERT_EQ(::mkfifo((r.git_dir / "packed-refs").c_str(), 0600), 0);
       },
       [](const Repo& repo) {
         const Branches b = repo.branches();
         EXPECT_EQ(names(b), std::vector<std::string>{"main"});
         EXPECT_FALSE(b.complete);
       }},
      {"a link cycle under refs/heads", [](const HandRepo& r) {
         r.loose("main");
         // zloop points at refs/heads itself, so following it would recurse forever; main must
         // still be listed.
         fs::create_directory_symlink(".", r.git_dir / "refs/heads/zloop");
       },
       [](const Repo& repo) {
         const Branches b = repo.branches();
         EXPECT_FALSE(b.complete);
         EXPECT_TRUE(b.names.contains("main"));
       }},
      {"a link to the file-system root under refs/heads", [](const HandRepo& r) {
         fs::create_directory_symlink("/", r.git_dir / "refs/heads/aaa");
         r.loose("zzz");
       },
       [](const Repo& repo) { EXPECT_FALSE(repo.branches().complete); }},
      {"a link to refs under refs/heads", [](const HandRepo& r) {
         fs::create_directory_symlink("..", r.git_dir / "refs/heads/up");
       },
       [](const Repo& repo) { EXPECT_FALSE(repo.branches().complete); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandRepo r(dir());
    c.make(r);
    auto repo = Repo::open(r.root);
    ASSERT_TRUE(repo);
    EXPECT_TRUE(quick([&] { c.check(*repo); }));
  }
}

TEST(GitFiles, AFifoAsDotGit) {
  const fs::path root = dir();
  // .git as a FIFO must make open fail without blocking on it.
  ASSERT_EQ(::mkfifo((root / ".git").c_str(), 0600), 0);
  EXPECT_TRUE(quick([&] { EXPECT_FALSE(Repo::open(root)); }));
}

// ---- keys ----

TEST(GitKeys, WorktreesShareTheRepositoryKey) {
  // key() is the canonical common directory, shared by both worktrees. worktree_key() is the
  // canonical git directory, which differs for the linked one.
  const fs::path base = dir();
  HandRepo main_tree(base / "main");
  const fs::path linked = base / "linked";
  fs::create_directories(main_tree.git_dir / "worktrees/linked");
  fs::create_directories(linked);
  spit(linked / ".git", "gitdir: ../main/.git/worktrees/linked\n");
  spit(main_tree.git_dir / "worktrees/linked/commondir", "../..\n");

  const Repo a = open_hand(main_tree);
  auto b = Repo::open(linked);
  ASSERT_TRUE(b);
  // canonical resolves any links in the test directory's own path, so the expected keys start from
  // the real base.
  const std::string real = fs::canonical(base).string();
  EXPECT_EQ(a.key(), real + "/main/.git");
  EXPECT_EQ(b->key(), a.key());
  EXPECT_EQ(a.worktree_key(), real + "/main/.git");
  EXPECT_EQ(b->worktree_key(), real + "/main/.git/worktrees/linked");
}

// back\slash is a single directory name on POSIX, reached here through a symlink.
TEST(GitKeys, RealPathsWithSlashesOnly) {
  const fs::path base = dir();
  HandRepo r(base / "back\\slash");
  fs::create_directory_symlink(base / "back\\slash", base / "link");
  auto repo = Repo::open(base / "link");
  ASSERT_TRUE(repo);
  // git_dir keeps the path as it was joined, through the link.
  EXPECT_EQ(repo->git_dir(), base / "link/.git") << "kept as joined";
  // The key resolves the link and turns the backslash in the real name into a slash.
  EXPECT_EQ(repo->key(), fs::canonical(base).string() + "/back/slash/.git");

  // A git directory that is gone keeps its path as stored.
  fs::remove_all(base / "back\\slash");
  // Once the path can no longer be canonicalised, key() falls back to the joined path unchanged.
  EXPECT_EQ(repo->key(), (base / "link/.git").string());
}

}  // namespace
}  // namespace lorimet::autopilot::git
