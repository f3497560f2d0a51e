#include "app/persist/wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "support/blake3.hpp"
#include "support/file_ops.hpp"
#include "support/fs.hpp"
#include "support/os_error.hpp"
#include "support/owned_fd.hpp"
#include "support/unicode.hpp"

namespace lorimet::persist::wal {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxWrite = 2147483647;

std::string header_bytes(std::uint32_t generation) {
  std::string h(kMagic);
  h.append("\x01\x00\x00\x00", 4);
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((generation >> (8 * i)) & 0xff));
  return h;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint32_t get_u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint64_t get_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads until `n` bytes arrived or the file ended, from where the file stands or from `at`;
// retries interrupted reads. Returns the count read, or -errno.
[[nodiscard]] long long read_full(int fd, void* buf, std::size_t n,
                                  std::optional<std::uint64_t> at = std::nullopt) {
  std::size_t got = 0;
  while (got < n) {
    char* into = static_cast<char*>(buf) + got;
    const ssize_t r = at ? ::pread(fd, into, n - got, static_cast<off_t>(*at + got)) : ::read(fd, into, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -static_cast<long long>(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long long>(got);
}

// A read-only buffered reader over a file descriptor.
class Buffered {
 public:
  explicit Buffered(int fd) : fd_(fd), buf_(kReadBuffer) {}
  // Like read_full, through the buffer.
  long long read(void* out, std::size_t n) {
    std::size_t got = 0;
    auto* dst = static_cast<char*>(out);
    while (got < n) {
      if (pos_ == len_) {
        if (n - got >= buf_.size()) {  // large reads bypass the buffer
          long long r = read_full(fd_, dst + got, n - got);
          if (r < 0) return r;
          got += static_cast<std::size_t>(r);
          break;
        }
        long long r = read_some();
        if (r < 0) return r;
        if (r == 0) break;
      }
      std::size_t take = std::min(n - got, len_ - pos_);
      std::memcpy(dst + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return static_cast<long long>(got);
  }
  // Goes on reading at `offset`. 0 or an errno.
  int seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
    pos_ = len_ = 0;
    return 0;
  }

 private:
  long long read_some() {
    for (;;) {
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return -static_cast<long long>(errno);
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
      return r;
    }
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

using support::OwnedFd;
namespace file_ops = support::file_ops;

std::string shown(const fs::path& p) { return p.string(); }

WalError opened_failure(std::string context, const support::fs::OpenFailure& why) {
  return WalError::io_text(std::move(context), why.text, why.err);
}

// Cuts `fd` to `length`. 0 or an errno.
[[nodiscard]] int cut(int fd, std::uint64_t length) {
  for (;;) {
    if (file_ops::ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Cuts `fd` to `length` and forces the cut to the disk. 0 or an errno.
[[nodiscard]] int cut_and_sync(int fd, std::uint64_t length) {
  if (int err = cut(fd, length)) return err;
  return file_ops::sync(fd);
}

// True when the first `n` bytes of the file are a prefix of a header this writer puts into a
// new log (what a crash while creating the log can leave behind).
bool is_header_prefix(int fd, std::size_t n) {
  if (n >= kHeaderLen) return false;
  if (n == 0) return true;
  char buf[kHeaderLen];
  long long r;
  do {
    r = ::pread(fd, buf, n, 0);
  } while (r < 0 && errno == EINTR);
  if (r != static_cast<long long>(n)) return false;
  const std::size_t fixed = std::min<std::size_t>(n, 12);  // magic and version; then the generation
  return std::string_view(buf, fixed) == std::string_view(header_bytes(0)).substr(0, fixed);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// FsyncPolicy

std::optional<FsyncPolicy> FsyncPolicy::parse(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "always") return FsyncPolicy(Always);
  if (lowered == "interval") return FsyncPolicy(Interval);
  if (lowered == "never") return FsyncPolicy(Never);
  return std::nullopt;
}

std::string_view FsyncPolicy::text() const {
  switch (kind) {
    case Always: return "always";
    case Interval: return "interval";
    case Never: return "never";
  }
  return "always";
}

std::string_view FsyncPolicy::debug_name() const {
  switch (kind) {
    case Always: return "Always";
    case Interval: return "Interval";
    case Never: return "Never";
  }
  return "Always";
}

// ---------------------------------------------------------------------------------------
// WalError

std::string WalError::versions_read() { return fmt::format("version {}", kVersion); }

std::string WalError::damage(const Fields& f) {
  return fmt::format("the record at offset {} is not a valid change: {}", f.number, f.detail);
}

// ---------------------------------------------------------------------------------------
// Frames

std::uint64_t checksum(std::uint32_t length, std::string_view payload) {
  std::string len;
  put_u32(len, length);
  auto d = support::Blake3().update(len).update(payload).finish();
  return get_u64(d.data());
}

std::expected<std::uint32_t, WalError> read_header(int fd, const fs::path& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(WalError::io("cannot seek in " + shown(path), errno));
  unsigned char h[kHeaderLen];
  long long r = read_full(fd, h, kHeaderLen);
  if (r < 0)
    return std::unexpected(
        WalError::io("cannot read the header of " + shown(path), static_cast<int>(-r)));
  if (r < static_cast<long long>(kHeaderLen)) return std::unexpected(WalError::bad_magic(shown(path)));
  if (std::memcmp(h, kMagic.data(), kMagic.size()) != 0)
    return std::unexpected(WalError::bad_magic(shown(path)));
  std::uint32_t v = get_u32(h + 8);
  if (v != kVersion) return std::unexpected(WalError::version(shown(path), v));
  return get_u32(h + 12);
}

namespace {
std::expected<Tail, WalError> read_frames_or_throw(const fs::path& path, const FrameFn& on_frame,
                                                   const HeaderFn& on_header);
}  // namespace

std::expected<Tail, WalError> read_frames(const fs::path& path, const FrameFn& on_frame,
                                          const HeaderFn& on_header) {
  try {
    return read_frames_or_throw(path, on_frame, on_header);
  } catch (const std::bad_alloc&) {
    return std::unexpected(WalError::io("cannot read " + shown(path), ENOMEM));
  }
}

namespace {
std::expected<Tail, WalError> read_frames_or_throw(const fs::path& path, const FrameFn& on_frame,
                                                   const HeaderFn& on_header) {
  auto opened = support::fs::open_file(path, O_RDONLY);
  if (!opened) {
    if (opened.error().err == ENOENT) return Tail{};
    return std::unexpected(opened_failure("cannot open " + shown(path), opened.error()));
  }
  OwnedFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(WalError::io("cannot inspect " + shown(path), errno));
  Tail tail;
  tail.file_len = static_cast<std::uint64_t>(st.st_size);
  // A log that was being created when the process died: no frames yet.
  if (tail.file_len < kHeaderLen && is_header_prefix(fd.get(), tail.file_len)) return tail;

  auto generation = read_header(fd.get(), path);
  if (!generation) return std::unexpected(generation.error());
  tail.generation = *generation;
  tail.header = true;
  std::uint64_t held = 0;  // the frames before this offset are held elsewhere
  if (on_header) {
    auto h = on_header(*generation);
    if (!h) return std::unexpected(h.error());
    held = *h;
  }

  Buffered in(fd.get());
  std::uint64_t offset = kHeaderLen;
  std::string payload;
  for (;;) {
    std::optional<std::string> failed;  // why the frame at `offset` is not accepted
    unsigned char fh[kFrameHeaderLen];
    long long n = in.read(fh, kFrameHeaderLen);
    if (n < 0) return std::unexpected(WalError::io("cannot read " + shown(path), static_cast<int>(-n)));
    if (n == 0) {
      tail.valid_len = offset;
      tail.file_len = std::max(tail.file_len, offset);
      return tail;
    }
    tail.valid_len = offset;
    std::uint32_t length = 0;
    if (n < static_cast<long long>(kFrameHeaderLen)) {
      failed = fmt::format("the file ends {} byte(s) into a record header at offset {}", n, offset);
    } else {
      length = get_u32(fh);
      if (length > kMaxRecord)
        failed = fmt::format("the record at offset {} claims {} bytes, over the {}-byte limit",
                             offset, length, kMaxRecord);
    }
    if (!failed) {
      payload.assign(length, '\0');
      long long got = in.read(payload.data(), length);
      if (got < 0)
        return std::unexpected(WalError::io("cannot read " + shown(path), static_cast<int>(-got)));
      if (got < static_cast<long long>(length))
        failed = fmt::format("the record at offset {} wanted {} bytes and the file has {}", offset,
                             length, got);
      else if (checksum(length, payload) != get_u64(fh + 4))
        failed = fmt::format("the record at offset {} does not match its checksum", offset);
    }
    if (failed && offset < held) {
      // The record is held elsewhere already, and so is everything up to `held`, a frame
      // boundary: the frames after it are read from there, not given up with it.
      if (!tail.held_damage) tail.held_damage = std::move(failed);
      if (held >= tail.file_len) {
        tail.valid_len = tail.file_len;
        return tail;
      }
      if (int err = in.seek(held)) return std::unexpected(WalError::io("cannot seek in " + shown(path), err));
      offset = held;
      continue;
    }
    if (failed) {
      tail.torn = std::move(failed);
      break;
    }
    if (on_frame) {
      if (auto r = on_frame(offset, payload); !r) return std::unexpected(r.error());
    }
    offset += kFrameHeaderLen + length;
  }
  // The file may have grown or shrunk since fstat; the cut covers at least the torn frame.
  tail.file_len = std::max(tail.file_len, tail.valid_len);
  return tail;
}
}  // namespace

WalError decode_failure(const fs::path& path, std::uint64_t offset,
                        const lorimet::core::journal::DecodeError& error) {
  if (std::holds_alternative<lorimet::core::journal::DecodeError::OutOfMemory>(error.v))
    return WalError::io("cannot read " + shown(path), ENOMEM);
  return WalError::bad_record(offset, error.to_string());
}

std::expected<Replay, WalError> read(const fs::path& path) {
  Replay out;
  auto tail = read_frames(path, [&](std::uint64_t offset,
                                    std::string_view payload) -> std::expected<void, WalError> {
    auto rec = lorimet::core::journal::decode(payload);
    if (!rec) return std::unexpected(decode_failure(path, offset, rec.error()));
    out.records.push_back(std::move(*rec));
    return {};
  });
  if (!tail) return std::unexpected(tail.error());
  out.generation = tail->generation;
  out.torn = std::move(tail->torn);
  out.valid_len = tail->valid_len;
  out.file_len = tail->file_len;
  return out;
}

std::expected<void, WalError> truncate(const fs::path& path, std::uint64_t length) {
  auto opened = support::fs::open_file(path, O_WRONLY);
  if (!opened)
    return std::unexpected(opened_failure("cannot open " + shown(path) + " to truncate it", opened.error()));
  const OwnedFd fd = std::move(*opened);
  if (length > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(WalError::io("cannot truncate " + shown(path), EINVAL));
  for (;;) {
    if (file_ops::ftruncate(fd.get(), static_cast<off_t>(length)) == 0) break;
    if (errno != EINTR) return std::unexpected(WalError::io("cannot truncate " + shown(path), errno));
  }
  if (int err = file_ops::sync(fd.get()))
    return std::unexpected(WalError::io("cannot flush the truncation of " + shown(path), err));
  return {};
}

std::expected<fs::path, WalError> save_tail(const fs::path& path, std::uint64_t from) {
  const std::string context = "cannot save the cut tail of " + shown(path);
  auto opened = support::fs::open_file(path, O_RDONLY);
  if (!opened) return std::unexpected(opened_failure(context, opened.error()));
  const OwnedFd in = std::move(*opened);
  fs::path target;
  OwnedFd out;
  for (int i = 0;; ++i) {
    target = path;
    target += fmt::format(".cut-{}", from);
    if (i > 0) target += fmt::format(".{}", i);
    auto made = support::fs::open_file(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (made) {
      out = std::move(*made);
      break;
    }
    if (made.error().err != EEXIST || i >= 999) return std::unexpected(opened_failure(context, made.error()));
  }
  auto fail = [&](int err) {
    ::unlink(target.c_str());
    return std::unexpected(WalError::io(context, err));
  };
  std::vector<char> buf(1 << 16);
  off_t pos = static_cast<off_t>(from);
  off_t wpos = 0;
  for (;;) {
    ssize_t n = ::pread(in.get(), buf.data(), buf.size(), pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = file_ops::pwrite(out.get(), buf.data() + done, static_cast<size_t>(n - done), wpos);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (w == 0) return fail(EIO);
      done += w;
      wpos += w;
    }
    pos += n;
  }
  if (int err = file_ops::sync(out.get())) return fail(err);
  // Until its name is on the disk, the copy does not make the cut safe.
  if (int err = support::fs::fsync_parent(target)) return fail(err);
  return target;
}

namespace {

// Counts the whole frames in [from, end) of `fd`, trying every offset that starts none. The
// bytes are read through a window of 1 MiB (or of one frame, when larger), so a long tail is
// neither held whole nor read a byte at a time.
std::expected<std::uint64_t, WalError> count_whole(int fd, const fs::path& path, std::uint64_t from,
                                                   std::uint64_t end) {
  constexpr std::uint64_t kWindow = 1 << 20;
  std::string window;
  std::uint64_t base = 0;
  // The bytes [at, at + n), fewer when the file ends first.
  auto view = [&](std::uint64_t at, std::size_t n) -> std::expected<std::string_view, WalError> {
    if (at < base || at + n > base + window.size()) {
      window.resize(static_cast<std::size_t>(std::max<std::uint64_t>(n, std::min(kWindow, end - at))));
      const long long r = read_full(fd, window.data(), window.size(), at);
      if (r < 0) return std::unexpected(WalError::io("cannot read " + shown(path), static_cast<int>(-r)));
      window.resize(static_cast<std::size_t>(r));
      base = at;
    }
    return std::string_view(window).substr(static_cast<std::size_t>(at - base), n);
  };
  std::uint64_t count = 0;
  std::uint64_t at = from;
  while (end - at >= kFrameHeaderLen) {
    auto head = view(at, kFrameHeaderLen);
    if (!head) return std::unexpected(head.error());
    if (head->size() < kFrameHeaderLen) break;
    const auto* h = reinterpret_cast<const unsigned char*>(head->data());
    const std::uint32_t length = get_u32(h);
    const std::uint64_t stored = get_u64(h + 4);
    if (length <= kMaxRecord && length <= end - at - kFrameHeaderLen) {
      auto payload = view(at + kFrameHeaderLen, length);
      if (!payload) return std::unexpected(payload.error());
      if (payload->size() == length && checksum(length, *payload) == stored) {
        ++count;
        at += kFrameHeaderLen + length;
        continue;
      }
    }
    ++at;
  }
  return count;
}

}  // namespace

std::expected<std::uint64_t, WalError> whole_frames_from(const fs::path& path, std::uint64_t from) {
  try {
    // Not held up by a FIFO put where a copy would be: anything but a regular file is refused.
    auto opened = support::fs::open_file(path, O_RDONLY);
    if (!opened) return std::unexpected(opened_failure("cannot open " + shown(path), opened.error()));
    const OwnedFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(WalError::io("cannot inspect " + shown(path), errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (from >= size) return 0;
    return count_whole(fd.get(), path, from, size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(WalError::io("cannot read " + shown(path), ENOMEM));
  }
}

std::string SetAside::text() const {
  if (damaged())
    return fmt::format("{} records ({} bytes) cut off the log at offset {} were set aside in {} "
                       "and not replayed: the first is damaged, and {} whole record(s) follow it",
                       whole_records + 1, bytes, offset, shown(copy), whole_records);
  return fmt::format("an incomplete final record ({} bytes) cut off the log at offset {} was kept "
                     "in {}",
                     bytes, offset, shown(copy));
}

support::json::Value SetAside::to_json() const {
  support::json::Value v = support::json::Value::object();
  v["copy"] = support::unicode::lossy_utf8(copy.native());
  v["offset"] = offset;
  v["bytes"] = bytes;
  v["whole_records"] = whole_records;
  v["damaged"] = damaged();
  v["text"] = text();
  return v;
}

std::vector<SetAside> set_aside(const fs::path& dir) {
  std::vector<SetAside> out;
  std::error_code ec;
  constexpr std::string_view kPrefix = "lorimet.wal.cut-";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // "<offset>" or "<offset>.<n>", as save_tail names them.
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    SetAside s;
    const auto [stop, bad] = std::from_chars(first, last, s.offset);
    if (bad != std::errc() || stop == first) continue;
    if (stop != last) {
      std::uint32_t n = 0;
      const auto [nstop, nbad] = std::from_chars(stop + 1, last, n);
      if (*stop != '.' || nbad != std::errc() || nstop != last || nstop == stop + 1) continue;
    }
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec) || size_ec) continue;
    s.copy = it->path();
    s.bytes = it->file_size(size_ec);
    if (size_ec) continue;
    // The copy begins with the record that failed: the whole ones are found after it.
    auto whole = whole_frames_from(s.copy, 0);
    if (!whole) continue;
    s.whole_records = *whole;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const SetAside& a, const SetAside& b) {
    return std::tie(a.offset, a.copy) < std::tie(b.offset, b.copy);
  });
  return out;
}

// ---------------------------------------------------------------------------------------
// Wal

std::expected<Wal, WalError> Wal::open(const fs::path& path, FsyncPolicy policy,
                                       std::optional<std::uint64_t> verified_end,
                                       std::uint32_t new_generation) {
  // 0600 like every other file of the store.
  auto opened = support::fs::open_file(path, O_RDWR | O_CREAT, 0600);
  if (!opened) return std::unexpected(opened_failure("cannot open " + shown(path), opened.error()));
  OwnedFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(WalError::io("cannot inspect " + shown(path), errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint32_t generation = 0;

  if (size < kHeaderLen && is_header_prefix(fd.get(), size)) {
    // A new log, or one whose creation was cut short: (re)write the header and make both
    // the file and its directory entry durable before any frame follows.
    if (size > 0) {
      for (;;) {
        if (file_ops::ftruncate(fd.get(), 0) == 0) break;
        if (errno != EINTR)
          return std::unexpected(WalError::io("cannot write the header of " + shown(path), errno));
      }
    }
    const std::string h = header_bytes(new_generation);
    std::size_t done = 0;
    while (done < h.size()) {
      ssize_t w = file_ops::pwrite(fd.get(), h.data() + done, h.size() - done, static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        return std::unexpected(
            WalError::io("cannot write the header of " + shown(path), w == 0 ? EIO : errno));
      done += static_cast<std::size_t>(w);
    }
    if (int err = file_ops::sync(fd.get()))
      return std::unexpected(WalError::io("cannot flush the header of " + shown(path), err));
    if (int err = support::fs::fsync_parent(path)) {
      // A frame appended now could be lost with the log's name. The file goes again, so that
      // the next open makes it, and syncs its name, anew rather than take it as a log there
      // already: it holds no frame yet.
      fd.reset();
      ::unlink(path.c_str());
      return std::unexpected(WalError::io("cannot flush the directory of " + shown(path), err));
    }
    size = kHeaderLen;
    generation = new_generation;
  } else {
    auto h = read_header(fd.get(), path);
    if (!h) return std::unexpected(h.error());
    generation = *h;
    if (size > kHeaderLen && verified_end != size) {
      auto tail = read_frames(path, nullptr);
      if (!tail) return std::unexpected(tail.error());
      if (tail->torn)
        return std::unexpected(WalError::io_text(
            "cannot append to " + shown(path),
            fmt::format("the log ends in a damaged record ({}); open the data directory to "
                        "cut it",
                        *tail->torn),
            EIO));
    }
  }
  if (::lseek(fd.get(), 0, SEEK_END) < 0)
    return std::unexpected(WalError::io("cannot seek to the end of " + shown(path), errno));

  Wal w;
  w.path_ = path;
  w.fd_ = std::move(fd);
  w.policy_ = policy;
  w.end_ = size;
  w.synced_end_ = size;
  w.generation_ = generation;
  return w;
}

Wal::Wal(Wal&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::move(o.fd_)),
      policy_(o.policy_),
      appended_(o.appended_),
      dirty_(std::exchange(o.dirty_, false)),
      end_(o.end_),
      synced_end_(o.synced_end_),
      generation_(o.generation_),
      broken_(o.broken_),
      broken_at_(o.broken_at_),
      broken_cause_(std::move(o.broken_cause_)) {}

Wal& Wal::operator=(Wal&& o) noexcept {
  if (this != &o) {
    close_quietly();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    policy_ = o.policy_;
    appended_ = o.appended_;
    dirty_ = std::exchange(o.dirty_, false);
    end_ = o.end_;
    synced_end_ = o.synced_end_;
    generation_ = o.generation_;
    broken_ = o.broken_;
    broken_at_ = o.broken_at_;
    broken_cause_ = std::move(o.broken_cause_);
  }
  return *this;
}

Wal::~Wal() { close_quietly(); }

void Wal::close_quietly() noexcept {
  if (!fd_) return;
  // Frames whose writers were told they failed must not be replayed by the next open. Closing
  // leaves nobody to tell of a failure of either call; every frame acknowledged under `always`
  // was synced already.
  if (broken_) (void)cut_and_sync(fd_.get(), broken_at_);
  (void)flush();
  fd_.reset();
}

WalError Wal::refusal() const {
  return WalError::io_text("cannot append to " + shown(path_),
                           "an earlier failed write could not be undone (" + broken_cause_ +
                               "); open the data directory again",
                           EIO);
}

std::expected<std::uint64_t, WalError> Wal::write_frame(std::string_view payload) {
  const std::string one(payload);
  return write_frames(std::span<const std::string>(&one, 1));
}

std::expected<std::uint64_t, WalError> Wal::write_frames(std::span<const std::string> payloads) {
  if (broken_) return std::unexpected(refusal());
  std::size_t total = 0;
  for (const std::string& payload : payloads) {
    if (payload.size() > kMaxRecord)
      return std::unexpected(WalError::io_text(
          fmt::format("a single change came to {} bytes, over the {}-byte limit", payload.size(),
                      kMaxRecord),
          "record too large", EINVAL));
    total += kFrameHeaderLen + payload.size();
  }
  std::string frames;
  frames.reserve(total);
  for (const std::string& payload : payloads) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    put_u32(frames, length);
    put_u64(frames, checksum(length, payload));
    frames.append(payload);
  }

  const std::uint64_t start = end_;
  std::size_t done = 0;
  while (done < frames.size()) {
    std::size_t chunk = std::min(frames.size() - done, kMaxWrite);
    ssize_t w = file_ops::pwrite(fd_.get(), frames.data() + done, chunk, static_cast<off_t>(start + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      WalError err = WalError::io("cannot append to " + shown(path_), w == 0 ? EIO : errno);
      // Part of the frames may be in the file: remove them, or stop appending altogether.
      // The cut is not synced here: a sync now could take the write-back error of frames
      // that other writers are waiting on, and their own sync would then succeed although
      // their frames never reached the disk. The next sync makes the cut durable; until then
      // a crash can only leave a prefix of these frames, which replays as whole records
      // followed by a torn tail.
      if (int err = cut(fd_.get(), start)) {
        broken_ = true;
        broken_at_ = start;
        broken_cause_ = support::os_error_text(err);
      }
      return std::unexpected(std::move(err));
    }
    done += static_cast<std::size_t>(w);
  }
  end_ = start + frames.size();
  appended_ += payloads.size();
  dirty_ = true;
  return end_;
}

std::expected<void, WalError> Wal::cut_back(std::uint64_t length) {
  if (int err = cut_and_sync(fd_.get(), length)) {
    broken_at_ = broken_ ? std::min(broken_at_, length) : length;
    broken_ = true;
    broken_cause_ = support::os_error_text(err);
    return std::unexpected(WalError::io("cannot truncate " + shown(path_), err));
  }
  end_ = length;
  synced_end_ = std::min(synced_end_, length);
  dirty_ = end_ > synced_end_;
  return {};
}

std::expected<void, WalError> Wal::restart_from(std::uint64_t from) {
  if (broken_) return std::unexpected(refusal());
  from = std::clamp<std::uint64_t>(from, kHeaderLen, end_);
  // The new log: the next generation's header, then the frames from `from` on, copied.
  std::string bytes = header_bytes(generation_ + 1);
  const std::uint64_t kept = end_ - from;
  bytes.resize(kHeaderLen + kept);
  std::uint64_t done = 0;
  while (done < kept) {
    const ssize_t r = ::pread(fd_.get(), bytes.data() + kHeaderLen + done, kept - done,
                              static_cast<off_t>(from + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::unexpected(WalError::io("cannot read " + shown(path_), r == 0 ? EIO : errno));
    done += static_cast<std::uint64_t>(r);
  }
  fs::path temp = path_;
  temp += ".tmp";
  if (int err = support::fs::write_new_file(temp, bytes, 0600))
    return std::unexpected(WalError::io("cannot write " + shown(temp), err));
  auto opened = support::fs::open_file(temp, O_RDWR);
  if (!opened) {
    ::unlink(temp.c_str());
    return std::unexpected(opened_failure("cannot open " + shown(temp), opened.error()));
  }
  OwnedFd fd = std::move(*opened);
  bool renamed = false;
  const int err = support::fs::replace(temp, path_, renamed);
  if (!renamed) {
    ::unlink(temp.c_str());
    return std::unexpected(WalError::io("cannot replace " + shown(path_), err));
  }
  // From here on the log is the new file, whatever else fails.
  fd_ = std::move(fd);
  ++generation_;
  end_ = kHeaderLen + kept;
  synced_end_ = end_;
  dirty_ = false;
  if (err != 0) {
    // The new name may not survive a power cut: a frame acknowledged now could be lost with
    // it. No more appends until the directory is opened again.
    broken_ = true;
    broken_at_ = end_;
    broken_cause_ = support::os_error_text(err);
    return std::unexpected(WalError::io("cannot flush the directory of " + shown(path_), err));
  }
  return {};
}

void Wal::note_synced(std::uint64_t end) {
  synced_end_ = std::max(synced_end_, std::min(end, end_));
  dirty_ = end_ > synced_end_;
}

std::expected<void, WalError> Wal::append_payload(std::string_view payload) {
  const std::uint64_t start = end_;
  auto end = write_frame(payload);
  if (!end) return std::unexpected(end.error());
  if (policy_ != FsyncPolicy::Always) return {};
  auto f = flush();
  if (!f) {
    // The frame is in the file but not known to be on the disk, and the caller is told the
    // change failed: take it out so it is never replayed. A cut that fails marks the log
    // broken, and it refuses every append after.
    (void)cut_back(start);
    --appended_;
    return f;
  }
  return {};
}

std::expected<void, WalError> Wal::append(const Record& record) {
  return append_payload(lorimet::core::journal::encode(record));
}

std::expected<void, WalError> Wal::flush() {
  if (!dirty_ || !fd_) return {};
  const std::uint64_t target = end_;
  if (int err = file_ops::sync(fd_.get())) return std::unexpected(WalError::io("cannot flush " + shown(path_), err));
  note_synced(target);
  return {};
}

bool Wal::removed() const {
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 && st.st_nlink == 0;
}

std::string Wal::debug() const {
  return fmt::format("Wal {{ path: \"{}\", file: File {{ fd: {} }}, policy: {}, appended: {}, dirty: {} }}",
                     shown(path_), fd_.get(), policy_.debug_name(), appended_, dirty_);
}

}  // namespace lorimet::persist::wal
