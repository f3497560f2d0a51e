#include "app/clients/writer/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "support/file_ops.hpp"
#include "support/fs.hpp"
#include "support/owned_fd.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::clients::writer {

namespace {

namespace fs = std::filesystem;
namespace file_ops = support::file_ops;
using support::OwnedFd;

std::string shown(const fs::path& p) { return support::unicode::lossy_utf8(p.native()); }

// Writes, then syncs: 0 or the errno of what failed.
[[nodiscard]] int fill(int fd, std::string_view bytes) {
  if (int err = support::fs::write_all(fd, bytes); err != 0) return err;
  return file_ops::sync(fd);
}

// "{path}.lorimet-backup-{seconds}", then with "-2", "-3", ... until a name is free.
[[nodiscard]]
std::expected<fs::path, std::string> save_backup(const fs::path& path, std::string_view old,
                                                 mode_t mode) {
  const std::time_t now = std::time(nullptr);
  const std::string base = fmt::format("{}.lorimet-backup-{}", path.native(), now < 0 ? 0 : now);
  for (int n = 1;; ++n) {
    const fs::path name = n == 1 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    OwnedFd fd(file_ops::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      const int err = errno;
      if (err == EEXIST && n < 1000) continue;
      return std::unexpected(fmt::format("cannot write the backup {}: {}", shown(name),
                                         support::os_error_text(err)));
    }
    int err = file_ops::fchmod(fd.get(), mode) == 0 ? 0 : errno;
    if (err == 0) err = fill(fd.get(), old);
    if (err == 0) err = fd.close();
    // The backup's name too, before a write in place may cut the file it keeps.
    if (err == 0) err = support::fs::fsync_parent(name);
    if (err != 0) {
      ::unlink(name.c_str());
      return std::unexpected(fmt::format("cannot write the backup {}: {}", shown(name),
                                         support::os_error_text(err)));
    }
    return name;
  }
}

// What the helpers below return, besides 0 and an errno, when the file no longer holds what
// the change was planned from.
constexpr int kChanged = -1;

std::string changed_message(const fs::path& path) {
  return fmt::format("{} changed since Lorimet read it; run this again", shown(path));
}

// Whether the file still holds the bytes the change was planned from; one that cannot be read
// any more does not.
bool as_planned(const Change& change) {
  auto now = read(change.path);
  return now && *now == change.expected;
}

// A temporary file beside `target`, filled and synced, then renamed over it once the file is
// seen to be as planned: 0, kChanged or an errno.
[[nodiscard]]
int replace_through_temporary(const Change& change, const fs::path& target,
                              const struct stat* old) {
  static std::atomic<unsigned> counter{0};
  fs::path temp;
  OwnedFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temp = target;
    temp += fmt::format(".lorimet-tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    fd.reset(file_ops::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && (errno != EEXIST || attempt > 100)) return errno;
  }
  int err = 0;
  if (old != nullptr) {
    // Keep what the old file had: its permission bits (the umask must not widen or narrow
    // them) and, where this process may give it, its owner.
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
      (void)::fchown(fd.get(), old->st_uid, old->st_gid);
    }
    if (file_ops::fchmod(fd.get(), old->st_mode & 07777) != 0) err = errno;
  }
  if (err == 0) err = fill(fd.get(), change.text);
  if (err == 0) err = fd.close();
  // The last look before the rename: writing the backup and the temporary file took time in
  // which another program may have saved the file, and the rename would drop its edit.
  if (err == 0 && !as_planned(change)) err = kChanged;
  if (err == 0 && file_ops::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  return 0;
}

[[nodiscard]] int write_in_place(const Change& change, const fs::path& target) {
  if (!as_planned(change)) return kChanged;
  OwnedFd fd(file_ops::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno;
  if (int err = fill(fd.get(), change.text); err != 0) return err;
  return fd.close();
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read(const fs::path& path) {
  auto file = support::fs::open_regular(path);
  if (!file) {
    if (file.error() == support::os_error_text(ENOENT)) return std::nullopt;
    return std::unexpected(std::move(file.error()));
  }
  auto bytes = file->read_all(kMaxBytes);
  if (!bytes) {
    if (bytes.error() == support::os_error_text(EFBIG)) return std::unexpected(std::string(kTooLarge));
    return std::unexpected(std::move(bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<Written, std::string> write_telling_unsynced(const Change& change) {
  const fs::path& path = change.path;
  const auto cannot_write = [&](const std::string& why) {
    return std::unexpected(fmt::format("cannot write {}: {}", shown(path), why));
  };

  auto now = read(path);
  if (!now) return std::unexpected(fmt::format("cannot read {}: {}", shown(path), now.error()));
  if (*now != change.expected) return std::unexpected(changed_message(path));

  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (const int err = support::fs::make_directories(parent)) {
      return std::unexpected(
          fmt::format("cannot create {}: {}", shown(parent), support::os_error_text(err)));
    }
  }

  // The file itself, when `path` is a symbolic link.
  fs::path target = path;
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    target = fs::canonical(path, ec);
    if (ec) {
      if (ec.value() == ENOENT) return cannot_write("it is a link to a missing file");
      return cannot_write(support::os_error_text(ec.value()));
    }
  }

  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && ::access(target.c_str(), W_OK) != 0) {
    return cannot_write(support::os_error_text(errno));
  }

  std::optional<fs::path> backup;
  if (change.backup && existed) {
    auto saved = save_backup(path, *now ? **now : std::string_view{}, old.st_mode & 07777);
    if (!saved) return std::unexpected(std::move(saved.error()));
    backup = std::move(*saved);
  }

  const int err = existed && old.st_nlink > 1
                      ? write_in_place(change, target)
                      : replace_through_temporary(change, target, existed ? &old : nullptr);
  if (err == kChanged) {
    // Nothing was changed, so the copy of the older text is not needed.
    if (backup) ::unlink(backup->c_str());
    return std::unexpected(changed_message(path));
  }
  if (err != 0) return cannot_write(support::os_error_text(err));
  Written written{std::move(backup), std::nullopt};
  if (const int synced = support::fs::fsync_parent(target); synced != 0)
    written.unsynced = support::os_error_text(synced);
  return written;
}

std::expected<std::optional<fs::path>, std::string> write(const Change& change) {
  auto written = write_telling_unsynced(change);
  if (!written) return std::unexpected(std::move(written.error()));
  if (written->unsynced) {
    return std::unexpected(fmt::format("cannot write {}: {}{}", shown(change.path), kUnsynced,
                                       *written->unsynced));
  }
  return std::move(written->backup);
}

}  // namespace lorimet::clients::writer
