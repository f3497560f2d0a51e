/*
 * Implements the file helpers on POSIX calls, keeping errnos inside and turning them into
 * os_error_text strings at the string-returning edges. Changes go through the file_ops table:
 * write_new_file makes, fills and syncs a fresh file, replace renames it over the target and syncs
 * the directory, and write_atomic chains the two. Reads call the system directly, through
 * open_checked or openat2, into a RegularFile.
 */
#include "support/fs.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "support/file_ops.hpp"
#include "support/os_error.hpp"

namespace lorimet::support::fs {

namespace {

std::unexpected<std::string> os_fail(int err) { return std::unexpected(os_error_text(err)); }

// parent_path of a bare name such as "log" is empty, which open would not accept, so the current
// directory "." is used.
std::filesystem::path parent_dir(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

// Each pass writes the remaining tail: a write of 3 out of 10 bytes drops those 3 and tries the
// other 7. A return of 0 is reported as EIO instead of looping.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = file_ops::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// lstat takes a link at path as itself; any failed stat, such as a removed name, counts as a
// different file.
bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int fsync_dir(const std::filesystem::path& dir) {
  // Opened read-only with O_DIRECTORY, as a directory cannot be opened for writing; the OwnedFd
  // closes it on every return.
  const OwnedFd fd(file_ops::open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return file_ops::sync(fd.get());
}

int fsync_parent(const std::filesystem::path& path) { return fsync_dir(parent_dir(path)); }

int make_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> made;
  // Undoes this call's folders, deepest first: each is empty, as nothing was put in it yet.
  const auto fail = [&](int err) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return err;
  };
  std::filesystem::path built;
  // Iteration yields the root, if any, then each name; built grows a piece at a time, so "a/b/c"
  // checks "a", "a/b", then "a/b/c".
  for (const std::filesystem::path& part : dir) {
    built /= part;
    if (part.empty()) continue;
    struct stat st {};
    if (::stat(built.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      continue;
    }
    // Only a missing name is made; any other error, such as EACCES, stops the walk.
    if (errno != ENOENT) return fail(errno);
    if (file_ops::mkdir(built.c_str(), 0777) == 0) {
      made.push_back(built);
      // The new entry reaches the disk before anything is made inside it.
      if (const int err = fsync_parent(built)) return fail(err);
      continue;
    }
    const int err = errno;
    // Made meanwhile by someone else is as good.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A name taken by something other than a folder reads as ENOTDIR, as in the stat check above.
    return fail(err == EEXIST ? ENOTDIR : err);
  }
  return 0;
}

int write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // O_EXCL with O_NOFOLLOW means the call never writes into an existing file or through a link at
  // path: it only writes a file it has just created.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  OwnedFd fd(file_ops::open_retrying(path.c_str(), flags, mode));
  if (!fd && errno == EEXIST) {
    // Left over from an interrupted write: it was never renamed into place, so it holds
    // nothing anyone relies on (and what such a write cannot have made is kept aside).
    if (const int err = clear_leftover(AT_FDCWD, path.native())) return err;
    fd.reset(file_ops::open_retrying(path.c_str(), flags, mode));
  }
  if (!fd) return errno;
  int err = 0;
  // The umask must not narrow or widen the mode we were asked for.
  if (file_ops::fchmod(fd.get(), mode) != 0) err = errno;
  if (err == 0) err = write_all(fd.get(), bytes);
  if (err == 0) err = file_ops::sync(fd.get());
  // A close that fails can be the only report of a write the file system lost.
  if (const int closed = fd.close(); err == 0) err = closed;
  // The file was created by this call (O_EXCL), so removing it leaves no partial file under path.
  if (err != 0) ::unlink(path.c_str());
  return err;
}

int replace(const std::filesystem::path& from, const std::filesystem::path& to, bool& renamed) {
  renamed = false;
  if (file_ops::rename(from.c_str(), to.c_str()) != 0) return errno;
  renamed = true;
  // The directory sync makes the rename itself durable; its failure is returned with renamed
  // already true.
  return fsync_parent(to);
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode,
                                              std::string_view temp_suffix) {
  std::filesystem::path temp = path;
  // The suffix goes on the last name, "state.json" becoming "state.json.tmp" in the same
  // directory, so the rename never crosses directories.
  temp += std::string(temp_suffix);
  if (const int err = write_new_file(temp, bytes, mode)) return os_fail(err);
  bool renamed = false;
  if (const int err = replace(temp, path, renamed)) {
    // Once renamed the temp name no longer exists; only a temp still standing apart is removed,
    // never path.
    if (!renamed) ::unlink(temp.c_str());
    return os_fail(err);
  }
  return {};
}

std::expected<void, int> read_fd(int fd, std::string& out, std::size_t max_bytes) {
  char buf[65536];
  while (out.size() < max_bytes) {
    // Never asks for more than the room left below max_bytes, so out stops at max_bytes exactly.
    const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, int> read_file_errno(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno);
  const OwnedFd fd(raw);
  std::string out;
  struct stat st {};
  // The size only sizes the reserve; read_fd reads to end of file, so a file that grew is still
  // read whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  auto read = read_fd(fd.get(), out);
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<void, std::string> write_in_place(const std::filesystem::path& path,
                                                std::string_view bytes) {
  // No fchmod, unlike write_new_file: O_TRUNC keeps an existing file's mode and owner.
  OwnedFd fd(file_ops::open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return os_fail(errno);
  int err = write_all(fd.get(), bytes);
  // A close that fails can be the only report of a write the file system lost.
  if (const int closed = fd.close(); err == 0) err = closed;
  if (err != 0) return os_fail(err);
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_file_errno(path);
  if (!bytes) return os_fail(bytes.error());
  return std::move(*bytes);
}

std::vector<std::string_view> path_components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    i = 1;
  }
  bool first = out.empty();
  // Example: "/a//./b/" gives "/", "a", "b"; "./x" gives ".", "x", as first is true only for the
  // first piece of a relative path.
  while (i < s.size()) {
    const std::size_t slash = s.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? s.size() : slash;
    const std::string_view piece = s.substr(i, end - i);
    if (!piece.empty() && (piece != "." || first)) out.push_back(piece);
    first = false;
    i = end + 1;
  }
  return out;
}

std::expected<std::size_t, int> RegularFile::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> RegularFile::read_at(std::uint64_t offset, char* buf,
                                                    std::size_t n) {
  for (;;) {
    ssize_t got = ::pread(fd_.get(), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::string, std::string> RegularFile::read_all(std::uint64_t max_bytes) {
  std::string out;
  // The fstat size taken at adopt fails a file already over the limit before a byte is read.
  if (static_cast<std::uint64_t>(st_.st_size) > max_bytes) return os_fail(EFBIG);
  out.reserve(static_cast<std::size_t>(st_.st_size));
  char buf[65536];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return os_fail(n.error());
    if (*n == 0) return out;
    // The file may have grown since fstat.
    if (out.size() + *n > max_bytes) return os_fail(EFBIG);
    out.append(buf, *n);
  }
}

std::expected<RegularFile, std::string> RegularFile::adopt(int raw) {
  OwnedFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
    // A fifo, device or socket has no errno of its own here, so the shared text is used.
    return std::unexpected(std::string(kNotRegular));
  }
  return RegularFile(std::move(fd), st);
}

namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::unexpected<OpenFailure> open_failed(int err) {
  return std::unexpected(OpenFailure{err, os_error_text(err)});
}
std::unexpected<OpenFailure> not_regular() {
  return std::unexpected(OpenFailure{0, std::string(kNotRegular)});
}

// What open_file, open_file_at and open_regular do: the name looked at first (so a device is
// never opened at all: opening one can have effects), then opened without blocking, then the
// open file confirmed, since the name may have changed in between.
std::expected<OwnedFd, OpenFailure> open_checked(int dir, const char* name, int flags, mode_t mode,
                                                 bool follow_links) {
  const bool create = (flags & O_CREAT) != 0;
  struct stat st {};
  if (::fstatat(dir, name, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
    // With O_CREAT|O_EXCL a taken name can only fail, so it fails before the open.
    if (create && (flags & O_EXCL) != 0) return open_failed(EEXIST);
    if (S_ISDIR(st.st_mode)) return open_failed(EISDIR);
    if (!S_ISREG(st.st_mode)) return not_regular();
  } else if (errno != ENOENT || !create) {
    return open_failed(errno);
  }
  // O_NONBLOCK covers a fifo swapped in after the look; without follow_links, O_NOFOLLOW turns a
  // link there into ELOOP.
  const int all = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  // Write access, create or truncate each count as writing, so O_RDONLY|O_TRUNC still goes through
  // file_ops; plain reads call openat directly.
  const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
  int fd;
  do {
    if (!writes)
      fd = ::openat(dir, name, all, mode);
    else if (dir == AT_FDCWD)
      fd = file_ops::open(name, all, mode);
    else
      fd = file_ops::openat(dir, name, all, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Something else came under the name meanwhile: a link (not followed), or a fifo without a
    // reader, which refuses a writer that does not wait.
    if ((errno == ELOOP && !follow_links) || errno == ENXIO) return not_regular();
    return open_failed(errno);
  }
  OwnedFd owned(fd);
  if (::fstat(fd, &st) != 0) return open_failed(errno);
  if (S_ISDIR(st.st_mode)) return open_failed(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Best effort: if fcntl fails the descriptor stays non-blocking but is still returned.
  if (const int now = ::fcntl(fd, F_GETFL); now >= 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return owned;
}

}  // namespace

std::expected<OwnedFd, OpenFailure> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_checked(AT_FDCWD, path.c_str(), flags, mode, /*follow_links=*/false);
}

std::expected<OwnedFd, OpenFailure> open_file_at(int dir, const char* name, int flags, mode_t mode) {
  return open_checked(dir, name, flags, mode, /*follow_links=*/false);
}

std::expected<std::string, int> set_aside(int dir, const std::string& name) {
  // Only the directory's owner makes these names, so a name found free stays free until the
  // rename (which would replace a file, or an empty directory, found there).
  for (int i = 0; i < 1000; ++i) {
    std::string to = name + ".unreadable";
    if (i > 0) to += "." + std::to_string(i);
    struct stat st {};
    // Any entry, a link included since it is looked at and not followed, makes the name taken.
    if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return std::unexpected(errno);
    if (file_ops::renameat(dir, name.c_str(), dir, to.c_str()) != 0) return std::unexpected(errno);
    return to;
  }
  return std::unexpected(EEXIST);
}

int clear_leftover(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
    return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  auto aside = set_aside(dir, name);
  return aside ? 0 : aside.error();
}

std::expected<RegularFile, std::string> open_regular(const std::filesystem::path& path,
                                                     bool follow_links) {
  // O_RDONLY without create or truncate keeps the open off the file_ops table.
  auto fd = open_checked(AT_FDCWD, path.c_str(), O_RDONLY, 0, follow_links);
  if (!fd) return std::unexpected(std::move(fd.error().text));
  return RegularFile::adopt(fd->release());
}

std::expected<RegularFile, std::string> open_regular_beneath(const std::filesystem::path& root,
                                                             const std::filesystem::path& rel) {
  const OwnedFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_fail(errno);
  struct open_how how {};
  how.flags = kReadFlags;
  // RESOLVE_BENEATH makes the kernel refuse any step out of root with EXDEV; RESOLVE_NO_MAGICLINKS
  // also refuses /proc-style magic links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_fail(errno);
  // No look before the open here, unlike open_regular: adopt refuses anything not regular once it
  // is open.
  return RegularFile::adopt(static_cast<int>(fd));
}

std::expected<std::string, std::string> read_regular(const std::filesystem::path& path,
                                                     std::uint64_t max_bytes, bool follow_links) {
  auto file = open_regular(path, follow_links);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_all(max_bytes);
}

}  // namespace lorimet::support::fs
