#pragma once
// Facts: entries whose metadata names project source files (`lorimet.sources`). A fact says
// something that was true of those files when it was written; readers learn whether the files
// have changed since by comparing source hashes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/entry.hpp"
#include "support/json.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::upkeep::facts {

inline constexpr std::string_view kSourcesMetaKey = "lorimet.sources";
inline constexpr std::size_t kMaxSources = 32;
inline constexpr std::size_t kMaxSourcePathBytes = 1024;
// At most this much of a file is hashed, read in blocks of kHashBlock bytes.
inline constexpr std::uint64_t kHashPrefix = 8u << 20;
inline constexpr std::size_t kHashBlock = 64u << 10;
// A walk stops hashing once it has read more than this.
inline constexpr std::uint64_t kWalkBudget = 64u << 20;

// A writer's source list, trimmed, with `\` turned into `/`, `.` and empty pieces dropped and
// repeats removed; or the message for the first unusable path.
[[nodiscard]]
std::expected<std::vector<std::string>, std::string> normalise(
    const std::vector<std::string>& paths);

// The `lorimet.sources` metadata value of a normalised list: a compact JSON array of strings.
std::string sources_meta(const std::vector<std::string>& sources);

// The source list of an entry's metadata; nullopt when the key is missing or its value is not
// a JSON array of strings.
std::optional<std::vector<std::string>> sources_of(const lorimet::core::entry::Meta& meta);

// 64 lowercase hex digits naming one version of a fact: its key, value and source list.
std::string record_id(std::string_view key, std::string_view value,
                      const std::vector<std::string>& sources);

// Modification time to the nanosecond.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// One cache record of the hasher.
struct Seen {
  std::string hash;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
};

using Hashes = std::map<std::string, std::optional<std::string>, std::less<>>;

// Source-file hashing with a process-wide cache keyed by full path: a file whose size and
// modification time are unchanged is not read again.
//
// Only clean project-relative paths are hashed (what `normalise` accepts, and nothing that
// resolves outside the project root through a symbolic link); only regular files are read,
// opened without blocking so that a fifo or device in their place cannot stall the caller.
class Hasher {
 public:
  // The hash of one source file (BLAKE3 of its first 8 MiB followed by its size as 8
  // little-endian bytes), or nullopt when the file is missing, not regular or unreadable.
  // Adds the bytes read to `bytes_read`; a cache hit adds nothing.
  std::optional<std::string> hash(const std::filesystem::path& root, std::string_view source,
                                   std::uint64_t& bytes_read);
  // Hashes every path of the list (no budget).
  Hashes record(const std::filesystem::path& root, const std::vector<std::string>& sources);

  // Why a path was not hashed: refused outright (not a clean path inside the root), or it has
  // no hash (missing, irregular, unreadable).
  enum class Outcome { Hashed, NoHash, Refused };
  struct Result {
    Outcome outcome = Outcome::NoHash;
    std::string hash;
  };
  Result hash_checked(const std::filesystem::path& root, std::string_view source,
                      std::uint64_t& bytes_read);

  // Number of cached paths (diagnostics).
  std::size_t cached() const;

 private:
  mutable support::Mutex mutex_;
  std::map<std::string, Seen, std::less<>> cache_ GUARDED_BY(mutex_);
};

// The tally of one walk.
struct Checked {
  std::vector<std::pair<std::string, std::string>> checks;  // (fact key, state) in walk order
  std::uint64_t fresh = 0;
  std::uint64_t stale = 0;
  std::uint64_t unverified = 0;
};

// Marks every fact object inside `value` as "fresh", "stale" or "unverified" (see facts.cpp),
// adding the bytes hashed to `bytes_read` and the outcomes to `tally`.
void walk(support::json::Value& value, const std::filesystem::path& root, Hasher& hasher,
          std::uint64_t& bytes_read, Checked& tally);

// A fresh walk over `value`.
Checked check(support::json::Value& value, const std::filesystem::path& root, Hasher& hasher);

}  // namespace lorimet::upkeep::facts
