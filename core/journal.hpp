#pragma once
// Journal records: how every change is described to durable storage, their byte encoding and
// decoder, and the Journal interface the engine hands records to before a change takes effect.
// Layout: doc/formats.md#journal-records (no framing, checksum or version of its own).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/entry.hpp"
#include "core/id.hpp"

namespace lorimet::core::journal {

// One journal record.
struct Record {
  // Tag 1: a commit on `branch`. Carries neither the id nor the entries: replay recomputes the
  // id and rebuilds the entries from the first parent.
  struct Commit {
    std::string branch;
    std::vector<id::CommitId> parents;
    std::uint64_t seq = 0;
    std::optional<std::string> message;
    std::vector<entry::Op> ops;
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  // Tag 2: a branch created at a commit. Tag 5: the same for a fork, naming the branch it was
  // made from (`source`), which a lesson from the fork goes to; logs written before it have
  // only tag 2.
  struct Fork {
    std::string name;
    id::CommitId commit;
    std::optional<std::string> source = std::nullopt;
    friend bool operator==(const Fork&, const Fork&) = default;
  };
  // Tag 3: a branch discarded.
  struct Discard {
    std::string name;
    friend bool operator==(const Discard&, const Discard&) = default;
  };
  // Tag 4: a branch head moved to a commit (fast-forward).
  struct Move {
    std::string name;
    id::CommitId commit;
    friend bool operator==(const Move&, const Move&) = default;
  };

  std::variant<Commit, Fork, Discard, Move> v;

  Record(Commit c) : v(std::move(c)) {}
  Record(Fork f) : v(std::move(f)) {}
  Record(Discard d) : v(std::move(d)) {}
  Record(Move m) : v(std::move(m)) {}

  static constexpr std::uint8_t kForkFromTag = 5;
  std::uint8_t tag() const noexcept {
    if (const auto* f = std::get_if<Fork>(&v); f != nullptr && f->source) return kForkFromTag;
    return static_cast<std::uint8_t>(v.index() + 1);
  }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&v); }

  friend bool operator==(const Record&, const Record&) = default;
};

// Why bytes did not decode. Offsets are from the start of the record.
struct DecodeError {
  struct Truncated {
    std::uint64_t offset = 0;
    std::uint64_t wanted = 0;
    friend bool operator==(const Truncated&, const Truncated&) = default;
  };
  struct UnknownTag {
    std::string_view what;  // "record", "operation", "embedding presence",
                            // "optional string presence" or "optional number presence"
    std::uint8_t tag = 0;
    std::uint64_t offset = 0;
    friend bool operator==(const UnknownTag&, const UnknownTag&) = default;
  };
  struct BadUtf8 {
    std::uint64_t offset = 0;  // where the text's length field begins
    friend bool operator==(const BadUtf8&, const BadUtf8&) = default;
  };
  struct TrailingBytes {
    std::uint64_t count = 0;
    friend bool operator==(const TrailingBytes&, const TrailingBytes&) = default;
  };
  struct CountTooLarge {
    std::uint64_t claimed = 0;
    friend bool operator==(const CountTooLarge&, const CountTooLarge&) = default;
  };
  // Not a fault of the bytes: memory ran out while decoding them.
  struct OutOfMemory {
    friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
  };

  std::variant<Truncated, UnknownTag, BadUtf8, TrailingBytes, CountTooLarge, OutOfMemory> v;

  DecodeError(Truncated e) : v(e) {}
  DecodeError(UnknownTag e) : v(e) {}
  DecodeError(BadUtf8 e) : v(e) {}
  DecodeError(TrailingBytes e) : v(e) {}
  DecodeError(CountTooLarge e) : v(e) {}
  DecodeError(OutOfMemory e) : v(e) {}

  std::string to_string() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::ostream& operator<<(std::ostream& os, const DecodeError& e);

template <class T>
using Decoded = std::expected<T, DecodeError>;

// A cursor over a record's bytes. Every read advances past what it consumed; a failed read
// reports the first problem and leaves the position unspecified.
class Reader {
 public:
  explicit Reader(std::string_view bytes) noexcept : bytes_(bytes) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  Decoded<std::uint8_t> u8();
  Decoded<float> f32();   // the bit pattern as stored
  Decoded<std::uint64_t> u64();
  Decoded<std::uint64_t> count();  // a list length no larger than the bytes after it
  Decoded<std::string> str();      // a length-prefixed UTF-8 text
  Decoded<std::optional<std::string>> opt_str();
  Decoded<std::optional<std::uint64_t>> opt_u64();
  // `n` raw bytes, or Truncated at the current position.
  Decoded<std::string_view> bytes(std::size_t n);
  Decoded<id::CommitId> commit_id();

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The record's byte form. Never fails.
std::string encode(const Record& record);
// The length of encode(record), without building it.
std::size_t encoded_size(const Record& record);
// The length of a Fork record of `name`, naming `source` when there is one.
std::size_t fork_record_size(std::string_view name, std::optional<std::string_view> source);
// The length of a Commit record with these fields.
std::size_t commit_record_size(std::string_view branch, std::size_t parents,
                               const std::optional<std::string>& message,
                               std::span<const entry::Op> ops);
// Exactly one record from the whole buffer.
Decoded<Record> decode(std::string_view bytes);
// One op at the reader's position.
Decoded<entry::Op> decode_op(Reader& reader);

// How far Journal::append_all got: the first `accepted` records are in the journal and none
// after them; `error` says why it stopped, absent when every record was taken. `kept_out` says
// that nothing of the refused records is in the journal or can be read back from it (they were
// refused before a byte of them was written, or what was written was taken out again); when it
// is false a refused record may still come back when the journal is read.
struct Appended {
  std::size_t accepted = 0;
  std::optional<std::string> error;
  bool kept_out = false;
};

// Where the engine hands every change before it takes effect. Shared, used from any thread,
// and never calls back into the engine from an append. The engine's writer queue hands it one
// batch at a time (doc/locks.md#the-writer-queue).
class Journal {
 public:
  virtual ~Journal() = default;
  // Success, or a failure text that reaches the caller of the refused operation unchanged.
  [[nodiscard]] virtual std::expected<void, std::string> append(const Record& record) = 0;
  // The records of one batch, in order. A journal that writes them together (one write, one
  // sync) takes all or none; this default appends them one by one and stops at the first
  // refusal, so the records before it stay.
  virtual Appended append_all(std::span<const Record> records);
  // A short description for debugging output.
  virtual std::string describe() const { return "Journal"; }
};

}  // namespace lorimet::core::journal
