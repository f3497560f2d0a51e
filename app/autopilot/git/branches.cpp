// Listing the local branches: the loose ref files below refs/heads, then packed-refs; for the
// orphan check, the branches the worktrees' HEADs name as well.
//
// The walk follows links to directories, as git does, so a link below refs/heads could lead
// into a cycle or to the top of the file system. It keeps every directory it entered (device
// and inode) together with the directories above refs/heads, and stops at once at one it has
// seen; depth and the number of entries are bounded too. Any early stop, and any source that is
// there but cannot be read, leaves the listing marked incomplete rather than silently short.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>

#include "app/autopilot/git/repo.hpp"
#include "support/fs.hpp"
#include "support/owned_fd.hpp"
#include "support/unicode.hpp"

namespace lorimet::autopilot::git {

namespace fs = std::filesystem;
namespace unicode = support::unicode;

namespace {

constexpr std::string_view kLock = ".lock";
// A packed-refs line longer than this is no ref git wrote; it is skipped, not buffered.
constexpr std::size_t kMaxPackedLine = 64 * 1024;

using DirId = std::pair<dev_t, ino_t>;

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Walk {
  Branches& out;
  std::set<DirId> seen;
  std::size_t entries = 0;
  bool stopped = false;

  void stop() {
    out.complete = false;
    stopped = true;
  }
  bool full() const { return out.names.size() >= kMaxBranches; }

  // Lists `dir`, whose names below the root begin with `prefix` ("" or ending in "/").
  void enter(const fs::path& dir, std::size_t depth, const std::string& prefix) {
    if (depth > kMaxWalkDepth) return stop();
    support::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      // refs/heads itself may be missing (everything packed); anything else is unreadable.
      if (depth > 0 || errno != ENOENT) stop();
      return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return stop();
    if (!seen.insert(DirId{st.st_dev, st.st_ino}).second) return stop();
    std::unique_ptr<DIR, CloseDir> listing(::fdopendir(fd.get()));
    if (!listing) return stop();
    fd.release();  // the listing closes it
    // Names with their type where the listing gives one; links and unknown types are looked up.
    std::vector<std::pair<std::string, unsigned char>> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) stop();
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > kMaxWalkEntries) return stop();
      names.emplace_back(name, entry->d_type);
    }
    listing.reset();
    std::sort(names.begin(), names.end());

    for (const auto& [name, type] : names) {
      if (stopped) return;
      const fs::path path = dir / name;
      bool directory = type == DT_DIR;
      if (type != DT_DIR && type != DT_REG) {
        struct stat entry {};
        directory = ::stat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode);
      }
      if (directory) {
        if (full()) return stop();
        enter(path, depth + 1, prefix + unicode::lossy_utf8(name) + "/");
        continue;
      }
      std::string branch = prefix + unicode::lossy_utf8(name);
      if (branch.empty() || std::string_view(branch).ends_with(kLock)) continue;
      if (full()) return stop();
      out.names.insert(std::move(branch));
    }
  }
};

// The directories holding `dir`, up to the file-system root: a link back to one of them would
// lead into `dir` again.
std::set<DirId> above(const fs::path& dir) {
  std::set<DirId> ids;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return ids;
  fs::path at(real.get());
  for (;;) {
    at = at.parent_path();
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) ids.insert(DirId{st.st_dev, st.st_ino});
    if (at == at.root_path() || at.empty()) break;
  }
  return ids;
}

// Adds the branches of packed-refs to `out`, reading it in pieces and stopping once a new branch
// would not fit. Its names count only when the file reads as text (valid UTF-8, no line past
// 64 KiB); otherwise they are taken out again and the listing is incomplete.
void read_packed(const fs::path& path, Branches& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) out.complete = false;
    return;
  }
  auto file = support::fs::open_regular(path);
  if (!file) {
    out.complete = false;
    return;
  }
  std::vector<std::string> added;
  bool unreadable = false;
  bool full = false;
  // Takes one line; false once reading should stop.
  auto take = [&](std::string_view line) {
    if (!unicode::valid_utf8(line)) {
      unreadable = true;
      return false;
    }
    auto branch = packed_branch(line);
    if (!branch || out.names.contains(*branch)) return true;
    if (out.names.size() >= kMaxBranches) {
      full = true;
      return false;
    }
    added.push_back(*branch);
    out.names.insert(std::move(*branch));
    return true;
  };

  std::string carry;
  bool skipping = false;  // inside an overlong line, up to its line feed
  char buf[64 * 1024];
  for (bool going = true; going;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) {
      unreadable = true;
      break;
    }
    if (*n == 0) {
      if (!skipping && !carry.empty()) take(carry);
      break;
    }
    std::string_view chunk(buf, *n);
    while (going && !chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      if (!skipping) {
        if (carry.size() + piece.size() > kMaxPackedLine) {
          out.complete = false;
          skipping = true;
          carry.clear();
        } else {
          carry.append(piece);
        }
      }
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (!skipping) going = take(carry);
      skipping = false;
      carry.clear();
    }
  }
  if (full) out.complete = false;
  if (unreadable) {
    out.complete = false;
    for (const std::string& name : added) out.names.erase(name);
  }
}

}  // namespace

std::optional<std::string> packed_branch(std::string_view line) {
  if (line.empty() || line.front() == '#' || line.front() == '^') return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return branch_of_ref(unicode::trim_white_space(line.substr(space + 1)));
}

void walk(const fs::path& root, const fs::path& dir, Branches& out) {
  std::string prefix;
  for (const auto& part : dir.lexically_relative(root)) {
    if (part == ".") continue;
    prefix += unicode::lossy_utf8(part.string()) + "/";
  }
  Walk w{out, above(dir)};
  w.enter(dir, 0, prefix);
}

Branches Repo::branches() const {
  Branches out;
  const fs::path heads = common_dir_ / "refs" / "heads";
  walk(heads, heads, out);
  read_packed(common_dir_ / "packed-refs", out);
  return out;
}

Branches Repo::live_branches() const {
  Branches out = branches();
  const auto add = [&out](const std::optional<Head>& head) {
    if (!head || !head->branch || out.names.contains(*head->branch)) return;
    if (out.names.size() >= kMaxBranches) {
      out.complete = false;
      return;
    }
    out.names.insert(*head->branch);
  };
  add(head());
  // The main worktree's git directory is the common one; each linked worktree has its own
  // below worktrees/, and its HEAD is read there as its own Repo would read it.
  add(Repo(common_dir_, common_dir_).head());
  std::error_code error;
  fs::directory_iterator linked(common_dir_ / "worktrees", error);
  if (error) {
    if (error != std::errc::no_such_file_or_directory) out.complete = false;
    return out;
  }
  std::size_t entries = 0;
  for (const fs::directory_iterator end; linked != end; linked.increment(error)) {
    if (++entries > kMaxBranches) {
      out.complete = false;
      break;
    }
    add(Repo(linked->path(), common_dir_).head());
  }
  if (error) out.complete = false;
  return out;
}

}  // namespace lorimet::autopilot::git
