// Journal record encoding: the decoder's error table and an encode/decode round-trip property.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/journal.hpp"

using lorimet::core::entry::Bytes;
using lorimet::core::entry::Op;
using lorimet::core::entry::Value;
using lorimet::core::id::CommitId;
using lorimet::core::journal::decode;
using lorimet::core::journal::DecodeError;
using lorimet::core::journal::encode;
using lorimet::core::journal::encoded_size;
using lorimet::core::journal::Record;

#include "tests/common/failing_alloc.hpp"

using lorimet_test::alloc::largest;
using lorimet_test::alloc::watching;

namespace {

// Turns a hex string into raw bytes so the expected encodings can be written readably. Spaces are
// dropped before pairing, so groups like "03 0400" become the bytes 0x03 0x04 0x00. The loop needs
// i + 1 < size, so a lone trailing digit is ignored.
std::string unhex(std::string_view hex) {
  std::string digits, out;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// These are eight-byte fields, low byte first, as the huge-count test below builds its count:
// kLen1 is a length of one, and kZero8 is eight zero bytes.
const std::string kLen1 = "0100000000000000";
const std::string kZero8 = "0000000000000000";

}  // namespace

// Each row pairs a malformed byte string with the exact error variant, including the offset where
// decoding stopped and, for truncation, how many more bytes it wanted. Both variant equality and
// the rendered text are checked, so a changed offset or wording in the decoder means editing the
// row.
TEST(JournalDecodeTest, ErrorTable) {
  // Sixty hex digits give 30 bytes, two short of the 64-digit ids used elsewhere. That is why its
  // row stops at offset 10 (tag 1, length 8, name 1) wanting 2 more bytes.
  const std::string id30(60, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    DecodeError error;
    const char* text;
  };
  // Example: "length cut short" has a tag and then three of a length's eight bytes, so at offset 1
  // it wants 5 more. An all-ones length is rejected as CountTooLarge rather than read as
  // truncation.
  const std::vector<Case> cases = {
      {"empty buffer", "", DecodeError::Truncated{0, 1},
       "the record is truncated: wanted 1 more byte(s) at offset 0"},
      {"record tag 0", unhex("00"), DecodeError::UnknownTag{"record", 0, 0},
       "unknown record tag 0 at offset 0"},
      {"record tag 6", unhex("06"), DecodeError::UnknownTag{"record", 6, 0},
       "unknown record tag 6 at offset 0"},
      {"fork from a branch without its source", unhex("05" + kLen1 + "62" + std::string(64, 'c')),
       DecodeError::Truncated{42, 8}, "the record is truncated: wanted 8 more byte(s) at offset 42"},
      {"fork from a branch, its source not UTF-8",
       unhex("05" + kLen1 + "62" + std::string(64, 'c') + kLen1 + "ff"), DecodeError::BadUtf8{42},
       "a string in the record is not valid UTF-8, at offset 42"},
      {"fork id of 30 bytes", unhex("02" + kLen1 + "62" + id30), DecodeError::Truncated{10, 2},
       "the record is truncated: wanted 2 more byte(s) at offset 10"},
      {"length cut short", unhex("03 010000"), DecodeError::Truncated{1, 5},
       "the record is truncated: wanted 5 more byte(s) at offset 1"},
      {"text length 2^64-1", unhex("03 ffffffffffffffff"),
       DecodeError::CountTooLarge{18446744073709551615ull},
       "a length field claims 18446744073709551615 items, which the record cannot hold"},
      {"parent count too large", unhex("01" + kLen1 + "62 0200000000000000 ff"),
       DecodeError::CountTooLarge{2},
       "a length field claims 2 items, which the record cannot hold"},
      {"parent cut short", unhex("01" + kLen1 + "62 0100000000000000 0000000000"),
       DecodeError::Truncated{18, 27},
       "the record is truncated: wanted 27 more byte(s) at offset 18"},
      {"message presence missing", unhex("01" + kLen1 + "62" + kZero8 + kZero8),
       DecodeError::Truncated{26, 1},
       "the record is truncated: wanted 1 more byte(s) at offset 26"},
      {"invalid UTF-8 name", unhex("03" + kLen1 + "ff"), DecodeError::BadUtf8{1},
       "a string in the record is not valid UTF-8, at offset 1"},
      {"op tag 7", unhex("01" + kLen1 + "62" + kZero8 + kZero8 + "00" + kLen1 + "07"),
       DecodeError::UnknownTag{"operation", 7, 35}, "unknown operation tag 7 at offset 35"},
      {"embedding presence 2",
       unhex("01" + kLen1 + "62" + kZero8 + kZero8 + "00" + kLen1 + "01" + kLen1 + "6b" +
             kZero8 + "02 0000003f 00" + kZero8),
       DecodeError::UnknownTag{"embedding presence", 2, 54},
       "unknown embedding presence tag 2 at offset 54"},
      {"message presence 2", unhex("01" + kLen1 + "62" + kZero8 + kZero8 + "02"),
       DecodeError::UnknownTag{"optional string presence", 2, 27},
       "unknown optional string presence tag 2 at offset 27"},
      {"ttl presence 2",
       unhex("01" + kLen1 + "62" + kZero8 + kZero8 + "00" + kLen1 + "01" + kLen1 + "6b" +
             kZero8 + "00 0000003f 02"),
       DecodeError::UnknownTag{"optional number presence", 2, 59},
       "unknown optional number presence tag 2 at offset 59"},
      {"ttl cut short",
       unhex("01" + kLen1 + "62" + kZero8 + kZero8 + "00" + kLen1 + "01" + kLen1 + "6b" +
             kZero8 + "00 0000003f 01 000000"),
       DecodeError::Truncated{59, 5},
       "the record is truncated: wanted 5 more byte(s) at offset 59"},
      {"value length too large",
       unhex("01" + kLen1 + "62" + kZero8 + kZero8 + "00" + kLen1 + "01" + kLen1 + "6b" +
             "0500000000000000 00"),
       DecodeError::CountTooLarge{5}, "a length field claims 5 items, which the record cannot hold"},
      {"op count too large", unhex("01" + kLen1 + "62" + kZero8 + kZero8 + "00 0900000000000000"),
       DecodeError::CountTooLarge{9}, "a length field claims 9 items, which the record cannot hold"},
      {"one byte left over", unhex("03" + kLen1 + "62 00"), DecodeError::TrailingBytes{1},
       "1 byte(s) left over after the record"},
  };
  // ASSERT_FALSE ends the test at the first row that decodes successfully, before r.error() is
  // read. The row name in each message says which case failed.
  for (const Case& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error();
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
}

// Fixes the exact encoder output for each record kind, so the byte layout written to journals
// cannot drift without this test failing.
TEST(JournalDecodeTest, KnownBytes) {
  const std::string id_hex(64, 'c');
  CommitId id = *CommitId::from_hex(id_hex);
  Record move = Record::Move{"b", id};
  EXPECT_EQ(encode(move), unhex("04" + kLen1 + "62" + std::string(64, 'c')));
  Record discard = Record::Discard{"main"};
  EXPECT_EQ(encode(discard), unhex("03 0400000000000000 6d61696e"));
  // A fork names its source under tag 5; a branch made at a commit keeps tag 2.
  Record at = Record::Fork{"b", id};
  EXPECT_EQ(encode(at), unhex("02" + kLen1 + "62" + std::string(64, 'c')));
  Record fork = Record::Fork{"b", id, "main"};
  EXPECT_EQ(encode(fork), unhex("05" + kLen1 + "62" + std::string(64, 'c') + "0400000000000000 6d61696e"));
  // The predicted size must equal the real encoding's length, not just be close to it.
  EXPECT_EQ(encoded_size(fork), encode(fork).size());
  EXPECT_EQ(decode(encode(fork)), fork);
  // A commit record with three parents and a present, empty message.
  Record c = Record::Commit{"x", {id, id, id}, 5, std::string(), {}};
  auto back = decode(encode(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // Repeated metadata keys keep their last text.
  auto op = decode(unhex("01" + kLen1 + "62" + kZero8 + kZero8 + "00" + kLen1 + "01" + kLen1 +
                         "6b" + kZero8 + "00 0000003f 00 0200000000000000" + kLen1 + "61" +
                         kLen1 + "31" + kLen1 + "61" + kLen1 + "32"));
  ASSERT_TRUE(op) << op.error();
  const auto& put = *op->get_if<Record::Commit>()->ops[0].put();
  EXPECT_EQ(put.value.meta.size(), 1u);
  EXPECT_EQ(put.value.meta.at("a"), "2");
}

namespace {

// Builds text from whole characters of one to four UTF-8 bytes, so every draw is valid UTF-8,
// which the decoder requires. The empty piece lets a string of n pieces come out shorter than n.
std::string random_text(std::mt19937_64& rng, std::size_t max_len) {
  static const std::vector<std::string> pieces = {"a", "z", "0", ":", " ", "é", "→", "😀", ""};
  std::string s;
  std::size_t n = rng() % (max_len + 1);
  for (std::size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
  return s;
}

// One draw in six is an arbitrary bit pattern, one in six has fixed high bits and a random low
// byte, one in six is negative zero, and half are fractions in [0, 1). Negative zero is caught by
// the byte-identical re-encode check in the round trip.
float random_float(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return std::bit_cast<float>(static_cast<std::uint32_t>(rng()));  // any pattern
    case 1: return std::bit_cast<float>(0xFF800001u | static_cast<std::uint32_t>(rng() & 0xff));
    case 2: return -0.0f;
    default: return static_cast<float>(rng() % 1000) / 1000.0f;
  }
}

// Fills every byte of the id from the generator.
CommitId random_id(std::mt19937_64& rng) {
  CommitId::Bytes b;
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return CommitId(b);
}

// Half of the ops are Puts, and Delete and Evict get a quarter each. A Put fills its optional
// fields independently, so absent and present combinations all occur.
Op random_op(std::mt19937_64& rng) {
  std::string key = random_text(rng, 6);
  switch (rng() % 4) {
    case 0: return Op(Op::Delete{key});
    case 1: return Op(Op::Evict{key});
    default: {
      Value v;
      std::string bytes;
      for (std::size_t i = rng() % 20; i > 0; --i) bytes.push_back(static_cast<char>(rng()));
      v.value = Bytes(bytes);
      if (rng() % 2) {
        // The length may be zero, which gives a present but empty embedding, a case distinct from
        // no embedding.
        std::vector<float> e(rng() % 5);
        for (auto& f : e) f = random_float(rng);
        v.embedding = std::move(e);
      }
      v.importance = random_float(rng);
      // The ttl takes the full 64-bit range, so the largest values are encoded too.
      if (rng() % 2) v.ttl_commits = rng();
      // Keys drawn twice overwrite in the map, so a generated record never carries duplicate
      // metadata keys.
      for (std::size_t i = rng() % 4; i > 0; --i) v.meta[random_text(rng, 3)] = random_text(rng, 4);
      return Op(Op::Put{key, std::move(v)});
    }
  }
}

// Commits, forks, discards and moves are drawn equally. Commits get zero to three parents, a
// message two times in three, and zero to four ops.
Record random_record(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: {
      Record::Commit c;
      c.branch = random_text(rng, 5);
      for (std::size_t i = rng() % 4; i > 0; --i) c.parents.push_back(random_id(rng));
      c.seq = rng();
      if (rng() % 3) c.message = random_text(rng, 8);
      for (std::size_t i = rng() % 5; i > 0; --i) c.ops.push_back(random_op(rng));
      return c;
    }
    case 1: {
      Record::Fork f{random_text(rng, 5), random_id(rng)};
      // Half the forks name a source, exercising both the tag 2 and tag 5 encodings.
      if (rng() % 2) f.source = random_text(rng, 5);
      return f;
    }
    case 2: return Record::Discard{random_text(rng, 5)};
    default: return Record::Move{random_text(rng, 5), random_id(rng)};
  }
}

// What decoding gives back: every NaN becomes the pattern 0x7FC00000.
Record canonical(Record r) {
  auto fix = [](float& f) {
    if (std::isnan(f)) f = std::bit_cast<float>(0x7FC00000u);
  };
  // Only Put values hold floats, so every other record passes through unchanged.
  if (auto* c = std::get_if<Record::Commit>(&r.v)) {
    for (auto& op : c->ops) {
      if (auto* p = std::get_if<Op::Put>(&op.v)) {
        fix(p->value.importance);
        if (p->value.embedding)
          for (auto& f : *p->value.embedding) fix(f);
      }
    }
  }
  return r;
}

}  // namespace

TEST(JournalDecodeTest, RoundTripProperty) {
  // The fixed seed makes a failing "record i" reproducible.
  std::mt19937_64 rng(20261212);
  for (int i = 0; i < 3000; ++i) {
    Record rec = random_record(rng);
    // For each record the test checks four things: the predicted size, that decoding gives back
    // the canonical form, that re-encoding gives identical bytes, and how truncated and extended
    // input fails.
    const std::string bytes = encode(rec);
    ASSERT_EQ(encoded_size(rec), bytes.size()) << "record " << i;
    auto back = decode(bytes);
    ASSERT_TRUE(back) << "record " << i << ": " << back.error();
    ASSERT_EQ(*back, canonical(rec)) << "record " << i;
    ASSERT_EQ(encode(*back), bytes) << "record " << i;
    // Every proper prefix fails cleanly; one extra byte is reported as left over.
    std::size_t cut = rng() % bytes.size();
    EXPECT_FALSE(decode(std::string_view(bytes).substr(0, cut)));
    // Appending a single byte must give TrailingBytes{1}, not a decoded record.
    auto longer = decode(bytes + "x");
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), DecodeError(DecodeError::TrailingBytes{1}));
  }
  // The NaN pattern in particular.
  Value v;
  v.embedding = std::vector<float>{std::bit_cast<float>(0xFFF00001u)};
  // A parentless commit at seq 1 with no message, whose only op puts a NaN embedding of a pattern
  // other than the canonical one.
  auto back = decode(encode(Record::Commit{"b", {}, 1, std::nullopt, {Op(Op::Put{"k", v})}}));
  ASSERT_TRUE(back);
  const auto& emb = *back->get_if<Record::Commit>()->ops[0].put()->value.embedding;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(emb[0]), 0x7FC00000u);
}

// A 16 MiB record whose parent count claims every byte left: an error, and nothing near the
// 512 MiB that count times 32 bytes would be.
TEST(JournalDecodeTest, HugeParentCountAllocatesLittle) {
  // The header is 10 bytes: tag, a length of one, and a one-byte name. Then comes an eight-byte
  // parent count. With size 16777216, claimed = 16777216 - 10 - 8 = 16777198, exactly the bytes
  // after the count.
  std::string bytes = unhex("01" + kLen1 + "62");
  const std::size_t size = 16u << 20;
  const std::uint64_t claimed = size - bytes.size() - 8;
  // The count is written low byte first.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(claimed >> (8 * i)));
  // Padding with 0x07 makes the buffer exactly 16 MiB. The parents are never complete, so the
  // decode must report truncation.
  bytes.resize(size, '\x07');
  // The peak is reset and watched only around the decode, so the bound applies to that call alone.
  // Reserving claimed parents up front would exceed the buffer size.
  largest = 0;
  watching = true;
  auto r = lorimet::core::journal::decode(bytes);
  watching = false;
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<DecodeError::Truncated>(r.error().v)) << r.error();
  EXPECT_LE(largest.load(), size);
}

// Every allocation of a decode failing in turn: each run gives the record or the out-of-memory
// error, never an exception.
TEST(JournalDecodeTest, FailedAllocationsAreErrorValues) {
  // The record is built to need many allocations: two parents, a message, a 300-byte value, 50
  // floats, two metadata entries and a Delete.
  Record::Commit c{"branch", {CommitId(), CommitId()}, 7, std::string("message"), {}};
  Value v;
  v.value = lorimet::core::entry::Bytes(std::string(300, 'v'));
  v.embedding = std::vector<float>(50, 0.5f);
  v.meta = {{"a", "b"}, {"lorimet.by", "me"}};
  c.ops.emplace_back(Op::Put{"key", v});
  c.ops.emplace_back(Op::Delete{"gone"});
  const Record rec(c);
  const std::string bytes = lorimet::core::journal::encode(rec);
  // The callback gets the run number, the decode result and whether an allocation was made to
  // fail. A failed run must yield the OutOfMemory value, and an unfailed one must yield the whole
  // record.
  const long runs = lorimet_test::alloc::each_failure(
      [&] { return lorimet::core::journal::decode(bytes); },
      [&](long n, const auto& r, bool failed) {
        if (failed) {
          ASSERT_FALSE(r) << n;
          EXPECT_EQ(r.error(), DecodeError(DecodeError::OutOfMemory{})) << n;
        } else {
          ASSERT_TRUE(r) << n;
          EXPECT_EQ(*r, rec);
        }
      });
  // Requiring more than five runs keeps the check from passing with only a handful of allocation
  // points covered.
  EXPECT_GT(runs, 5);
}
