// Opening a working tree, HEAD, the keys, and where the newest checkout came from.
#include "app/autopilot/git/repo.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace lorimet::autopilot::git {

namespace fs = std::filesystem;
namespace unicode = support::unicode;

namespace {

constexpr std::string_view kGitdir = "gitdir:";
constexpr std::string_view kRef = "ref:";
constexpr std::string_view kBranchRefs = "refs/heads/";

// A small text file of the repository: a regular file of at most 64 KiB holding valid UTF-8.
std::optional<std::string> small_text(const fs::path& path) {
  auto text = support::fs::read_regular(path, kSmallFileBytes);
  // Text that is not valid UTF-8 is treated like a file that cannot be read.
  if (!text || !unicode::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool directory_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An absolute path as written; anything else below `base`.
fs::path resolve_below(const fs::path& base, const std::string& written) {
  // Only a leading '/' counts as absolute; anything else is joined below `base` without
  // normalizing, so ".." parts stay in the path.
  if (!written.empty() && written.front() == '/') return fs::path(written);
  return base / written;
}

std::string key_of(const fs::path& path) {
  std::string text = path.string();
  // When canonicalizing fails, the path text is used as it stands, so a key exists even for a
  // directory that is gone.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) text = real.get();
  text = unicode::lossy_utf8(text);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_object_id(std::string_view text) {
  // There is no upper length: 40 digits and 64 digits both pass, as does any longer run of hex
  // digits.
  if (text.size() < 40) return false;
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

std::optional<std::string> gitdir_of(std::string_view text) {
  const std::string trimmed = unicode::trim_white_space(text);
  if (!std::string_view(trimmed).starts_with(kGitdir)) return std::nullopt;
  return unicode::trim_white_space(std::string_view(trimmed).substr(kGitdir.size()));
}

std::optional<std::string> branch_of_ref(std::string_view ref) {
  // The bare prefix "refs/heads/" names no branch.
  if (!ref.starts_with(kBranchRefs) || ref.size() == kBranchRefs.size()) return std::nullopt;
  return std::string(ref.substr(kBranchRefs.size()));
}

std::optional<Head> parse_head(std::string_view text) {
  const std::string trimmed = unicode::trim_white_space(text);
  const std::string_view head = trimmed;
  // Fewer than 4 characters can be neither a "ref:" line nor a 40-digit id.
  if (head.size() < 4) return std::nullopt;
  if (head.starts_with(kRef)) {
    // White space after "ref:" is trimmed, so "ref:refs/heads/main" and "ref: refs/heads/main"
    // both give main.
    auto branch = branch_of_ref(unicode::trim_white_space(head.substr(kRef.size())));
    if (!branch) return std::nullopt;
    return Head::on(std::move(*branch));
  }
  // A detached HEAD keeps no commit: two detached HEADs compare equal.
  if (is_object_id(head)) return Head::detached();
  return std::nullopt;
}

std::optional<Repo> Repo::open(const fs::path& root) {
  const fs::path dot_git = root / ".git";
  fs::path git_dir;
  // A `.git` directory is the git directory itself; a `.git` file must point with "gitdir:" at a
  // directory that exists.
  if (directory_at(dot_git)) {
    git_dir = dot_git;
  } else {
    auto text = small_text(dot_git);
    if (!text) return std::nullopt;
    auto written = gitdir_of(*text);
    if (!written) return std::nullopt;
    git_dir = resolve_below(root, *written);
    if (!directory_at(git_dir)) return std::nullopt;
  }
  fs::path common_dir = git_dir;
  // Without a readable `commondir`, the common directory is the git directory itself; its content
  // is trimmed of the trailing line feed.
  if (auto text = small_text(git_dir / "commondir"))
    common_dir = resolve_below(git_dir, unicode::trim_white_space(*text));
  return Repo(std::move(git_dir), std::move(common_dir));
}

std::optional<Head> Repo::head() const {
  auto text = small_text(git_dir_ / "HEAD");
  if (!text) return std::nullopt;
  return parse_head(*text);
}

// Two worktrees of one repository share `key` through their common directory but differ in
// `worktree_key`.
std::string Repo::worktree_key() const { return key_of(git_dir_); }
std::string Repo::key() const { return key_of(common_dir_); }

std::optional<std::string> Repo::came_from(std::string_view branch) const {
  // Cursor 0 reads the whole log, or its newest 64 KiB when it is larger.
  const ReflogRead read = reflog_since(0);
  for (auto it = read.lines.rbegin(); it != read.lines.rend(); ++it) {
    auto moved = it->checkout();
    if (!moved) continue;
    // Only the newest checkout counts: one arriving elsewhere, or leaving a detached HEAD, gives
    // no answer rather than a search further back; "moving from main to feature" gives main for
    // feature.
    if (moved->second != branch || is_object_id(moved->first)) return std::nullopt;
    return std::move(moved->first);
  }
  return std::nullopt;
}

}  // namespace lorimet::autopilot::git
