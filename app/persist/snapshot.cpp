/*
 * Reads and writes the snapshot file: an 8-byte magic, a u32 version, a body, and an 8-byte
 * checksum taken from a BLAKE3 digest of everything before it. `encode` always writes version 7,
 * whose header stores the checksum's offset and which adds an answers section with a checksum of
 * its own. `parse` accepts seven versions. The first is read here as branches and log records;
 * every later one goes to `parse_folded`, which reads the cover, retention, graph batches and
 * sums, the folded branches and the kept commits, decoded by `decode_commit` or
 * `decode_earlier_commit`. Answers that fail their checks are set aside and never fail the parse.
 * `write` replaces the file through a temporary file, and `read` turns running out of memory into
 * an ENOMEM error.
 */
#include "app/persist/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <unordered_map>

#include <fmt/format.h>

#include "app/persist/graph.hpp"
#include "app/persist/wal.hpp"
#include "core/wire.hpp"
#include "support/fs.hpp"
#include "support/blake3.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::persist::snapshot {
namespace {

// Reads little-endian bytes of any width up to 8, starting from the last byte: the bytes 01 02
// give 0x0201.
std::uint64_t le(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

}  // namespace

std::string SnapshotError::versions_read() {
  return fmt::format("versions {}, {}, {}, {}, {}, {} and {}", kVersion, kFoldedVersion, kEdgedVersion,
                     kGraphVersion, kSummedVersion, kSourcedVersion, kAnsweredVersion);
}

std::string SnapshotError::damage(const Fields& f) {
  return fmt::format("the snapshot at {} could not be read: {}", f.context, f.detail);
}

std::expected<std::string_view, SnapshotError> Cursor::take(std::size_t n) {
  // Comparing what is left against `n` avoids the overflow that `pos_ + n` could cause with a huge
  // claimed length.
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

// A version 3 snapshot's flags: the history was folded by an earlier build too.
constexpr std::uint32_t kEarlierFolds = 1;

// Version 7: where the snapshot's checksum is (a u64 at this offset), which the answers follow.
constexpr std::size_t kChecksumAt = 32;
// 40 bytes: the magic (8), version (4), cover generation (4), cover offset (8) and retention (8)
// take the first 32, and the u64 checksum offset follows them.
constexpr std::size_t kAnsweredHeader = kChecksumAt + 8;
// An answer's word: how many bases it names, and its flags.
constexpr std::uint32_t kNoAnswer = 1u << 31;  // none kept for the pair
constexpr std::uint32_t kRefused = 1u << 30;   // the search refused (history not known)
// The low 30 bits of an answer's word count its bases: a refused answer with 3 bases is written as
// 0x40000003.
constexpr std::uint32_t kBaseCount = kRefused - 1;

// The first 8 bytes of the BLAKE3 digest of `parts`, one after another, read little-endian.
std::uint64_t checksum(std::initializer_list<std::string_view> parts) {
  support::Blake3 hasher;
  for (std::string_view p : parts) hasher.update(p);
  const auto digest = hasher.finish();
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | digest[static_cast<std::size_t>(i)];
  return v;
}

// The forms of a commit in a version 2 or 3 snapshot.
constexpr std::uint8_t kBuiltOnParent = 1;  // its entries are its first parent's, ops applied
constexpr std::uint8_t kWhole = 2;          // its entries follow (its first parent was folded)

// A version 4 commit's flags.
constexpr std::uint8_t kWholeFlag = 1;   // its entries follow (its first parent is not held)
constexpr std::uint8_t kPinnedFlag = 2;  // kept for merges and forks

// One length-prefixed record of a snapshot, no longer than a frame of the log.
std::expected<std::string_view, SnapshotError> record_bytes(Cursor& cur, const std::string& path) {
  // The length is checked against the log's frame limit before `take`, so a damaged length is
  // reported as too large rather than as an early end of the file.
  auto len = cur.u32();
  if (!len) return std::unexpected(len.error());
  if (*len > wal::kMaxRecord)
    return std::unexpected(SnapshotError::damaged(
        path, fmt::format("a record in the snapshot claims {} bytes, over the {}-byte limit",
                          *len, wal::kMaxRecord)));
  return cur.take(*len);
}
}  // namespace

// Every std::bad_alloc from parsing, including a decoder's OutOfMemory that is rethrown below,
// becomes an Io error carrying ENOMEM.
std::expected<Snapshot, SnapshotError> parse(std::string_view bytes, const std::string& path) {
  try {
    return parse_or_throw(bytes, path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(SnapshotError::io("cannot read " + path, ENOMEM));
  }
}

namespace {
std::expected<Snapshot, SnapshotError> parse_folded(std::string_view body, const std::string& path,
                                                    std::uint32_t version);
void parse_answers(Snapshot& snap, std::string_view bytes, std::size_t sum_at, const std::string& path);

std::expected<Snapshot, SnapshotError> parse_or_throw(std::string_view bytes,
                                                      const std::string& path) {
  if (bytes.size() < 16 || bytes.substr(0, 8) != kMagic)
    return std::unexpected(SnapshotError::bad_magic(path));
  auto version = static_cast<std::uint32_t>(le(bytes.substr(8, 4)));
  if (version != kVersion && version != kFoldedVersion && version != kEdgedVersion && version != kGraphVersion &&
      version != kSummedVersion && version != kSourcedVersion && version != kAnsweredVersion)
    return std::unexpected(SnapshotError::version(path, version));
  const auto mismatch = [&] {
    return SnapshotError::damaged(path, "the checksum does not match; the file is incomplete or damaged");
  };
  // At least 16 bytes, so the checksum never overlaps the magic. In version 7 the header says
  // where it is, and the answers follow it under a checksum of their own.
  std::size_t sum_at = bytes.size() - 8;
  // A version 7 file needs at least 48 bytes, and its stored offset must fall between 40 and size
  // - 8: in a 100-byte file the checksum may start anywhere from 40 to 92.
  if (version == kAnsweredVersion) {
    if (bytes.size() < kAnsweredHeader + 8) return std::unexpected(mismatch());
    const std::uint64_t at = le(bytes.substr(kChecksumAt, 8));
    if (at < kAnsweredHeader || at > bytes.size() - 8) return std::unexpected(mismatch());
    sum_at = static_cast<std::size_t>(at);
  }
  const std::string_view body = bytes.substr(0, sum_at);
  const std::string_view sum = bytes.substr(sum_at, 8);
  // The body includes the stored checksum offset at byte 32, so a damaged offset either points
  // outside the allowed range or fails this check.
  if (checksum({body}) != le(sum)) return std::unexpected(mismatch());
  if (version != kVersion) {
    auto snap = parse_folded(body, path, version);
    // Answers are read only after the rest has parsed, and a problem with them never turns the
    // result into an error.
    if (snap && version == kAnsweredVersion) parse_answers(*snap, bytes, sum_at, path);
    return snap;
  }

  Snapshot snap;
  // Reading starts at offset 12, after the magic and the version.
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
    // A branch name that appears twice keeps the number of its last occurrence.
    snap.branches.insert_or_assign(std::string(*name), *number);
  }
  auto m = cur.u64();
  if (!m) return std::unexpected(m.error());
  // The reservation is capped at 1024, so a damaged count cannot allocate a huge vector before any
  // record has been read.
  snap.records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*m, 1024)));
  for (std::uint64_t i = 0; i < *m; ++i) {
    auto rec_bytes = record_bytes(cur, path);
    if (!rec_bytes) return std::unexpected(rec_bytes.error());
    auto rec = lorimet::core::journal::decode(*rec_bytes);
    // Out-of-memory from the decoder is rethrown, so `parse` reports it as ENOMEM and not as
    // damage.
    if (!rec && std::holds_alternative<lorimet::core::journal::DecodeError::OutOfMemory>(rec.error().v))
      throw std::bad_alloc();
    if (!rec)
      return std::unexpected(SnapshotError::damaged(
          path, "a record in the snapshot could not be read: " + rec.error().to_string()));
    snap.records.push_back(std::move(*rec));
  }
  return snap;
}

namespace core = lorimet::core;
using core::journal::DecodeError;
using core::journal::Reader;

// The entries of a commit kept whole: Put ops with their created and last-access sequences.
core::journal::Decoded<core::commit::EntryMap> decode_entries(Reader& r) {
  core::commit::EntryMap entries;
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  for (std::uint64_t i = 0; i < *n; ++i) {
    const std::size_t at = r.position();
    auto op = core::journal::decode_op(r);
    if (!op) return std::unexpected(op.error());
    const auto* put = op->put();
    if (!put) return std::unexpected(DecodeError::UnknownTag{"entry", static_cast<std::uint8_t>(op->kind()), at});
    auto created = r.u64();
    if (!created) return std::unexpected(created.error());
    auto last = r.u64();
    if (!last) return std::unexpected(last.error());
    auto e = std::make_shared<core::entry::Entry>();
    e->value = put->value.value;
    e->embedding = put->value.embedding;
    e->importance = put->value.importance;
    e->ttl_commits = put->value.ttl_commits;
    e->meta = put->value.meta;
    e->created_seq = *created;
    e->last_access_seq = *last;
    e->accounted_size = core::entry::accounted_size(put->key, *e);
    entries.set(put->key, std::move(e));
  }
  return entries;
}

core::journal::Decoded<void> decode_ids(Reader& r, std::vector<core::id::CommitId>& into) {
  auto n = r.u64();
  if (!n) return std::unexpected(n.error());
  // Each id takes 32 bytes, so a count above what is left divided by 32 cannot be real: 100 bytes
  // left allow at most 3 ids.
  if (*n > r.remaining() / 32) return std::unexpected(DecodeError::CountTooLarge{*n});
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto id = r.commit_id();
    if (!id) return std::unexpected(id.error());
    into.push_back(*id);
  }
  return {};
}

// A commit's parents, sequence, message and ops, as every version writes them.
core::journal::Decoded<void> decode_change(Reader& r, core::db::Db::Restored& out) {
  std::vector<core::id::CommitId> parents;
  if (auto p = decode_ids(r, parents); !p) return std::unexpected(p.error());
  out.parents = core::commit::ParentList(std::span<const core::id::CommitId>(parents));
  auto seq = r.u64();
  if (!seq) return std::unexpected(seq.error());
  out.seq = *seq;
  auto message = r.opt_str();
  if (!message) return std::unexpected(message.error());
  out.message = std::move(*message);
  auto ops = r.count();
  if (!ops) return std::unexpected(ops.error());
  out.ops.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*ops, 1024)));
  for (std::uint64_t i = 0; i < *ops; ++i) {
    auto op = core::journal::decode_op(r);
    if (!op) return std::unexpected(op.error());
    out.ops.push_back(std::move(*op));
  }
  return {};
}

// One commit of a version 4 snapshot.
core::journal::Decoded<core::db::Db::Restored> decode_commit(std::string_view bytes) {
  Reader r(bytes);
  core::db::Db::Restored out;
  auto flags = r.u8();
  if (!flags) return std::unexpected(flags.error());
  // Only the two known bits may be set, so any flags value above 3 is refused.
  if (*flags > (kWholeFlag | kPinnedFlag)) return std::unexpected(DecodeError::UnknownTag{"commit flags", *flags, 0});
  out.pinned = *flags & kPinnedFlag;
  const std::size_t at = r.position();
  auto number = r.u64();
  if (!number) return std::unexpected(number.error());
  if (*number > core::graph::kNone) return std::unexpected(DecodeError::UnknownTag{"graph node", 0xFF, at});
  out.number = static_cast<core::graph::Number>(*number);
  if (auto c = decode_change(r, out); !c) return std::unexpected(c.error());
  auto generation = r.u64();
  if (!generation) return std::unexpected(generation.error());
  out.generation = *generation;
  if (*flags & kWholeFlag) {
    auto entries = decode_entries(r);
    if (!entries) return std::unexpected(entries.error());
    out.entries = std::move(*entries);
  }
  // Leftover bytes are refused, so the length written before each commit has to match its content
  // exactly.
  if (r.remaining() > 0) return std::unexpected(DecodeError::TrailingBytes{r.remaining()});
  return out;
}

// One commit of a version 2 or 3 snapshot. What those folds named of the history they dropped
// is read over: that history is not known. Every commit stays held until the next fold.
core::journal::Decoded<core::db::Db::Restored> decode_earlier_commit(std::string_view bytes,
                                                                     std::uint32_t version) {
  Reader r(bytes);
  core::db::Db::Restored out;
  out.pinned = true;
  auto form = r.u8();
  if (!form) return std::unexpected(form.error());
  if (*form != kBuiltOnParent && *form != kWhole)
    return std::unexpected(DecodeError::UnknownTag{"commit form", *form, 0});
  if (auto c = decode_change(r, out); !c) return std::unexpected(c.error());
  std::vector<core::id::CommitId> gone;
  if (auto g = decode_ids(r, gone); !g) return std::unexpected(g.error());
  if (auto t = decode_ids(r, out.below); !t) return std::unexpected(t.error());
  if (version >= kEdgedVersion) {
    auto generation = r.u64();
    if (!generation) return std::unexpected(generation.error());
    out.generation = *generation;
    std::size_t at = r.position();
    auto first = r.u8();
    if (!first) return std::unexpected(first.error());
    if (*first > 1) return std::unexpected(DecodeError::UnknownTag{"first-parent line presence", *first, at});
    if (*first == 1) {
      auto id = r.commit_id();
      if (!id) return std::unexpected(id.error());
      out.first_kept = *id;
    }
    std::vector<core::id::CommitId> line;
    if (auto l = decode_ids(r, line); !l) return std::unexpected(l.error());
    auto n = r.u64();
    if (!n) return std::unexpected(n.error());
    // An edge commit takes at least its id, its depth, its generation and its parents' count.
    if (*n > r.remaining() / 49) return std::unexpected(DecodeError::CountTooLarge{*n});
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto id = r.commit_id();
      if (!id) return std::unexpected(id.error());
      at = r.position();
      auto depth = r.u8();
      if (!depth) return std::unexpected(depth.error());
      if (*depth == 0 || *depth > 8) return std::unexpected(DecodeError::UnknownTag{"edge depth", *depth, at});
      auto generation = r.u64();
      if (!generation) return std::unexpected(generation.error());
      std::vector<core::id::CommitId> parents;
      if (auto p = decode_ids(r, parents); !p) return std::unexpected(p.error());
    }
  }
  if (*form == kWhole) {
    auto entries = decode_entries(r);
    if (!entries) return std::unexpected(entries.error());
    out.entries = std::move(*entries);
  }
  if (r.remaining() > 0) return std::unexpected(DecodeError::TrailingBytes{r.remaining()});
  return out;
}

// After the version come the cover's u32 generation and u64 offset, then the u64 retention, and
// then fields that depend on the version.
std::expected<Snapshot, SnapshotError> parse_folded(std::string_view body, const std::string& path,
                                                    std::uint32_t version) {
  Snapshot snap;
  snap.version = version;
  Cursor cur(body, 12, path);
  auto generation = cur.u32();
  if (!generation) return std::unexpected(generation.error());
  auto offset = cur.u64();
  if (!offset) return std::unexpected(offset.error());
  snap.cover = Cover{*generation, *offset};
  auto retention = cur.u64();
  if (!retention) return std::unexpected(retention.error());
  snap.retention = *retention;
  // This still has to be read to move the cursor past the header, even though its value was
  // already checked.
  if (version == kAnsweredVersion) (void)cur.u64();  // where the checksum is: read already
  // The edged version carries a flags word that is only checked; any bit other than kEarlierFolds
  // marks the file as damaged.
  if (version == kEdgedVersion) {
    const std::size_t at = cur.position();
    auto flags = cur.u32();
    if (!flags) return std::unexpected(flags.error());
    if (*flags > kEarlierFolds)
      return std::unexpected(SnapshotError::damaged(path, fmt::format("unknown snapshot flags {} at offset {}", *flags, at)));
  } else if (version >= kGraphVersion) {
    auto batches = cur.u32();
    if (!batches) return std::unexpected(batches.error());
    for (std::uint32_t i = 0; i < *batches; ++i) {
      const std::size_t at = cur.position();
      auto end = cur.u32();
      if (!end) return std::unexpected(end.error());
      // Batch ends must rise strictly; the last one tells how many graph nodes the snapshot names.
      if (!snap.graph_ends.empty() && *end <= snap.graph_ends.back())
        return std::unexpected(SnapshotError::damaged(
            path, fmt::format("the history graph's batches end out of order at offset {}", at)));
      snap.graph_ends.push_back(*end);
    }
    if (version >= kSummedVersion) {
      const std::size_t at = cur.position();
      auto count = cur.u32();
      if (!count) return std::unexpected(count.error());
      const core::graph::Number named = snap.graph_ends.empty() ? 0 : snap.graph_ends.back();
      // The number of sums must match what graph::stretches gives for the named node count, which
      // is 0 when there are no batches.
      if (*count != graph::stretches(named))
        return std::unexpected(SnapshotError::damaged(
            path, fmt::format("{} checksums of the history graph's {} nodes at offset {}", *count, named, at)));
      std::vector<std::uint64_t> sums;
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto sum = cur.u64();
        if (!sum) return std::unexpected(sum.error());
        sums.push_back(*sum);
      }
      snap.graph_sums = std::move(sums);
    }
  }
  auto n = cur.u32();
  if (!n) return std::unexpected(n.error());
  auto id = [&]() -> std::expected<core::id::CommitId, SnapshotError> {
    auto b = cur.take(32);
    if (!b) return std::unexpected(b.error());
    core::id::CommitId::Bytes raw;
    std::copy(b->begin(), b->end(), reinterpret_cast<char*>(raw.data()));
    return core::id::CommitId(raw);
  };
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto len = cur.u32();
    if (!len) return std::unexpected(len.error());
    auto name = cur.take(*len);
    if (!name) return std::unexpected(name.error());
    if (!support::unicode::valid_utf8(*name))
      return std::unexpected(
          SnapshotError::damaged(path, "a branch name in the snapshot is not valid UTF-8"));
    auto forked_at = id();
    if (!forked_at) return std::unexpected(forked_at.error());
    auto head = id();
    if (!head) return std::unexpected(head.error());
    auto floor = cur.u64();
    if (!floor) return std::unexpected(floor.error());
    std::optional<std::string> source;
    // From the sourced version on, each branch has a presence byte, 0 or 1, and a length-prefixed
    // source name when it is 1.
    if (version >= kSourcedVersion) {
      auto presence = cur.take(1);
      if (!presence) return std::unexpected(presence.error());
      if (presence->front() == 1) {
        auto length = cur.u32();
        if (!length) return std::unexpected(length.error());
        auto text = cur.take(*length);
        if (!text) return std::unexpected(text.error());
        if (!support::unicode::valid_utf8(*text))
          return std::unexpected(
              SnapshotError::damaged(path, "a branch name in the snapshot is not valid UTF-8"));
        source = std::string(*text);
      } else if (presence->front() != 0) {
        return std::unexpected(SnapshotError::damaged(
            path, fmt::format("unknown source presence {} at offset {}",
                              static_cast<unsigned char>(presence->front()), cur.position() - 1)));
      }
    }
    snap.folded_branches.push_back({std::string(*name), *forked_at, *head, *floor, std::move(source)});
  }
  auto m = cur.u64();
  if (!m) return std::unexpected(m.error());
  snap.commits.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*m, 1024)));
  for (std::uint64_t i = 0; i < *m; ++i) {
    // A commit with its entries holds a whole key space: no frame limit here (the file is
    // in memory and checked already; `take` reads nothing beyond it).
    auto len = cur.u64();
    if (!len) return std::unexpected(len.error());
    auto bytes = cur.take(*len);
    if (!bytes) return std::unexpected(bytes.error());
    // Graph versions use the flag-based commit layout, and older versions use the form-based one.
    auto c = version >= kGraphVersion ? decode_commit(*bytes) : decode_earlier_commit(*bytes, version);
    if (!c && std::holds_alternative<DecodeError::OutOfMemory>(c.error().v)) throw std::bad_alloc();
    if (!c)
      return std::unexpected(SnapshotError::damaged(
          path, "a commit in the snapshot could not be read: " + c.error().to_string()));
    snap.commits.push_back(std::move(*c));
  }
  return snap;
}

// The answers of a version 7 snapshot, after its checksum at `sum_at` (which matched): kept in
// `snap` when they match their own checksum, which covers the snapshot's too (so they are this
// snapshot's), and fit its branches; else set aside, with why. They can be worked out again.
void parse_answers(Snapshot& snap, std::string_view bytes, std::size_t sum_at, const std::string& path) {
  const std::size_t begin = sum_at + 8;
  auto unusable = [&](std::string why) {
    snap.answers.reset();
    snap.answers_unusable = std::move(why);
  };
  // Subtracting from `begin` cannot underflow, because `sum_at` is at most size - 8.
  if (bytes.size() - begin < 8) return unusable("the file ends before their checksum");
  const std::size_t end = bytes.size() - 8;
  // The checksum covers the snapshot's own checksum bytes followed by the answers, which is how
  // `encode` computes it, so answers copied from another snapshot do not match.
  if (checksum({bytes.substr(sum_at, 8), bytes.substr(begin, end - begin)}) != le(bytes.substr(end)))
    return unusable("they do not match their checksum; the file is incomplete or damaged");
  Cursor cur(bytes.substr(0, end), begin, path);
  const std::uint64_t n = snap.folded_branches.size();
  // One answer for each unordered pair of branches: 4 branches give 6.
  const std::uint64_t want = n < 2 ? 0 : n * (n - 1) / 2;
  auto pairs = cur.u64();
  if (!pairs) return unusable(pairs.error().reason());
  if (*pairs != want)
    return unusable(fmt::format("they are for {} pairs of branches, and the snapshot has {} branches", *pairs, n));
  auto count = cur.u32();
  if (!count) return unusable(count.error().reason());
  // Widening to size_t before multiplying keeps a large count from wrapping around in 32 bits.
  auto table = cur.take(std::size_t{32} * *count);
  if (!table) return unusable(table.error().reason());
  std::vector<core::id::CommitId> ids;
  ids.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    core::id::CommitId::Bytes raw;
    std::copy_n(table->data() + std::size_t{32} * i, 32, reinterpret_cast<char*>(raw.data()));
    ids.emplace_back(raw);
  }
  std::vector<std::optional<core::db::Db::Folded::Answer>> answers;
  // Every answer takes at least one 4-byte word, so the bytes left bound the reservation.
  answers.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, (end - cur.position()) / 4)));
  for (std::uint64_t p = 0; p < want; ++p) {
    const std::size_t at = cur.position();
    auto word = cur.u32();
    if (!word) return unusable(word.error().reason());
    if (*word & kNoAnswer) {
      // A no-answer word must carry no other bits and no base count.
      if (*word != kNoAnswer) return unusable(fmt::format("unknown answer flags at offset {}", at));
      answers.emplace_back();
      continue;
    }
    core::db::Db::Folded::Answer a;
    a.known = !(*word & kRefused);
    const std::uint32_t k = *word & kBaseCount;
    // The base count is checked against the words left before the loop reads any of them.
    if (k > (end - cur.position()) / 4)
      return unusable(fmt::format("the answer at offset {} names {} bases, which the file cannot hold", at, k));
    for (std::uint32_t b = 0; b < k; ++b) {
      auto index = cur.u32();
      if (!index) return unusable(index.error().reason());
      if (*index >= ids.size())
        return unusable(fmt::format("the answer at offset {} names base {} of a table of {}", at, *index, ids.size()));
      a.bases.push_back(ids[*index]);
    }
    answers.emplace_back(std::move(a));
  }
  if (cur.position() != end) return unusable(fmt::format("{} byte(s) are left over after them", end - cur.position()));
  snap.answers = std::move(answers);
}

}  // namespace

// Writes version 7. The checksum offset is written as 0 first and patched once the body's length
// is known, so the body checksum covers the real offset. Each kept commit is encoded into `item`
// and then written with a u64 length prefix.
std::string encode(const core::db::Db::Folded& folded, Cover cover, std::uint64_t retention,
                   std::span<const core::graph::Number> graph_ends, std::span<const std::uint64_t> graph_sums) {
  using namespace core::wire;
  auto put_id = [](std::string& out, const core::id::CommitId& id) {
    out.append(reinterpret_cast<const char*>(id.bytes().data()), 32);
  };
  std::string out(kMagic);
  put_u32(out, kAnsweredVersion);
  put_u32(out, cover.generation);
  put_u64(out, cover.offset);
  put_u64(out, retention);
  put_u64(out, 0);  // where the checksum goes, set below
  put_u32(out, static_cast<std::uint32_t>(graph_ends.size()));
  for (const core::graph::Number end : graph_ends) put_u32(out, end);
  put_u32(out, static_cast<std::uint32_t>(graph_sums.size()));
  for (const std::uint64_t sum : graph_sums) put_u64(out, sum);
  put_u32(out, static_cast<std::uint32_t>(folded.branches.size()));
  for (const auto& b : folded.branches) {
    put_u32(out, static_cast<std::uint32_t>(b.name.size()));
    out.append(b.name);
    put_id(out, b.forked_at);
    put_id(out, b.head);
    put_u64(out, b.floor);
    put_u8(out, b.source ? 1 : 0);
    if (b.source) {
      put_u32(out, static_cast<std::uint32_t>(b.source->size()));
      out.append(*b.source);
    }
  }
  put_u64(out, folded.kept.size());
  std::string item;
  for (const auto& k : folded.kept) {
    const core::commit::Commit& c = *k.commit;
    item.clear();
    put_u8(item, static_cast<std::uint8_t>((k.whole ? kWholeFlag : 0) | (k.pinned ? kPinnedFlag : 0)));
    put_u64(item, k.number);
    put_u64(item, c.parents.size());
    for (const auto& p : c.parents) put_id(item, p);
    put_u64(item, c.seq);
    put_opt_text(item, c.message);
    put_u64(item, c.ops.size());
    for (const auto& op : c.ops) op.encode_to(item);
    put_u64(item, c.generation);
    if (k.whole) {
      put_u64(item, c.entries.size());
      for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
        const core::entry::Entry& e = *it.value();
        core::entry::Op(core::entry::Op::Put{it.key(), core::entry::Value::from(e)}).encode_to(item);
        put_u64(item, e.created_seq);
        put_u64(item, e.last_access_seq);
      }
    }
    put_u64(out, item.size());
    out.append(item);
  }
  {
    std::string at;
    put_u64(at, out.size());
    // The offset equals the body's length, which is where the checksum is appended next.
    out.replace(kChecksumAt, 8, at);
  }
  const std::size_t sum_at = out.size();
  put_u64(out, checksum({out}));
  // The answers, each base once in a table and named by its place there.
  put_u64(out, folded.answers.size());
  // Each distinct base gets the index of its first appearance; `table` points into
  // `folded.answers`, which lives for the whole call.
  std::unordered_map<core::id::CommitId, std::uint32_t, core::id::CommitIdHash> index;
  std::vector<const core::id::CommitId*> table;
  for (const auto& a : folded.answers)
    if (a)
      for (const auto& base : a->bases)
        if (index.emplace(base, static_cast<std::uint32_t>(table.size())).second) table.push_back(&base);
  put_u32(out, static_cast<std::uint32_t>(table.size()));
  for (const core::id::CommitId* id : table) put_id(out, *id);
  for (const auto& a : folded.answers) {
    if (!a) {
      put_u32(out, kNoAnswer);
      continue;
    }
    // The base count shares the word with the refused flag, whose bit is set for an answer that is
    // not known.
    put_u32(out, static_cast<std::uint32_t>(a->bases.size()) | (a->known ? 0 : kRefused));
    for (const auto& base : a->bases) put_u32(out, index.at(base));
  }
  const std::string_view answers = std::string_view(out).substr(sum_at + 8);
  // This checksum covers the body's checksum followed by the answers, matching what
  // `parse_answers` checks.
  put_u64(out, checksum({std::string_view(out).substr(sum_at, 8), answers}));
  return out;
}

// The new content is written to "<name>.tmp" with mode 0600 and then moved over the old file.
std::expected<void, SnapshotError> write(const std::filesystem::path& dir, std::string_view bytes) {
  const auto path = dir / kFileName;
  auto temp = path;
  temp += ".tmp";
  if (int err = support::fs::write_new_file(temp, bytes, 0600))
    return std::unexpected(SnapshotError::io("cannot write " + temp.string(), err));
  bool renamed = false;
  if (int err = support::fs::replace(temp, path, renamed)) {
    // The temporary file is removed only when it was not renamed; after a rename its name no
    // longer exists.
    if (!renamed) ::unlink(temp.c_str());
    return std::unexpected(SnapshotError::io("cannot replace " + path.string(), err));
  }
  return {};
}

std::expected<std::optional<Snapshot>, SnapshotError> read(const std::filesystem::path& dir) {
  // Running out of memory anywhere in here is an error value, never an exception.
  try {
    const auto path = dir / kFileName;
    auto file = support::fs::open_file(path, O_RDONLY);
    // A missing file is not an error: it gives an empty optional.
    if (!file && file.error().err == ENOENT) return std::optional<Snapshot>{};
    if (!file) return std::unexpected(SnapshotError::io_text("cannot read " + path.string(), file.error().text, file.error().err));
    std::string bytes;
    struct stat st {};
    // The size from fstat only sizes the reservation; when fstat fails, reading goes on without
    // one.
    if (::fstat(file->get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    if (auto r = support::fs::read_fd(file->get(), bytes); !r)
      return std::unexpected(SnapshotError::io("cannot read " + path.string(), r.error()));
    auto snap = parse(bytes, path.string());
    if (!snap) return std::unexpected(snap.error());
    return std::optional<Snapshot>(std::move(*snap));
  } catch (const std::bad_alloc&) {
    return std::unexpected(SnapshotError::io("cannot read " + (dir / kFileName).string(), ENOMEM));
  }
}

}  // namespace lorimet::persist::snapshot
