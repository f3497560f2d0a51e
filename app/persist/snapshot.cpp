#include "app/persist/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/persist/wal.hpp"
#include "support/fs.hpp"
#include "support/blake3.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::persist::snapshot {
namespace {

std::uint64_t le(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

}  // namespace

SnapshotError SnapshotError::io(std::string context, int err) {
  SnapshotError e;
  e.kind_ = Kind::Io;
  e.context_ = std::move(context);
  e.detail_ = support::os_error_text(err);
  return e;
}
SnapshotError SnapshotError::bad_magic(std::string path) {
  SnapshotError e;
  e.kind_ = Kind::BadMagic;
  e.context_ = std::move(path);
  return e;
}
SnapshotError SnapshotError::version(std::string path, std::uint32_t found) {
  SnapshotError e;
  e.kind_ = Kind::Version;
  e.context_ = std::move(path);
  e.found_ = found;
  return e;
}
SnapshotError SnapshotError::damaged(std::string path, std::string reason) {
  SnapshotError e;
  e.kind_ = Kind::Damaged;
  e.context_ = std::move(path);
  e.detail_ = std::move(reason);
  return e;
}

std::string SnapshotError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("{}: {}", context_, detail_);
    case Kind::BadMagic:
      return fmt::format("{} is not a Lorimet snapshot (wrong magic bytes)", context_);
    case Kind::Version:
      return fmt::format("{} is a Lorimet snapshot of format version {}; this build reads version {}",
                         context_, found_, kVersion);
    case Kind::Damaged:
      return fmt::format("the snapshot at {} could not be read: {}", context_, detail_);
  }
  return {};
}

std::expected<std::string_view, SnapshotError> Cursor::take(std::size_t n) {
  if (bytes_.size() - pos_ < n)
    return std::unexpected(SnapshotError::damaged(
        path_, fmt::format("the file ends unexpectedly at offset {}", pos_)));
  auto out = bytes_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::expected<std::uint32_t, SnapshotError> Cursor::u32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return static_cast<std::uint32_t>(le(*b));
}

std::expected<std::uint64_t, SnapshotError> Cursor::u64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return le(*b);
}

namespace {
std::expected<Snapshot, SnapshotError> parse_or_throw(std::string_view bytes,
                                                      const std::string& path);
}  // namespace

std::expected<Snapshot, SnapshotError> parse(std::string_view bytes, const std::string& path) {
  try {
    return parse_or_throw(bytes, path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(SnapshotError::io("cannot read " + path, ENOMEM));
  }
}

namespace {
std::expected<Snapshot, SnapshotError> parse_or_throw(std::string_view bytes,
                                                      const std::string& path) {
  if (bytes.size() < 16 || bytes.substr(0, 8) != kMagic)
    return std::unexpected(SnapshotError::bad_magic(path));
  auto version = static_cast<std::uint32_t>(le(bytes.substr(8, 4)));
  if (version != kVersion) return std::unexpected(SnapshotError::version(path, version));
  // At least 16 bytes, so the checksum never overlaps the magic.
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  auto digest = support::blake3(body);
  std::uint64_t want = 0;
  for (int i = 7; i >= 0; --i) want = want << 8 | digest[static_cast<std::size_t>(i)];
  if (want != le(bytes.substr(bytes.size() - 8)))
    return std::unexpected(SnapshotError::damaged(
        path, "the checksum does not match; the file is incomplete or damaged"));

  Snapshot snap;
  Cursor cur(body, 12, path);
  auto n = cur.u32();
  if (!n) return std::unexpected(n.error());
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto len = cur.u32();
    if (!len) return std::unexpected(len.error());
    auto name = cur.take(*len);
    if (!name) return std::unexpected(name.error());
    if (!support::unicode::valid_utf8(*name))
      return std::unexpected(
          SnapshotError::damaged(path, "a branch name in the snapshot is not valid UTF-8"));
    auto number = cur.u64();
    if (!number) return std::unexpected(number.error());
    snap.branches.insert_or_assign(std::string(*name), *number);
  }
  auto m = cur.u64();
  if (!m) return std::unexpected(m.error());
  snap.records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*m, 1024)));
  for (std::uint64_t i = 0; i < *m; ++i) {
    auto len = cur.u32();
    if (!len) return std::unexpected(len.error());
    // The same ceiling as a frame of the log: no record decodes from more.
    if (*len > wal::kMaxRecord)
      return std::unexpected(SnapshotError::damaged(
          path, fmt::format("a record in the snapshot claims {} bytes, over the {}-byte limit",
                            *len, wal::kMaxRecord)));
    auto rec_bytes = cur.take(*len);
    if (!rec_bytes) return std::unexpected(rec_bytes.error());
    auto rec = lorimet::core::journal::decode(*rec_bytes);
    if (!rec && std::holds_alternative<lorimet::core::journal::DecodeError::OutOfMemory>(rec.error().v))
      throw std::bad_alloc();
    if (!rec)
      return std::unexpected(SnapshotError::damaged(
          path, "a record in the snapshot could not be read: " + rec.error().to_string()));
    snap.records.push_back(std::move(*rec));
  }
  return snap;
}
}  // namespace

std::expected<std::optional<Snapshot>, SnapshotError> read(const std::filesystem::path& dir) {
  // Running out of memory anywhere in here is an error value, never an exception.
  try {
    const auto path = dir / kFileName;
    auto bytes = support::fs::read_file_errno(path);
    if (!bytes && bytes.error() == ENOENT) return std::optional<Snapshot>{};
    if (!bytes) return std::unexpected(SnapshotError::io("cannot read " + path.string(), bytes.error()));
    auto snap = parse(*bytes, path.string());
    if (!snap) return std::unexpected(snap.error());
    return std::optional<Snapshot>(std::move(*snap));
  } catch (const std::bad_alloc&) {
    return std::unexpected(SnapshotError::io("cannot read " + (dir / kFileName).string(), ENOMEM));
  }
}

}  // namespace lorimet::persist::snapshot
