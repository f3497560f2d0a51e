#pragma once
// The write-ahead log `lorimet.wal`: a header, then one checksummed frame per journal record.
// Reading stops at a torn tail and reports why; a failed append leaves no bytes behind.
// Layout, torn-tail rules and append failures: doc/formats.md#write-ahead-log
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <expected>

#include "app/persist/file_error.hpp"
#include "core/journal.hpp"
#include "support/json.hpp"
#include "support/owned_fd.hpp"

namespace lorimet::persist::wal {

using lorimet::core::journal::Record;

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kMaxRecord = 16777216;  // 16 MiB of payload per frame
inline constexpr std::size_t kHeaderLen = 16;
inline constexpr std::size_t kFrameHeaderLen = 12;
inline constexpr std::string_view kMagic{"LORIWAL\0", 8};

// When appended frames are forced to the disk.
struct FsyncPolicy {
  enum Kind : std::uint8_t { Always = 0, Interval = 1, Never = 2 };
  Kind kind = Always;

  constexpr FsyncPolicy() = default;
  constexpr FsyncPolicy(Kind k) : kind(k) {}  // NOLINT: implicit on purpose
  friend constexpr bool operator==(FsyncPolicy, FsyncPolicy) = default;

  // "always", "interval" or "never", ASCII case ignored; anything else is nothing.
  static std::optional<FsyncPolicy> parse(std::string_view text);
  std::string_view text() const;       // "always", "interval", "never"
  std::uint8_t code() const { return kind; }
  std::string_view debug_name() const;  // "Always", "Interval", "Never"
};

class [[nodiscard]] WalError : public FileError<WalError> {
 public:
  enum class Kind { Io, BadMagic, Version, BadRecord };

  // A whole frame whose payload is not a change the store can apply.
  static WalError bad_record(std::uint64_t offset, std::string decode_error) {
    return make({Form::Damaged, {}, std::move(decode_error), offset, 0});
  }
  Kind kind() const { return static_cast<Kind>(form()); }

  static constexpr std::string_view kWhat = "write-ahead log";
  static std::string versions_read();
  static std::string damage(const Fields& f);
};

// The checksum of a frame. Layout: doc/formats.md#wal-frames
std::uint64_t checksum(std::uint32_t length, std::string_view payload);

// How a read of the frames ended.
struct Tail {
  std::uint32_t generation = 0;     // the header's: how many times the log was started anew
  bool header = false;              // a whole header was read (not so for a missing file, an
                                    // empty one or a prefix of the header)
  std::optional<std::string> torn;  // why the tail was not accepted; absent when clean
  std::uint64_t valid_len = 0;      // just past the last whole, accepted frame
  std::uint64_t file_len = 0;       // the file's length as read
  // Why a frame in the part held elsewhere (see HeaderFn) was not accepted, when one was not:
  // the read went on where that part ends.
  std::optional<std::string> held_damage;
  // Bytes a cut to valid_len would drop (the torn frame and anything after it).
  std::uint64_t dropped() const { return file_len - valid_len; }
};

// What `read` returns.
struct Replay {
  std::uint32_t generation = 0;
  std::vector<Record> records;
  std::optional<std::string> torn;
  std::uint64_t valid_len = 0;
  std::uint64_t file_len = 0;
  std::uint64_t dropped() const { return file_len - valid_len; }
};

// Called for each whole frame whose checksum matches, in file order.
using FrameFn =
    std::function<std::expected<void, WalError>(std::uint64_t offset, std::string_view payload)>;

// Called with the header's generation before the first frame; an error stops the read. It
// gives the offset, a frame boundary, before which the frames are held elsewhere (in a
// snapshot; 0 when none are): one of them that fails costs nothing, the read going on at that
// offset (the frames it passes over are not handed to the frame function).
using HeaderFn = std::function<std::expected<std::uint64_t, WalError>(std::uint32_t generation)>;

// Reads the log frame by frame. A missing file, an empty file and a file holding only a
// prefix of the header (a crash while a new log was being created) read as no frames.
[[nodiscard]]
std::expected<Tail, WalError> read_frames(const std::filesystem::path& path,
                                          const FrameFn& on_frame,
                                          const HeaderFn& on_header = {});

// The error for a frame that did not decode: BadRecord, or Io (ENOMEM) when memory ran out.
WalError decode_failure(const std::filesystem::path& path, std::uint64_t offset,
                        const lorimet::core::journal::DecodeError& error);

// Reads and decodes every whole frame, stopping at a torn tail. Running out of memory is an
// Io error (ENOMEM), never an exception.
[[nodiscard]] std::expected<Replay, WalError> read(const std::filesystem::path& path);

// Seeks to offset 0 of an open file and checks its 16-byte header; gives its generation
// (bytes 12-15: how many times a fold started the log anew; 0 for a log never restarted).
[[nodiscard]]
std::expected<std::uint32_t, WalError> read_header(int fd, const std::filesystem::path& path);

// Cuts the file to `length` and forces the cut to the disk.
[[nodiscard]]
std::expected<void, WalError> truncate(const std::filesystem::path& path, std::uint64_t length);

// How many whole frames (length within the limit, checksum matching) the file at `path` holds
// from `from` on, looking past bytes that start no whole frame: after a frame that failed at
// `from`, the records that follow it. None follow a torn tail; some follow damage.
[[nodiscard]]
std::expected<std::uint64_t, WalError> whole_frames_from(const std::filesystem::path& path,
                                                         std::uint64_t from);

// Copies the bytes from `from` to the end of the log into a new file beside it
// (`lorimet.wal.cut-<from>`, or with a further `.N` when taken), mode 0600, synced, so that
// cutting a damaged tail loses nothing: the copy and its name are synced, or the copy is
// removed and the call fails. Returns the copy's path.
[[nodiscard]]
std::expected<std::filesystem::path, WalError> save_tail(const std::filesystem::path& path,
                                                         std::uint64_t from);

// A copy of what an open cut off the log (`lorimet.wal.cut-<offset>[.N]`, see save_tail).
struct SetAside {
  std::filesystem::path copy;
  std::uint64_t offset = 0;         // where the log was cut
  std::uint64_t bytes = 0;          // the copy's length
  std::uint64_t whole_records = 0;  // whole records after the one that failed at the cut
  // Whole records follow the record that failed: the log was damaged there, and they were set
  // aside with it. Else it was a torn tail: a final record never written whole.
  bool damaged() const { return whole_records > 0; }
  // What was set aside and where, as one clause: "7 records (2104 bytes) cut off the log at
  // offset 1234 were set aside in {copy} and not replayed: the first is damaged, and 6 whole
  // record(s) follow it", or "an incomplete final record (9 bytes) cut off the log at offset
  // 1234 was kept in {copy}".
  std::string text() const;
  // {"copy": path, "offset": n, "bytes": n, "whole_records": n, "damaged": bool, "text": text()}
  support::json::Value to_json() const;
};

// Every copy of a cut beside the log in `dir`, ordered by offset, then by name. Copies that
// cannot be read are left out; none when the directory cannot be read.
std::vector<SetAside> set_aside(const std::filesystem::path& dir);

// The open log. It has no lock of its own; its owner serialises every call
// (doc/locks.md#the-store).
class Wal {
 public:
  // Opens the log for appending, creating it when missing. A log that ends in a torn or
  // damaged frame is refused: a frame appended after it would be acknowledged and then lost
  // with the tail on the next read. The frames are read to check this unless `verified_end`
  // says a read of the whole log just accepted exactly the file as it is.
  // A new log gets `new_generation` in its header; the header and the log's name reach the disk
  // before the open succeeds (a new log whose name could not be synced is removed again).
  [[nodiscard]]
  static std::expected<Wal, WalError> open(const std::filesystem::path& path,
                                           FsyncPolicy policy,
                                           std::optional<std::uint64_t> verified_end = {},
                                           std::uint32_t new_generation = 0);

  Wal(Wal&& other) noexcept;
  Wal& operator=(Wal&& other) noexcept;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  ~Wal();  // a last flush, errors ignored; then the file is closed

  // Encodes, frames and writes the record; under `always` forces it to disk. On any
  // failure the frame is removed again.
  [[nodiscard]] std::expected<void, WalError> append(const Record& record);
  // The same for an already encoded record.
  [[nodiscard]] std::expected<void, WalError> append_payload(std::string_view payload);
  // When dirty, forces the file to the disk; otherwise does nothing.
  [[nodiscard]] std::expected<void, WalError> flush();

  // The pieces `append` is made of, for an owner that commits the syncs of several
  // writers together. write_frame writes one frame (cut back on failure) and returns the
  // file's new end; cut_back removes everything past `length` and forces that to disk,
  // marking the log unusable if it cannot; note_synced records that a sync started when
  // the file ended at `end` succeeded.
  [[nodiscard]] std::expected<std::uint64_t, WalError> write_frame(std::string_view payload);
  // The same for several records with one write: all of them, or (cut back) none.
  [[nodiscard]]
  std::expected<std::uint64_t, WalError> write_frames(std::span<const std::string> payloads);
  [[nodiscard]] std::expected<void, WalError> cut_back(std::uint64_t length);
  void note_synced(std::uint64_t end);
  // Starts the log anew from `from` (a frame boundary; what lies before it is in a snapshot):
  // a file holding the next generation's header and the frames from `from` on is written
  // beside the log, synced, and renamed over it, and the directory synced. Before the rename a
  // failure changes nothing; after it, the log is the new file (and refuses appends if the
  // directory could not be synced).
  [[nodiscard]] std::expected<void, WalError> restart_from(std::uint64_t from);

  const std::filesystem::path& path() const { return path_; }
  FsyncPolicy policy() const { return policy_; }
  std::uint64_t appended() const { return appended_; }
  bool dirty() const { return dirty_; }
  int fd() const { return fd_.get(); }
  std::uint64_t end() const { return end_; }
  std::uint64_t synced_end() const { return synced_end_; }
  std::uint32_t generation() const { return generation_; }
  // True after a failed append whose frame could not be removed (or a new log whose name could
  // not be synced): appends are refused.
  bool broken() const { return broken_; }
  // What every append gets once broken(): "cannot append to {path}: an earlier failed write
  // could not be undone ({why}); open the data directory again".
  WalError refusal() const;
  // True once the file has no name left (it was removed, alone or with its directory): what
  // is written to it now is never read again. A file that cannot be looked at counts as named.
  bool removed() const;
  // Wal { path: "...", file: File { fd: 3 }, policy: Always, appended: 0, dirty: false }
  std::string debug() const;

 private:
  Wal() = default;
  void close_quietly() noexcept;

  std::filesystem::path path_;
  support::OwnedFd fd_;
  FsyncPolicy policy_;
  std::uint64_t appended_ = 0;
  bool dirty_ = false;
  std::uint64_t end_ = 0;         // where the next frame goes
  std::uint64_t synced_end_ = 0;  // everything before this is on the disk
  std::uint32_t generation_ = 0;
  bool broken_ = false;
  std::uint64_t broken_at_ = 0;  // when broken: where the file should have been cut
  std::string broken_cause_;
};

}  // namespace lorimet::persist::wal
