#pragma once
// Ownership of a data directory: an exclusive flock on `lorimet.lock` (which also names the
// holder's process id), and the owner's description in `lorimet.endpoint` (pid, start time,
// version, and once the daemon listens its port and tokens). Other processes read the endpoint
// to find the owner, and to say who holds a directory they cannot take. Layout:
// doc/formats.md#endpoint-file
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "support/fs.hpp"
#include "support/owned_fd.hpp"

namespace lorimet::persist::lock {

inline constexpr const char* kLockFile = "lorimet.lock";
inline constexpr const char* kEndpointFile = "lorimet.endpoint";
inline constexpr const char* kEndpointTemp = "lorimet.endpoint.tmp";
// More than any record takes: a larger file is no record.
inline constexpr std::uint64_t kEndpointMaxBytes = 64 * 1024;

// The owner's record; the field order is the key order in the file.
struct Endpoint {
  std::uint32_t version = 1;
  std::uint32_t pid = 0;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  std::optional<std::string> read_token;
  std::uint64_t started_unix = 0;
  std::optional<std::string> lorimet_version;
  std::optional<std::string> page_build;

  // Version 1, this process's id, the wall clock in whole seconds, the program version and
  // the Brain page's build id; no port and no tokens.
  static Endpoint for_this_process();

  // Pretty JSON, absent optional fields left out, one line feed at the end.
  std::string render() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

class [[nodiscard]] LockError {
 public:
  enum class Kind { Held, Io };

  // pid 0: the holder published no endpoint that could be read.
  static LockError held(std::uint32_t pid, std::optional<std::uint16_t> port);
  static LockError io(std::string context, int err);
  // An Io error for a file that could not be opened (support::fs::open_file): its text.
  static LockError opening(std::string context, const support::fs::OpenFailure& why);

  Kind kind() const { return kind_; }
  std::uint32_t pid() const { return pid_; }
  std::optional<std::uint16_t> port() const { return port_; }
  int os_errno() const { return errno_; }
  std::string message() const;

 private:
  Kind kind_ = Kind::Io;
  std::uint32_t pid_ = 0;
  std::optional<std::uint16_t> port_;
  std::string context_;
  int errno_ = 0;
  std::string text_;  // what failed, when it is no errno's text
};

// The exclusive lock on a data directory: a lock on `lorimet.lock` and one on the directory
// itself, so removing the lock file under a holder lets nobody else in. Dropping it removes
// the endpoint file, releases both locks and closes the lock file (which stays).
//
// The endpoint file is written and removed through the locked directory itself, not its path:
// once the directory was removed and made anew (`rm -rf` under a running daemon), the path names
// a directory another process may own, and nothing of it is touched.
class DirLock {
 public:
  // Creates the directory (mode 0700; missing parents as usual), opens the lock file (mode
  // 0600) and takes the lock, waiting up to about a second while another process holds it; it
  // gives up at once when a live process has published an endpoint. Removes a stale endpoint
  // and writes this process's id into the lock file.
  [[nodiscard]] static std::expected<DirLock, LockError> acquire(const std::filesystem::path& dir);

  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

  // Replaces `lorimet.endpoint` (mode 0600) by rename, then syncs the directory; readers see the
  // old record or the new one. When only that sync fails, the new record is in place.
  [[nodiscard]] std::expected<void, LockError> publish(const Endpoint& endpoint) const;

  // True while `lorimet.lock` in the directory is still the file this lock holds (same device
  // and inode): false once the file, or the directory with it, was removed or replaced.
  bool still_held() const;

  const std::filesystem::path& dir() const { return dir_; }
  // DirLock { dir: "...", file: File { fd: 3 } }
  std::string debug() const;

 private:
  DirLock(std::filesystem::path dir, support::OwnedFd fd, support::OwnedFd dir_fd)
      : dir_(std::move(dir)), fd_(std::move(fd)), dir_fd_(std::move(dir_fd)) {}
  void release() noexcept;

  std::filesystem::path dir_;
  support::OwnedFd fd_;      // the lock file, locked
  support::OwnedFd dir_fd_;  // the directory, locked too (see acquire)
};

// The endpoint in `dir`, or nothing when it is missing or cannot be read in full.
std::optional<Endpoint> read_endpoint(const std::filesystem::path& dir);

// Parses endpoint text (what read_endpoint does after reading the file).
std::optional<Endpoint> parse_endpoint(std::string_view text);

// Who holds a directory, as far as can be told: its endpoint record when one can be read, and
// the process id its lock file names (0 when it names none, as an older holder's does not).
struct Holder {
  std::optional<Endpoint> endpoint;
  std::uint32_t pid = 0;
};

// The holder of `dir`, or nothing when the directory is free (a stale endpoint is then
// removed) or does not exist. Nothing is created; a holder whose lock file was removed still
// holds the directory.
std::optional<Holder> holder(const std::filesystem::path& dir);

// The endpoint of the holder of `dir`: nothing when the directory is free, and nothing when its
// holder published no readable record (ask `holder` to tell the two apart).
std::optional<Endpoint> owner(const std::filesystem::path& dir);

// A data directory that other users may enter or list is made private (group and others lose
// every permission) when it holds nothing but Lorimet's own files (names starting "lorimet."
// or "lorimet-"); one holding anything else is left as it is. The notice to show says which,
// or nothing when the directory was private already.
std::optional<std::string> make_private(const std::filesystem::path& dir);

// 64 lower-case hexadecimal digits from 32 bytes of the system's entropy source.
[[nodiscard]] std::expected<std::string, LockError> new_token();

// Creates `dir` as the store has it, mode 0700 (missing parents with the usual mode), when it
// is not there, and forces each new entry to the disk: 0, or the errno of the failure (ENOTDIR
// when something else has the name). A new directory whose entry could not be synced is
// removed again.
[[nodiscard]] int create_dir(const std::filesystem::path& dir);

// True when a process with this id exists (pid 0 never does).
bool process_alive(std::uint32_t pid);

}  // namespace lorimet::persist::lock
