#pragma once
// The snapshot file `lorimet.snapshot`: journal records under one checksum. The system reads
// snapshots and writes none. Layout: doc/formats.md#snapshot-file
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/journal.hpp"

namespace lorimet::persist::snapshot {

using lorimet::core::journal::Record;

inline constexpr std::string_view kMagic = "LORISNAP";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr const char* kFileName = "lorimet.snapshot";

struct Snapshot {
  std::vector<Record> records;
  std::map<std::string, std::uint64_t> branches;  // a repeated name keeps its later number
};

class SnapshotError {
 public:
  enum class Kind { Io, BadMagic, Version, Damaged };

  static SnapshotError io(std::string context, int err);
  static SnapshotError bad_magic(std::string path);
  static SnapshotError version(std::string path, std::uint32_t found);
  static SnapshotError damaged(std::string path, std::string reason);

  Kind kind() const { return kind_; }
  const std::string& reason() const { return detail_; }
  std::string message() const;

 private:
  Kind kind_ = Kind::Io;
  std::string context_;  // Io: context; others: the path
  std::string detail_;   // Io: the error text; Damaged: the reason
  std::uint32_t found_ = 0;
};

// A reading position over the bytes before the checksum.
class Cursor {
 public:
  Cursor(std::string_view bytes, std::size_t pos, std::string path)
      : bytes_(bytes), pos_(pos), path_(std::move(path)) {}
  std::expected<std::string_view, SnapshotError> take(std::size_t n);
  std::expected<std::uint32_t, SnapshotError> u32();
  std::expected<std::uint64_t, SnapshotError> u64();
  std::size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_;
  std::string path_;
};

// Parses the bytes of a snapshot file; `path` only names it in messages.
std::expected<Snapshot, SnapshotError> parse(std::string_view bytes, const std::string& path);

// The snapshot in `dir`, nothing when there is none, or why it cannot be used.
std::expected<std::optional<Snapshot>, SnapshotError> read(const std::filesystem::path& dir);

}  // namespace lorimet::persist::snapshot
