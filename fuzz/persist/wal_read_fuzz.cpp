// Feeds arbitrary bytes to the write-ahead log reader as a log file. Whatever it returns,
// the accepted prefix must read back the same, without a torn tail, once cut to valid_len; the
// whole frames counted after a torn one fit in what follows it; and a read that takes the first
// half of the file as held elsewhere ends within the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/persist/wal.hpp"
#include "support/file_ops.hpp"

namespace wal = lorimet::persist::wal;

namespace {

const std::string& log_path() {
  static const std::string p = [] {
    std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    return dir + "/lorimet-wal-fuzz-" + std::to_string(::getpid()) + ".wal";
  }();
  return p;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// The cut is synced to the disk; that costs much and proves nothing here.
int no_sync(int) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static lorimet::support::file_ops::Override fast({.fsync = &no_sync});
  const std::string& path = log_path();
  write_file(path, data, size);
  auto r = wal::read(path);
  if (r) {
    if (r->valid_len > size || r->file_len != size) std::abort();
    const auto held = wal::read_frames(path, nullptr, [&](std::uint32_t) -> std::expected<std::uint64_t, wal::WalError> {
      return size / 2;
    });
    if (held && held->valid_len > size) std::abort();
    if (r->torn) {
      const auto whole = wal::whole_frames_from(path, r->valid_len);
      if (!whole || *whole * wal::kFrameHeaderLen > size - r->valid_len) std::abort();
      if (!wal::truncate(path, r->valid_len)) std::abort();
      auto again = wal::read(path);
      if (!again || again->torn || again->records != r->records) std::abort();
    }
  }
  ::unlink(path.c_str());
  return 0;
}
