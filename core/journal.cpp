/*
 * Turns journal records into bytes and back, and says in advance how many bytes a record will
 * take. encode writes a tag byte and then that variant's fields through the wire helpers. decode
 * reads them back with a Reader, which walks a byte view with a cursor and reads numbers
 * little-endian; when the bytes run short it fails with a DecodeError naming the offset instead of
 * reading past the end. The size functions follow encode field by field and count each text as an
 * 8-byte length plus its bytes, so a change to a layout must be made in encode, decode_body and
 * the matching size function together.
 */
#include "core/journal.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <ostream>

#include <fmt/format.h>

#include "core/wire.hpp"
#include "support/unicode.hpp"

namespace lorimet::core::journal {

namespace {

// Lets std::visit take one lambda per alternative, so each visit below must handle every member of
// the variant or it does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A corrupt count never makes the decoder reserve more than this before the bytes are read.
constexpr std::size_t kMaxReservedOps = 1024;
// Only the reservation is capped: a longer embedding still grows as its floats are read, and each
// read is checked against the bytes left.
constexpr std::size_t kMaxReservedFloats = 4096;

// Builds the value least significant byte first, so bytes 01 02 with n = 2 give 0x0201. The cast
// through unsigned char keeps a byte above 0x7F from adding sign-extended high bits.
std::uint64_t load_le(const char* p, int n) {
  std::uint64_t x = 0;
  for (int i = 0; i < n; ++i) x |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return x;
}

// Writes the id's 32 raw bytes with no length before them, which is why Reader::commit_id always
// reads exactly 32.
void put_id(std::string& out, const id::CommitId& id) {
  out.append(reinterpret_cast<const char*>(id.bytes().data()), 32);
}

}  // namespace

std::string DecodeError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Truncated& e) {
            return fmt::format("the record is truncated: wanted {} more byte(s) at offset {}",
                               e.wanted, e.offset);
          },
          [](const UnknownTag& e) {
            return fmt::format("unknown {} tag {} at offset {}", e.what, e.tag, e.offset);
          },
          [](const BadUtf8& e) {
            return fmt::format("a string in the record is not valid UTF-8, at offset {}",
                               e.offset);
          },
          [](const TrailingBytes& e) {
            return fmt::format("{} byte(s) left over after the record", e.count);
          },
          [](const CountTooLarge& e) {
            return fmt::format("a length field claims {} items, which the record cannot hold",
                               e.claimed);
          },
          [](const OutOfMemory&) {
            return std::string("there was not enough memory to decode the record");
          },
      },
      v);
}

std::ostream& operator<<(std::ostream& os, const DecodeError& e) { return os << e.to_string(); }

// ---- Reader ----

Decoded<std::uint8_t> Reader::u8() {
  if (remaining() < 1) return std::unexpected(DecodeError::Truncated{pos_, 1});
  return static_cast<std::uint8_t>(bytes_[pos_++]);
}

Decoded<float> Reader::f32() {
  // wanted is the shortfall, not the width of the field: with 3 bytes left, an f32 reports
  // Truncated{pos, 1}.
  if (remaining() < 4) return std::unexpected(DecodeError::Truncated{pos_, 4 - remaining()});
  auto bits = static_cast<std::uint32_t>(load_le(bytes_.data() + pos_, 4));
  pos_ += 4;
  return std::bit_cast<float>(bits);
}

Decoded<std::uint64_t> Reader::u64() {
  if (remaining() < 8) return std::unexpected(DecodeError::Truncated{pos_, 8 - remaining()});
  std::uint64_t x = load_le(bytes_.data() + pos_, 8);
  pos_ += 8;
  return x;
}

Decoded<std::uint64_t> Reader::count() {
  auto n = u64();
  if (!n) return n;
  // A count that claims more items than there are bytes left is refused before anything is
  // allocated. With 10 bytes left, 11 is CountTooLarge, while 10 passes and the item reads then
  // catch any shortfall.
  if (*n > remaining()) return std::unexpected(DecodeError::CountTooLarge{*n});
  return n;
}

Decoded<std::string_view> Reader::bytes(std::size_t n) {
  if (remaining() < n) return std::unexpected(DecodeError::Truncated{pos_, n - remaining()});
  std::string_view s = bytes_.substr(pos_, n);
  pos_ += n;
  return s;
}

Decoded<id::CommitId> Reader::commit_id() {
  auto b = bytes(32);
  if (!b) return std::unexpected(b.error());
  id::CommitId::Bytes raw;
  std::copy(b->begin(), b->end(), reinterpret_cast<char*>(raw.data()));
  return id::CommitId(raw);
}

Decoded<std::string> Reader::str() {
  // start is the offset of the length field, so BadUtf8 points at the start of the string's
  // encoding rather than at its text.
  const std::size_t start = pos_;
  auto n = count();
  if (!n) return std::unexpected(n.error());
  // count() has already checked that n is at most the bytes remaining, so the substring is a full
  // n bytes and the cursor can move by n.
  std::string_view s = bytes_.substr(pos_, *n);
  if (!lorimet::support::unicode::valid_utf8(s)) {
    return std::unexpected(DecodeError::BadUtf8{start});
  }
  pos_ += *n;
  return std::string(s);
}

Decoded<std::optional<std::string>> Reader::opt_str() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b == 0) return std::optional<std::string>();
  // Presence is one byte: 0 means absent and 1 means present; any other value refuses the record.
  if (*b != 1) {
    return std::unexpected(DecodeError::UnknownTag{"optional string presence", *b, pos_});
  }
  auto s = str();
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Decoded<std::optional<std::uint64_t>> Reader::opt_u64() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b == 0) return std::optional<std::uint64_t>();
  if (*b != 1) {
    return std::unexpected(DecodeError::UnknownTag{"optional number presence", *b, pos_});
  }
  auto x = u64();
  if (!x) return std::unexpected(x.error());
  return std::optional<std::uint64_t>(*x);
}

// ---- encode ----

std::string encode(const Record& record) {
  std::string out;
  // The tag comes from the record itself. Each lambda then writes only its own variant's fields,
  // in the order decode_body reads them.
  wire::put_u8(out, record.tag());
  std::visit(Overloaded{
                 [&](const Record::Commit& c) {
                   wire::put_text(out, c.branch);
                   wire::put_u64(out, c.parents.size());
                   for (const auto& p : c.parents) put_id(out, p);
                   wire::put_u64(out, c.seq);
                   wire::put_opt_text(out, c.message);
                   wire::put_u64(out, c.ops.size());
                   for (const auto& op : c.ops) op.encode_to(out);
                 },
                 [&](const Record::Fork& f) {
                   wire::put_text(out, f.name);
                   put_id(out, f.commit);
                   // A fork's source has no presence byte. decode_body reads a source only under
                   // kForkFromTag, so the tag alone tells the two layouts apart.
                   if (f.source) wire::put_text(out, *f.source);
                 },
                 [&](const Record::Discard& d) { wire::put_text(out, d.name); },
                 [&](const Record::Move& m) {
                   wire::put_text(out, m.name);
                   put_id(out, m.commit);
                 },
             },
             record.v);
  return out;
}

std::size_t fork_record_size(std::string_view name, std::optional<std::string_view> source) {
  // The parts are the tag, 8 + name, the 32-byte commit id, and a source's 8-byte length plus its
  // bytes. Fork "main" with no source gives 1 + 8 + 4 + 32 = 45.
  return 1 + 8 + name.size() + 32 + (source ? 8 + source->size() : 0);
}

std::size_t commit_record_size(std::string_view branch, std::size_t parents,
                               const std::optional<std::string>& message,
                               std::span<const entry::Op> ops) {
  // tag, branch, parent count and ids, seq, message, op count, ops
  std::size_t n = 1 + 8 + branch.size() + 8 + 32 * parents + 8 +
                  (message ? 1 + 8 + message->size() : 1) + 8;
  // Each op reports its own size, which must match what encode_to writes.
  for (const auto& op : ops) n += op.encoded_size();
  return n;
}

// A discard is the tag plus its name, and a move adds the 32-byte commit id: moving "dev" takes 1
// + 8 + 3 + 32 = 44 bytes.
std::size_t encoded_size(const Record& record) {
  return std::visit(
      Overloaded{
          [](const Record::Commit& c) {
            return commit_record_size(c.branch, c.parents.size(), c.message, c.ops);
          },
          [](const Record::Fork& f) {
            return fork_record_size(f.name, f.source ? std::optional<std::string_view>(*f.source) : std::nullopt);
          },
          [](const Record::Discard& d) { return 1 + 8 + d.name.size(); },
          [](const Record::Move& m) { return 1 + 8 + m.name.size() + 32; },
      },
      record.v);
}

// Appends in order and stops at the first refusal. accepted counts the records taken before it,
// error holds why the next one was refused, and the records after it are not tried.
Appended Journal::append_all(std::span<const Record> records) {
  Appended out;
  for (const Record& r : records) {
    auto a = append(r);
    if (!a) {
      out.error = std::move(a).error();
      return out;
    }
    ++out.accepted;
  }
  return out;
}

// ---- decode ----

#define LORIMET_TRY(var, expr)                                  \
  auto var##_r = (expr);                                        \
  if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

Decoded<entry::Op> decode_op(Reader& r) {
  // at keeps the offset of the op's tag, so an unknown tag is reported where it was read.
  const std::size_t at = r.position();
  LORIMET_TRY(tag, r.u8());
  switch (tag) {
    case 1: {
      LORIMET_TRY(key, r.str());
      entry::Value v;
      LORIMET_TRY(len, r.u64());
      // The value's length is a plain u64, so the rule count() applies is checked here by hand
      // before the bytes are taken.
      if (len > r.remaining()) return std::unexpected(DecodeError::CountTooLarge{len});
      LORIMET_TRY(bytes, r.bytes(static_cast<std::size_t>(len)));
      v.value = entry::Bytes(bytes);
      LORIMET_TRY(has_emb, r.u8());
      // Embedding presence is 0 for none or 1 for a count of floats. count() bounds that number by
      // the bytes left, and each f32 read fails on its own shortfall.
      if (has_emb == 1) {
        LORIMET_TRY(n, r.count());
        std::vector<float> emb;
        emb.reserve(std::min<std::uint64_t>(n, kMaxReservedFloats));
        for (std::uint64_t i = 0; i < n; ++i) {
          LORIMET_TRY(f, r.f32());
          emb.push_back(f);
        }
        v.embedding = std::move(emb);
      } else if (has_emb != 0) {
        return std::unexpected(DecodeError::UnknownTag{"embedding presence", has_emb, r.position()});
      }
      LORIMET_TRY(imp, r.f32());
      v.importance = imp;
      LORIMET_TRY(ttl, r.opt_u64());
      v.ttl_commits = ttl;
      LORIMET_TRY(pairs, r.count());
      for (std::uint64_t i = 0; i < pairs; ++i) {
        LORIMET_TRY(k, r.str());
        LORIMET_TRY(t, r.str());
        // insert_or_assign means a meta key repeated in the record keeps its last text.
        v.meta.insert_or_assign(std::move(k), std::move(t));
      }
      return entry::Op(entry::Op::Put{std::move(key), std::move(v)});
    }
    case 2: {
      LORIMET_TRY(key, r.str());
      return entry::Op(entry::Op::Delete{std::move(key)});
    }
    case 3: {
      LORIMET_TRY(key, r.str());
      return entry::Op(entry::Op::Evict{std::move(key)});
    }
    default:
      return std::unexpected(DecodeError::UnknownTag{"operation", tag, at});
  }
}

namespace {

Decoded<Record> decode_body(Reader& r) {
  LORIMET_TRY(tag, r.u8());
  // Record tags: 1 is a commit, 2 a fork with no source, 3 a discard, 4 a move, and kForkFromTag a
  // fork with its source.
  switch (tag) {
    case 1: {
      Record::Commit c;
      LORIMET_TRY(branch, r.str());
      c.branch = std::move(branch);
      LORIMET_TRY(np, r.u64());
      if (np > r.remaining()) return std::unexpected(DecodeError::CountTooLarge{np});
      // Each parent takes 32 bytes: reserve no more than the bytes left can hold, so a false
      // count fails on its missing bytes without a large allocation first.
      c.parents.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(np, r.remaining() / 32)));
      for (std::uint64_t i = 0; i < np; ++i) {
        LORIMET_TRY(p, r.commit_id());
        c.parents.push_back(p);
      }
      LORIMET_TRY(seq, r.u64());
      c.seq = seq;
      LORIMET_TRY(msg, r.opt_str());
      c.message = std::move(msg);
      LORIMET_TRY(nops, r.count());
      // The cap keeps a false op count from reserving a large vector before its ops fail to
      // decode.
      c.ops.reserve(std::min<std::uint64_t>(nops, kMaxReservedOps));
      for (std::uint64_t i = 0; i < nops; ++i) {
        LORIMET_TRY(op, decode_op(r));
        c.ops.push_back(std::move(op));
      }
      return Record(std::move(c));
    }
    case 2:
    // Fork and move share one layout, a name then a commit id; only the tag decides which record
    // is built.
    case 4: {
      LORIMET_TRY(name, r.str());
      LORIMET_TRY(id, r.commit_id());
      if (tag == 2) return Record(Record::Fork{std::move(name), id, std::nullopt});
      return Record(Record::Move{std::move(name), id});
    }
    case 3: {
      LORIMET_TRY(name, r.str());
      return Record(Record::Discard{std::move(name)});
    }
    case Record::kForkFromTag: {
      LORIMET_TRY(name, r.str());
      LORIMET_TRY(id, r.commit_id());
      LORIMET_TRY(source, r.str());
      return Record(Record::Fork{std::move(name), id, std::move(source)});
    }
    default:
      // Offset 0 because decode starts a fresh Reader, so the record tag is the first byte read.
      return std::unexpected(DecodeError::UnknownTag{"record", tag, 0});
  }
}

}  // namespace

Decoded<Record> decode(std::string_view bytes) {
  // The input must be exactly one record: bytes left after it are refused as TrailingBytes. A
  // failed allocation anywhere in decoding comes back as OutOfMemory instead of escaping as an
  // exception.
  try {
    Reader r(bytes);
    auto rec = decode_body(r);
    if (!rec) return rec;
    if (r.remaining() != 0) return std::unexpected(DecodeError::TrailingBytes{r.remaining()});
    return rec;
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecodeError::OutOfMemory{});
  }
}

#undef LORIMET_TRY

}  // namespace lorimet::core::journal
