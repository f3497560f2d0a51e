#pragma once
// The one way this subsystem changes a file that belongs to someone else (a client's
// configuration, hook settings, instruction files, the autopilot file): a guarded read, and a
// write that first checks the file is still what was planned from, optionally keeps a backup,
// and replaces the file so that a failure part way leaves the old content whole.
//
//   auto old = writer::read(path);                    // once, when planning
//   ... plan new_text from *old ...
//   auto backup = writer::write({path, *old, new_text, /*backup=*/true});
//
// Messages name the path as given ("cannot read {}: {}", "cannot write {}: {}", ...).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lorimet::clients::writer {

// A file larger than this is not read (nor, then, edited).
inline constexpr std::uint64_t kMaxBytes = 16 * 1024 * 1024;
// Why a file over kMaxBytes is not read: this program's own limit, not the system's.
inline constexpr std::string_view kTooLarge = "larger than Lorimet's limit of 16 MiB";

// The bytes at `path` (symbolic links followed), or none when nothing is there. Only a regular
// file is read, opened without blocking, so a fifo or a device put where a file was expected is
// refused at once ("not a regular file"), never waited on; more than kMaxBytes is kTooLarge.
// Other errors are the system's text without the path.
[[nodiscard]]
std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path);

struct Change {
  std::filesystem::path path;           // as the caller names it; may be a symbolic link
  std::optional<std::string> expected;  // the bytes the change was planned from; none: no file
  std::string_view text;                // the new content
  bool backup = false;                  // keep the old bytes beside the file first
};

// Writes a planned change:
// 1. Reads the file again (as `read`); when it is not what `expected` says (other bytes, or a
//    file that appeared or went away) nothing is written: "{} changed since Lorimet read it; run
//    this again".
// 2. Creates the missing parent folders ("cannot create {}: {}").
// 3. A symbolic link is written through: its target is replaced and the link stays a link; a
//    link to nothing is refused ("cannot write {}: it is a link to a missing file"). A file this
//    process may not write is refused as writing it in place would be, though a rename could
//    replace it.
// 4. With `backup` and an existing file: its bytes go to "{path}.lorimet-backup-{unix seconds}"
//    (then "-2", "-3", ... when that name is taken), created exclusively, never through a link,
//    with the file's own permission bits, and synced with its name ("cannot write the backup
//    {}: {}").
// 5. The new text goes to a uniquely named temporary file beside the real file (exclusive
//    create, the old file's permission bits and owner, synced), which is renamed over it, and
//    the folder is synced. A file with several hard links is written in place instead, so every
//    name keeps seeing it. Failure: "cannot write {}: {}", the old file untouched (or, in place,
//    saved in the backup). When only the folder's sync fails the new text is in place, and the
//    call fails all the same: "cannot write {}: " kUnsynced "{}".
// Immediately before the rename (or the in-place write) the file is read once more: another
// program's edit made while this ran is refused as in step 1, the temporary file and the backup
// this call made are removed, and the edit stays in the file.
// Returns the backup's path when one was written.
// Every call that changes a file goes through the file operations seam (support/file_ops.hpp).
[[nodiscard]]
std::expected<std::optional<std::filesystem::path>, std::string> write(const Change& change);

// Why a file whose new text is in place may still lose it; the system's error text follows.
inline constexpr std::string_view kUnsynced =
    "its folder could not be synced, so the new text may not survive a power cut: ";

// What `write_telling_unsynced` left behind.
struct Written {
  std::optional<std::filesystem::path> backup;  // when one was written
  // The system's error text when the new text is in place but its folder could not be synced.
  std::optional<std::string> unsynced;
};

// `write` for a caller that tells its user the file was written although its folder could not
// be synced afterwards: that case succeeds, with `unsynced` set. Every other outcome is `write`'s.
[[nodiscard]]
std::expected<Written, std::string> write_telling_unsynced(const Change& change);

}  // namespace lorimet::clients::writer
