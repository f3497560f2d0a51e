#pragma once
// File helpers: atomic replace and whole-file read. Error values are os_error_text strings.
// Every call that changes a file goes through the file operations seam (support/file_ops.hpp).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/owned_fd.hpp"

namespace lorimet::support::fs {

// Writes all of `bytes` to the descriptor through the file operations seam
// (support/file_ops.hpp), retrying short writes and EINTR: 0, or the errno of the write that
// failed.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// Writes `bytes` into a new file at `path` (created with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC,
// then given exactly `mode` whatever the umask) and forces it to the disk. Whatever an earlier
// crash left at `path` is cleared once (clear_leftover) and the create retried. 0, or an errno:
// then no file this call made is left.
[[nodiscard]]
int write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// Renames `from` over `to`, then forces their directory to the disk. 0, or an errno; `renamed`
// tells whether the rename itself happened (after a failed directory sync a power cut may
// still undo it).
[[nodiscard]]
int replace(const std::filesystem::path& from, const std::filesystem::path& to, bool& renamed);

// Atomic replace: write_new_file into `path + temp_suffix`, then replace `path` with it. On
// failure the temp file is removed and `path` is left as it was (or, when only the directory
// sync failed, holds the new bytes).
[[nodiscard]]
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode = 0644,
                                              std::string_view temp_suffix = ".tmp");
// A plain write in place, for files a person edits: creates `path` (mode 0644 less the umask)
// or truncates it, then writes `bytes`. No temporary file and no sync, so a failure part way
// leaves what was written; a symbolic link is followed.
[[nodiscard]]
std::expected<void, std::string> write_in_place(const std::filesystem::path& path,
                                                std::string_view bytes);
// Reads `fd` to its end, or until `out` holds `max_bytes`, appending to `out` and retrying
// EINTR. A failed read gives its errno; what was read before it stays in `out`.
[[nodiscard]]
std::expected<void, int> read_fd(int fd, std::string& out,
                                 std::size_t max_bytes = static_cast<std::size_t>(-1));
// The whole file.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// The same, failing with the errno itself, for callers that tell errors apart (ENOENT).
[[nodiscard]] std::expected<std::string, int> read_file_errno(const std::filesystem::path& path);
// Makes the folder `dir` and every missing one above it (mode 0777 less the umask), as
// std::filesystem::create_directories does but through the file operations seam, and forces
// the entry of each folder it made to the disk: 0, or the errno (ENOTDIR when something that is
// not a folder is in the way). On failure the folders this call made are removed again, so that
// a later call makes them, and syncs them, anew.
[[nodiscard]] int make_directories(const std::filesystem::path& dir);
// fsync of a directory (after a create or rename inside it), retrying EINTR: 0, or the errno of
// the open or the sync.
[[nodiscard]] int fsync_dir(const std::filesystem::path& dir);
// fsync_dir of the directory that holds `path` ("." for a bare name).
[[nodiscard]] int fsync_parent(const std::filesystem::path& path);
// True when `path` (a symbolic link not followed) still names the file open as `fd`: the same
// device and inode. The file may have been removed, or removed and made anew, since it was opened.
bool names_open_file(const std::filesystem::path& path, int fd);

// A path's components, read as text the usual way: the root separator is one component, runs
// of separators are one, a trailing separator is ignored, and `.` is dropped except at the
// very start of a relative path. The views point into `path`.
std::vector<std::string_view> path_components(std::string_view path);

// A regular file opened for reading. Opened without blocking and without taking a controlling
// terminal, so a fifo or device put where a file was expected cannot stall the caller;
// anything that is not a regular file is refused before a byte is read.
class RegularFile {
 public:
  RegularFile(RegularFile&& other) noexcept = default;
  RegularFile& operator=(RegularFile&& other) noexcept = default;

  // What fstat said of the open file.
  const struct stat& status() const { return st_; }
  // Up to n bytes (0 at the end), retrying EINTR; an errno on failure.
  [[nodiscard]] std::expected<std::size_t, int> read(char* buf, std::size_t n);
  // Up to n bytes from byte `offset` (0 past the end), retrying EINTR; the file position is
  // left alone. An errno on failure.
  [[nodiscard]]
  std::expected<std::size_t, int> read_at(std::uint64_t offset, char* buf, std::size_t n);
  // The rest of the file, when it holds at most max_bytes; else "File too large (os error 27)".
  [[nodiscard]] std::expected<std::string, std::string> read_all(std::uint64_t max_bytes);

  // Takes an open descriptor; refuses (and closes) it unless it is a regular file.
  [[nodiscard]] static std::expected<RegularFile, std::string> adopt(int fd);

 private:
  RegularFile(OwnedFd fd, const struct stat& st) : fd_(std::move(fd)), st_(st) {}
  OwnedFd fd_;
  struct stat st_ {};
};

// The text for a fifo, device or socket where a file was expected.
inline constexpr std::string_view kNotRegular = "not a regular file";

// Opens `path` as a regular file (looked at before it is opened, confirmed after). Errors:
// os_error_text (a directory is "Is a directory (os error 21)"), or kNotRegular. With
// follow_links false a symbolic link in the last place is refused.
[[nodiscard]]
std::expected<RegularFile, std::string> open_regular(const std::filesystem::path& path,
                                                     bool follow_links = true);
// Opens the relative path `rel` below the directory `root` as a regular file, refusing any
// path that leads outside `root` on the way (`..`, an absolute symbolic link, a link that
// climbs out): those fail with "Invalid cross-device link (os error 18)".
[[nodiscard]]
std::expected<RegularFile, std::string> open_regular_beneath(const std::filesystem::path& root,
                                                             const std::filesystem::path& rel);
// open_regular, then read_all.
[[nodiscard]]
std::expected<std::string, std::string> read_regular(const std::filesystem::path& path,
                                                     std::uint64_t max_bytes,
                                                     bool follow_links = true);

// Why open_file could not open a file: the errno (ENOENT for a missing one) and its text, or,
// for a name that holds something other than a regular file or a directory, errno 0 and
// kNotRegular.
struct OpenFailure {
  int err = 0;
  std::string text;
};

// Opens a file of a data directory (every one of them is opened through here): `flags` give the
// access mode and any of O_CREAT, O_EXCL, O_TRUNC and O_APPEND, `mode` the mode of a file it
// makes. Whatever stands under the name, the call neither stalls nor follows it: a symbolic
// link in the last place is not followed, a fifo or device is opened without blocking and
// without taking a terminal (and a device not at all: the name is looked at first), and
// anything but a regular file is refused before a byte is read or written: a directory with
// EISDIR, anything else with kNotRegular. The descriptor is blocking again once it is known to
// be a regular file. Opens that may write or create go through the file operations seam.
[[nodiscard]] std::expected<OwnedFd, OpenFailure> open_file(const std::filesystem::path& path, int flags,
                                                            mode_t mode = 0);
// The same for `name` in the directory open as `dir` (AT_FDCWD: `name` is a path).
[[nodiscard]]
std::expected<OwnedFd, OpenFailure> open_file_at(int dir, const char* name, int flags, mode_t mode = 0);

// Moves what stands at `name` in the directory `dir` (AT_FDCWD: `name` is a path) out of the
// way, never over anything: to `{name}.unreadable`, or when that is taken `{name}.unreadable.1`,
// `.2` and on up to `.999`. The name it now has, or the errno (EEXIST when every name was taken).
[[nodiscard]] std::expected<std::string, int> set_aside(int dir, const std::string& name);
// Frees the name of a temporary file that a write which stopped half way may have left: a
// regular file (or a symbolic link, which is not followed) is removed, as such a write made
// it and nothing relies on it; anything else there (a directory, a fifo) was made by someone
// else and is set aside (set_aside), so nothing is lost. 0 (also when nothing was there), or
// the errno.
[[nodiscard]] int clear_leftover(int dir, const std::string& name);

}  // namespace lorimet::support::fs
