#pragma once
// A git working tree read straight from the repository's own files: which git directory belongs
// to a working tree, what HEAD points at, which local branches exist, and the lines git appended
// to the worktree's HEAD reflog. No git program runs and nothing under the git directory is
// written. The stdio proxy's git follower reads all of it on every tool call; the autopilot
// status report reads `Repo::open`, `Repo::key` and `Repo::live_branches`.
//
// Nothing here fails or prints: a file that is missing, unreadable or not in the expected form
// gives an absent value, no lines or no names.
//
// Git's files are read without ever blocking or growing without bound, since they are read on
// every tool call and may be anything: each is opened without blocking and only when it is a
// regular file (a fifo, a device or a socket reads as unreadable); `.git`, `commondir` and
// `HEAD` are read only up to 64 KiB, the reflog only in its newest 64 KiB, `packed-refs` as a
// stream that stops once the listing is full, and the walk below `refs/heads` is bounded.
//
//   file          read from     form accepted
//   .git          the root      a directory (the git directory), or a file holding "gitdir:"
//                               and a path (absolute, or relative to the root)
//   commondir     git_dir       one path (absolute, or relative to git_dir); absent: git_dir
//   HEAD          git_dir       "ref: refs/heads/<name>", or an object id of 40+ hex digits
//   logs/HEAD     git_dir       one line per movement of HEAD: fields, a tab, the message
//   refs/heads/*  common_dir    one branch per file, named by its path below refs/heads
//   packed-refs   common_dir    "<id> <ref>" lines; "#" comments and "^" peeled lines skipped
//   HEAD          common_dir,   the HEADs of the main worktree and of each linked one, for the
//                 worktrees/*   branches checked out there
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorimet::autopilot::git {

// The most `.git`, `commondir` and `HEAD` may hold; the newest part of the reflog read at once.
inline constexpr std::uint64_t kSmallFileBytes = 64 * 1024;
inline constexpr std::uint64_t kReflogWindow = 65'536;
// The most branch names a listing holds.
inline constexpr std::size_t kMaxBranches = 1000;
// Bounds of the walk below refs/heads: directory depth and directory entries looked at.
inline constexpr std::size_t kMaxWalkDepth = 64;
inline constexpr std::size_t kMaxWalkEntries = 100'000;

// What HEAD points at: a local branch (its short name, the text after "refs/heads/", which may
// hold "/"), or no branch (detached: HEAD holds an object id).
struct Head {
  std::optional<std::string> branch;  // none: detached

  static Head on(std::string name) { return Head{std::move(name)}; }
  static Head detached() { return Head{}; }
  bool is_detached() const { return !branch.has_value(); }
  bool operator==(const Head&) const = default;
};

// One usable reflog line: its message (the text after the first tab, trailing white space
// removed); the ids, identity and time in front of the tab are dropped.
struct ReflogLine {
  std::string message;

  // "checkout: moving from {from} to {to}", split at the last " to ": (from, to).
  std::optional<std::pair<std::string, std::string>> checkout() const;
  // "merge {name}: Fast-forward" or "merge {name}: Merge made by …" (split at the last ": "):
  // the merged branch's name, untrimmed. Any other message (a pull, a rebase, a merge that
  // found nothing to do or stopped on conflicts) is no merge.
  std::optional<std::string> merged_branch() const;

  bool operator==(const ReflogLine&) const = default;
};

// The lines read from a reflog cursor, oldest first, and the caller's next cursor.
struct ReflogRead {
  std::vector<ReflogLine> lines;
  std::uint64_t end = 0;

  bool operator==(const ReflogRead&) const = default;
};

// Local branch names in byte order, at most 1000, and whether that is all of them. A listing is
// incomplete when names may be missing: past 1000 names, with `refs/heads` or `packed-refs`
// present but unreadable, or with the walk stopped by its bounds (a link cycle, a link to an
// ancestor such as the file-system root, too deep, too many entries). A caller must never take
// a name's absence from an incomplete listing as the branch being gone.
struct Branches {
  std::set<std::string> names;
  bool complete = true;

  bool operator==(const Branches&) const = default;
};

// One opened working tree. Both paths are kept as found or joined, never made canonical.
class Repo {
 public:
  // The repository whose working tree is exactly `root` (nothing above it is looked at), or
  // none when `root` holds no usable `.git`.
  static std::optional<Repo> open(const std::filesystem::path& root);

  // The worktree's own git directory: HEAD and the HEAD reflog are read here.
  const std::filesystem::path& git_dir() const { return git_dir_; }
  // The directory all worktrees share: branch refs and packed refs are read here.
  const std::filesystem::path& common_dir() const { return common_dir_; }

  std::optional<Head> head() const;
  Branches branches() const;
  // What the orphan check compares memory's followed branches with: `branches` and the branch
  // that the HEAD of each worktree of the repository names, born or not. A branch checked out
  // before its first commit has no ref yet, yet git is on it: it is not gone. A worktree whose
  // HEAD cannot be read adds nothing; a list of worktrees that cannot be read, or one past 1000
  // entries, makes the listing incomplete.
  Branches live_branches() const;
  // The branch that the newest checkout in the reflog's newest 64 KiB left to arrive at
  // `branch`; none when that checkout arrived elsewhere or came from a detached HEAD.
  std::optional<std::string> came_from(std::string_view branch) const;
  // The complete lines git appended since `cursor` (a byte offset into logs/HEAD):
  //   no cursor, a cursor at or past the end   no lines, `end` the file's size (0 when the file
  //                                            cannot be opened)
  //   otherwise                                the lines from the cursor, or from the newest
  //                                            64 KiB when the cursor is further behind
  // Only lines ending in a line feed are taken: `end` stops after the last line feed read, so a
  // line git is still writing is read once it is whole. A read that starts inside a line (a
  // cursor into a rewritten file, a window that cuts a line) drops the part up to the first
  // line feed. When nothing up to the end holds a line feed, `end` stays at the cursor while
  // reading from it, and moves to the size when the window skipped ahead.
  ReflogRead reflog_since(std::optional<std::uint64_t> cursor) const;

  // The names the daemon files this worktree and this repository under: the git directory and
  // the common directory made canonical (as they are when that fails), invalid UTF-8 replaced
  // and backslashes made slashes. Worktrees of one repository share the key.
  std::string worktree_key() const;
  std::string key() const;

  bool operator==(const Repo&) const = default;

 private:
  Repo(std::filesystem::path git_dir, std::filesystem::path common_dir)
      : git_dir_(std::move(git_dir)), common_dir_(std::move(common_dir)) {}

  std::filesystem::path git_dir_;
  std::filesystem::path common_dir_;
};

// The walk behind Repo::branches: adds the name of every file below `dir` (relative to `root`,
// components joined by "/"; git's ".lock" files left out) to `out`, in path order, following
// links to directories. It never enters a directory twice nor one that holds `dir` itself, goes
// at most 64 levels deep and looks at most at 100,000 entries; stopping for any of these, or at
// a full listing with something left, or at a directory it cannot list, makes `out` incomplete.
void walk(const std::filesystem::path& root, const std::filesystem::path& dir, Branches& out);

// --- the texts of the files, for the reader above and for tests ---

// A `.git` file's content: the path after "gitdir:", trimmed, when the trimmed content begins
// with it; else none.
std::optional<std::string> gitdir_of(std::string_view text);
// HEAD's content: a branch, detached, or none for anything else.
std::optional<Head> parse_head(std::string_view text);
// One reflog line (without its line feed): usable when it holds a tab.
std::optional<ReflogLine> parse_reflog_line(std::string_view line);
// One packed-refs line: the branch it names below "refs/heads/", or none (comments, peeled
// lines, other refs, malformed lines).
std::optional<std::string> packed_branch(std::string_view line);
// The local branch a ref names: the text after "refs/heads/", or none for any other ref and for
// "refs/heads/" itself.
std::optional<std::string> branch_of_ref(std::string_view ref);
// Whether `text` is an object id: at least 40 ASCII hex digits and nothing else.
bool is_object_id(std::string_view text);

// The complete lines of a reflog window: `bytes` read from the file at byte `offset`;
// `line_start` says whether that offset begins a line (else everything up to the first line feed
// is dropped); `end_without_line` is the cursor to give when the window holds no line feed.
ReflogRead take_lines(std::string_view bytes, std::uint64_t offset, bool line_start,
                      std::uint64_t end_without_line);

}  // namespace lorimet::autopilot::git
