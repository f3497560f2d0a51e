#pragma once
// The snapshot file `lorimet.snapshot`, under one checksum: version 1 holds journal records
// (the system reads it and writes none); version 7 holds what a fold kept of the store (its
// branches, each with the branch it was forked from, and every commit held, with whole entries
// where its first parent is not held, each with its node in the history graph,
// app/persist/graph.hpp), how many of the graph's numbers it names with the checksum of each
// stretch of them, and how far into which generation of the log it reaches, and after that
// checksum, under one of its own, the answers of the fold's searches for every two
// branches, which can be worked out again and so are set aside, never trusted, when they do not
// match it. Version 6 is the same without the answers; version 5, written by an earlier build,
// also without the branches' sources, and version 4, by the one before that, without the
// graph's checksums too. Versions 2 and 3, written by earlier builds, hold what their folds kept
// with what those knew of the history dropped; it is read, and the history below them is not
// known. All seven are read.
// Layout: doc/formats.md#snapshot-file
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/persist/file_error.hpp"
#include "core/db.hpp"
#include "core/journal.hpp"

namespace lorimet::persist::snapshot {

using lorimet::core::journal::Record;

inline constexpr std::string_view kMagic = "LORISNAP";
inline constexpr std::uint32_t kVersion = 1;        // journal records
inline constexpr std::uint32_t kFoldedVersion = 2;  // what a fold kept, as earlier builds wrote it
inline constexpr std::uint32_t kEdgedVersion = 3;   // ... with the edges they named
inline constexpr std::uint32_t kGraphVersion = 4;   // what a fold kept, beside the history graph
inline constexpr std::uint32_t kSummedVersion = 5;  // ... and the checksums of the graph's stretches
inline constexpr std::uint32_t kSourcedVersion = 6; // ... and the branch each fork was made from
inline constexpr std::uint32_t kAnsweredVersion = 7;  // ... and the answers of the fold's searches
inline constexpr const char* kFileName = "lorimet.snapshot";

// How far into the log a snapshot of folded history reaches: the frames of log generation
// `generation` before `offset` are in it.
struct Cover {
  std::uint32_t generation = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const Cover&, const Cover&) = default;
};

struct Snapshot {
  std::uint32_t version = kVersion;
  // Version 1:
  std::vector<Record> records;
  std::map<std::string, std::uint64_t> branches;  // a repeated name keeps its later number
  // Versions 2 to 4:
  Cover cover;
  std::uint64_t retention = 0;
  std::vector<lorimet::core::db::Db::Folded::Branch> folded_branches;
  std::vector<lorimet::core::db::Db::Restored> commits;  // parents before children
  // Versions 4 to 7: where each batch of the history graph it names ends (none before).
  std::vector<lorimet::core::graph::Number> graph_ends;
  // Versions 5 to 7: the checksum of each stretch of the graph's records it names (none before).
  std::optional<std::vector<std::uint64_t>> graph_sums;
  // Version 7: the answers of the fold's searches for every two of `folded_branches`
  // (Db::Folded::answers), when they match the checksum that ties them to the rest; else why
  // they were set aside.
  std::optional<std::vector<std::optional<lorimet::core::db::Db::Folded::Answer>>> answers;
  std::optional<std::string> answers_unusable;
};

// The bytes of a version 7 snapshot of what a fold kept, beside the history graph's batches
// that end at `graph_ends`, whose stretches have the checksums `graph_sums`, with the answers
// of the fold's searches.
std::string encode(const lorimet::core::db::Db::Folded& folded, Cover cover, std::uint64_t retention,
                   std::span<const lorimet::core::graph::Number> graph_ends,
                   std::span<const std::uint64_t> graph_sums);

class [[nodiscard]] SnapshotError : public FileError<SnapshotError> {
 public:
  enum class Kind { Io, BadMagic, Version, Damaged };

  // A file whose checksum matches but whose contents cannot be read, or one cut short.
  static SnapshotError damaged(std::string path, std::string reason) {
    return make({Form::Damaged, std::move(path), std::move(reason), 0, 0});
  }
  Kind kind() const { return static_cast<Kind>(form()); }
  const std::string& reason() const { return fields().detail; }

  static constexpr std::string_view kWhat = "snapshot";
  static std::string versions_read();
  static std::string damage(const Fields& f);
};

// A reading position over the bytes before the checksum.
class Cursor {
 public:
  Cursor(std::string_view bytes, std::size_t pos, std::string path)
      : bytes_(bytes), pos_(pos), path_(std::move(path)) {}
  [[nodiscard]] std::expected<std::string_view, SnapshotError> take(std::size_t n);
  [[nodiscard]] std::expected<std::uint32_t, SnapshotError> u32();
  [[nodiscard]] std::expected<std::uint64_t, SnapshotError> u64();
  std::size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_;
  std::string path_;
};

// Writes `lorimet.snapshot` in `dir` in place of the one there: the bytes go to
// `lorimet.snapshot.tmp` (replacing a leftover one), which is synced, renamed over it, and the
// directory synced. A failure leaves the old snapshot in place (or, past the rename, the new
// one, which a power cut may undo).
[[nodiscard]]
std::expected<void, SnapshotError> write(const std::filesystem::path& dir, std::string_view bytes);

// Parses the bytes of a snapshot file; `path` only names it in messages.
[[nodiscard]]
std::expected<Snapshot, SnapshotError> parse(std::string_view bytes, const std::string& path);

// The snapshot in `dir`, nothing when there is none, or why it cannot be used.
[[nodiscard]]
std::expected<std::optional<Snapshot>, SnapshotError> read(const std::filesystem::path& dir);

}  // namespace lorimet::persist::snapshot
