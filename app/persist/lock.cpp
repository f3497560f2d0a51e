#include "app/persist/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/brain_page/page.hpp"
#include "support/version.hpp"
#include "support/file_ops.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::persist::lock {

namespace jr = support::json_read;
namespace fs = std::filesystem;
namespace file_ops = support::file_ops;

inline const jr::Record<Endpoint>& json_record(std::type_identity<Endpoint>) {
  static const jr::Record<Endpoint> r{"Endpoint",
                                      {jr::required("version", &Endpoint::version),
                                       jr::required("pid", &Endpoint::pid),
                                       jr::optional("port", &Endpoint::port),
                                       jr::optional("token", &Endpoint::token),
                                       jr::optional("read_token", &Endpoint::read_token),
                                       jr::required("started_unix", &Endpoint::started_unix),
                                       jr::optional("lorimet_version", &Endpoint::lorimet_version),
                                       jr::optional("page_build", &Endpoint::page_build)}};
  return r;
}

namespace {

[[nodiscard]] int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

[[nodiscard]] int flock_retry(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r < 0 && errno == EINTR);
  return r;
}

void remove_endpoint(const fs::path& dir) { ::unlink((dir / kEndpointFile).c_str()); }

}  // namespace

int create_dir(const fs::path& given) {
  struct stat st {};
  if (::stat(given.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // "data/" names the directory "data": without this its parent would be "data" itself and
  // be created with the usual mode instead of 0700.
  fs::path dir = given;
  while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (const int err = support::fs::make_directories(parent)) return err;
  }
  if (file_ops::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return errno;
  } else if (const int err = support::fs::fsync_parent(dir)) {
    // The new directory's entry reaches the disk before anything is written inside it. One
    // whose entry may not is taken away again (it is empty yet), so that the next attempt
    // makes it, and syncs it, anew instead of finding it there.
    ::rmdir(dir.c_str());
    return err;
  }
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// ---------------------------------------------------------------------------------------
// Endpoint

Endpoint Endpoint::for_this_process() {
  Endpoint e;
  e.version = 1;
  e.pid = static_cast<std::uint32_t>(::getpid());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  e.started_unix = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  e.lorimet_version = std::string(lorimet::support::kVersion);
  e.page_build = brain_page::page_build();
  return e;
}

std::string Endpoint::render() const {
  support::json::Value v = support::json::Value::object();
  v["version"] = version;
  v["pid"] = pid;
  if (port) v["port"] = *port;
  if (token) v["token"] = *token;
  if (read_token) v["read_token"] = *read_token;
  v["started_unix"] = started_unix;
  if (lorimet_version) v["lorimet_version"] = *lorimet_version;
  if (page_build) v["page_build"] = *page_build;
  std::string out = support::json::pretty(v);
  out.push_back('\n');
  return out;
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  if (!support::unicode::valid_utf8(text)) return std::nullopt;
  auto e = jr::decode<Endpoint>(text);
  if (!e) return std::nullopt;
  return std::move(*e);
}

std::optional<Endpoint> read_endpoint(const fs::path& dir) {
  // A record is a few hundred bytes; whatever else is put there is not one.
  auto text = support::fs::read_regular(dir / kEndpointFile, kEndpointMaxBytes, /*follow_links=*/false);
  if (!text) return std::nullopt;
  return parse_endpoint(*text);
}

// ---------------------------------------------------------------------------------------
// LockError

LockError LockError::held(std::uint32_t pid, std::optional<std::uint16_t> port) {
  LockError e;
  e.kind_ = Kind::Held;
  e.pid_ = pid;
  e.port_ = port;
  return e;
}

LockError LockError::io(std::string context, int err) {
  LockError e;
  e.kind_ = Kind::Io;
  e.context_ = std::move(context);
  e.errno_ = err;
  return e;
}

LockError LockError::opening(std::string context, const support::fs::OpenFailure& why) {
  LockError e = io(std::move(context), why.err);
  e.text_ = why.text;
  return e;
}

std::string LockError::message() const {
  if (kind_ == Kind::Held && pid_ == 0)
    return "this data directory is held by a process that published no endpoint yet.\nOnly one "
           "process can write to a Lorimet data directory at a time.";
  if (kind_ == Kind::Held) {
    std::string serving = port_ ? fmt::format(", serving on 127.0.0.1:{}", *port_) : "";
    return fmt::format(
        "this data directory is in use by process {}{}.\nOnly one process can write to a "
        "Lorimet data directory at a time.",
        pid_, serving);
  }
  return fmt::format("{}: {}", context_, text_.empty() ? support::os_error_text(errno_) : text_);
}

// ---------------------------------------------------------------------------------------
// DirLock

namespace {

// The lock file names its holder: this process's id and a line feed, written once the lock is
// taken. A lock file an older version made (mode 0666 less the umask) is made private first.
void name_holder(int fd) {
  struct stat st {};
  // Best effort, as the whole record is: the file holds nothing but a process id.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    (void)file_ops::fchmod(fd, 0600);
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (file_ops::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] auto n = file_ops::pwrite(fd, pid.data(), pid.size(), 0);
}

// The process id a held lock file names, or 0.
std::uint32_t named_holder(int fd) {
  char buf[16] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 1 || buf[n - 1] != '\n') return 0;
  std::uint64_t pid = 0;
  for (ssize_t i = 0; i + 1 < n; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return 0;
    pid = pid * 10 + static_cast<std::uint64_t>(buf[i] - '0');
  }
  return pid <= UINT32_MAX ? static_cast<std::uint32_t>(pid) : 0;
}

}  // namespace

std::expected<DirLock, LockError> DirLock::acquire(const fs::path& dir) {
  if (int err = create_dir(dir)) return std::unexpected(LockError::io("cannot create " + dir.string(), err));
  const fs::path lock_path = dir / kLockFile;
  // The directory itself is locked too. Removing the lock file under an open store must not
  // let a second writer in through a new lock file: the directory cannot be replaced while
  // it holds the store's files, so its lock still stands.
  support::OwnedFd dir_fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(LockError::io("cannot open " + dir.string(), errno));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto opened = support::fs::open_file(lock_path, O_RDWR | O_CREAT, 0600);
    if (!opened) return std::unexpected(LockError::opening("cannot open " + lock_path.string(), opened.error()));
    support::OwnedFd fd = std::move(*opened);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // The file may have been removed, or removed and made anew, between the open and the lock.
      if (!support::fs::names_open_file(lock_path, fd.get())) {  // replaced meanwhile: start over
        fd.reset();
        if (std::chrono::steady_clock::now() >= deadline) break;
        continue;
      }
      if (::flock(dir_fd.get(), LOCK_EX | LOCK_NB) == 0) {
        remove_endpoint(dir);  // left by an owner that died
        name_holder(fd.get());
        return DirLock(dir, std::move(fd), std::move(dir_fd));
      }
      // Someone holds the directory although the lock file was free: its lock file was
      // removed under it. It is the owner. (Closing the file below lets go in any case.)
      (void)flock_retry(fd.get(), LOCK_UN);
    }
    fd.reset();
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Another process holds the lock. Give up at once only when a live process says it
    // is the owner; a stale record, or none yet (the owner is between taking the lock and
    // publishing, or an `owner` probe holds it for an instant), is waited out.
    if (auto e = read_endpoint(dir); e && process_alive(e->pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  dir_fd.reset();
  auto e = read_endpoint(dir);
  if (e && process_alive(e->pid)) return std::unexpected(LockError::held(e->pid, e->port));
  return std::unexpected(LockError::held(0, std::nullopt));
}

DirLock::DirLock(DirLock&& o) noexcept = default;

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    release();
    dir_ = std::move(o.dir_);
    fd_ = std::move(o.fd_);
    dir_fd_ = std::move(o.dir_fd_);
  }
  return *this;
}

DirLock::~DirLock() { release(); }

void DirLock::release() noexcept {
  if (!fd_) return;
  // The record in the locked directory, wherever its path leads now.
  if (dir_fd_) ::unlinkat(dir_fd_.get(), kEndpointFile, 0);
  // Best effort: closing each descriptor right after lets go of its lock anyway.
  (void)flock_retry(fd_.get(), LOCK_UN);
  fd_.reset();
  if (dir_fd_) {
    (void)flock_retry(dir_fd_.get(), LOCK_UN);
    dir_fd_.reset();
  }
}

std::expected<void, LockError> DirLock::publish(const Endpoint& endpoint) const {
  std::string text;
  try {
    text = endpoint.render();
  } catch (...) {
    return std::unexpected(LockError::io("cannot render the endpoint file", EINVAL));
  }
  const fs::path tmp = dir_ / kEndpointTemp;
  const fs::path target = dir_ / kEndpointFile;
  const int dir = dir_fd_.get();
  // Only the lock holder writes the temporary file, so one left behind is from a publish
  // that died half way (and anything else there is set aside).
  if (const int err = support::fs::clear_leftover(dir, kEndpointTemp))
    return std::unexpected(LockError::io("cannot create " + tmp.string(), err));
  auto opened = support::fs::open_file_at(dir, kEndpointTemp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return std::unexpected(LockError::opening("cannot create " + tmp.string(), opened.error()));
  support::OwnedFd fd = std::move(*opened);
  auto fail = [&](std::string context, int err) {
    fd.reset();
    ::unlinkat(dir, kEndpointTemp, 0);
    return std::unexpected(LockError::io(std::move(context), err));
  };
  if (file_ops::fchmod(fd.get(), 0600) != 0) return fail("cannot create " + tmp.string(), errno);
  if (int err = support::fs::write_all(fd.get(), text)) return fail("cannot write " + tmp.string(), err);
  if (int err = file_ops::sync(fd.get())) return fail("cannot flush " + tmp.string(), err);
  fd.reset();
  if (file_ops::renameat(dir, kEndpointTemp, dir, kEndpointFile) != 0) {
    int err = errno;
    ::unlinkat(dir, kEndpointTemp, 0);
    return std::unexpected(LockError::io("cannot install " + target.string(), err));
  }
  // The new record is in place, but its name may not survive a power cut.
  if (int err = file_ops::sync(dir))
    return std::unexpected(LockError::io("cannot flush the directory of " + target.string(), err));
  return {};
}

bool DirLock::still_held() const { return fd_ && support::fs::names_open_file(dir_ / kLockFile, fd_.get()); }

std::string DirLock::debug() const {
  return fmt::format("DirLock {{ dir: \"{}\", file: File {{ fd: {} }} }}", dir_.string(), fd_.get());
}

// ---------------------------------------------------------------------------------------

std::optional<Holder> holder(const fs::path& dir) {
  // The directory's own lock first: its holder owns the directory even when its lock file
  // has been removed.
  const support::OwnedFd dir_fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::nullopt;
  // Without a lock file that is a regular file there is nothing to look at but the directory.
  auto opened = support::fs::open_file(dir / kLockFile, O_RDWR);
  const support::OwnedFd fd = opened ? std::move(*opened) : support::OwnedFd();
  auto held = [&] { return Holder{read_endpoint(dir), fd ? named_holder(fd.get()) : 0}; };
  if (::flock(dir_fd.get(), LOCK_EX | LOCK_NB) != 0) return held();
  std::optional<Holder> out;
  if (fd) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      out = held();
    } else {
      remove_endpoint(dir);  // nobody owns the directory: the record is stale
      (void)flock_retry(fd.get(), LOCK_UN);  // the close on return lets go anyway
    }
  }
  (void)flock_retry(dir_fd.get(), LOCK_UN);  // the close on return lets go anyway
  return out;
}

std::optional<Endpoint> owner(const fs::path& dir) {
  auto h = holder(dir);
  if (!h) return std::nullopt;
  return std::move(h->endpoint);
}

std::optional<std::string> make_private(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  const std::string shown = support::unicode::lossy_utf8(dir.native());
  const unsigned mode = st.st_mode & 07777;
  std::error_code ec;
  bool only_ours = true;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    only_ours = only_ours && (name.starts_with("lorimet.") || name.starts_with("lorimet-"));
  }
  if (ec || !only_ours)
    return fmt::format(
        "{} can be opened by other users (mode {:04o}), and holds files that are not Lorimet's, "
        "so it was left as it is; make it private (chmod go-rwx) or keep the data elsewhere",
        shown, mode);
  if (::chmod(dir.c_str(), mode & 07700) != 0)
    return fmt::format("{} can be opened by other users (mode {:04o}) and could not be made private: {}",
                       shown, mode, support::os_error_text(errno));
  return fmt::format("{} could be opened by other users (mode {:04o}); it is now private (mode {:04o})",
                     shown, mode, mode & 07700);
}

std::expected<std::string, LockError> new_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LockError::io("cannot read random bytes for the daemon token", errno));
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace lorimet::persist::lock
