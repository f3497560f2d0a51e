// Commit ids, the op byte form, commit ids as hashes, content equality and the error texts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/commit.hpp"
#include "core/entry.hpp"
#include "core/error.hpp"
#include "core/id.hpp"

using lorimet::core::commit::Commit;
using lorimet::core::entry::Bytes;
using lorimet::core::entry::Entry;
using lorimet::core::entry::Op;
using lorimet::core::entry::Value;
using lorimet::core::error::Error;
using lorimet::core::id::CommitId;

namespace types_test {
namespace {

// Turns a spaced hex string into bytes: spaces are dropped, then each pair of digits becomes one
// byte, e.g. "6b 6579" gives "key"; a trailing odd digit is ignored because the loop requires i +
// 1 to be in range.
std::string unhex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Dereferences the parse result unchecked, so callers must pass well-formed 64-digit hex.
CommitId id_of(std::string_view hex) { return *CommitId::from_hex(hex); }

// Reinterprets a 32-bit pattern as a float, so tests can build NaNs with exact sign and payload
// bits.
float bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Digests below were taken with b3sum over the preimages written out here byte by byte, e.g.
//   printf 'lorimet.commit.v1\000' ... | b3sum
constexpr std::string_view kGenesisId =
    "0a5d81c8f5dc08aa75b7388d8fdf1ae63a52a4ea6b7ee6ae3e9af3e520bbe1d6";

}  // namespace

TEST(CommitIdTest, GenesisIdMatchesIndependentDigest) {
  // "lorimet.commit.v1" NUL | 0 parents | message present, 7 bytes, "genesis" | 0 ops
  EXPECT_EQ(Commit::compute_id({}, std::string("genesis"), {}).to_hex(), kGenesisId);
}

// The message is optional and carries a presence byte, so an absent message and an empty one hash
// differently even when nothing else is in the commit.
TEST(CommitIdTest, AbsentAndEmptyMessagesDiffer) {
  // preimage: domain | 0 parents | byte 0 | 0 ops
  EXPECT_EQ(Commit::compute_id({}, std::nullopt, {}).to_hex(),
            "b01b649eb12abb2db66271081ab7db288fac30b07e9a2a413be57228958b4de4");
  // preimage: domain | 0 parents | byte 1, length 0 | 0 ops
  EXPECT_EQ(Commit::compute_id({}, std::string(), {}).to_hex(),
            "d5a82781b72aff17b8b575e92ef97f55b23a8fb4e69614951040e0c6aff0a177");
}

TEST(CommitIdTest, PutOpByteFormAndCommitId) {
  Value v;
  v.value = Bytes("v");
  v.embedding = std::vector<float>{1.0f, bits(0xFFC12345)};  // a negative NaN with a payload
  v.importance = 0.5f;
  v.ttl_commits = 7;
  v.meta = {{"a", "b"}};
  Op op(Op::Put{"k", v});
  // Lengths and counts are 8-byte little-endian (0100000000000000 is 1) and floats are 4-byte
  // little-endian IEEE 754 (0000803f is 1.0); the embedding and the ttl each carry a presence
  // byte, while importance, always present, has none.
  const std::string op_bytes = unhex(
      "01 0100000000000000 6b"          // tag Put, key "k"
      " 0100000000000000 76"            // value "v"
      " 01 0200000000000000 0000803f"   // embedding present, 2 elements: 1.0
      " 0000c07f"                       // any NaN is written as 0x7FC00000
      " 0000003f"                       // importance 0.5
      " 01 0700000000000000"            // ttl_commits 7
      " 0100000000000000 0100000000000000 61 0100000000000000 62");  // meta {a: b}
  // encode_to appends, so starting from an empty string leaves exactly this one op's bytes.
  std::string out;
  op.encode_to(out);
  EXPECT_EQ(out, op_bytes);

  // domain | 1 parent: genesis | message "put k" | 1 op | the op above
  const CommitId genesis = id_of(kGenesisId);
  std::vector<Op> ops{op};
  std::vector<CommitId> parents{genesis};
  // The commit id covers the parent id, the message and the op bytes above, so a change to any of
  // them changes this digest.
  EXPECT_EQ(Commit::compute_id(parents, std::string("put k"), ops).to_hex(),
            "ca251d5a3595e3610109143f87f1db1c9fc3c9424ce70d7ee6e99715a5249aa4");
}

TEST(CommitIdTest, DeleteAndEvictDifferOnlyInTag) {
  std::string d, e;
  Op(Op::Delete{"key"}).encode_to(d);
  Op(Op::Evict{"key"}).encode_to(e);
  // Both ops use the layout tag, 8-byte length 3, "key"; only the tag byte (02 against 03)
  // differs, and that alone must change the commit id.
  EXPECT_EQ(d, unhex("02 0300000000000000 6b6579"));
  EXPECT_EQ(e, unhex("03 0300000000000000 6b6579"));
  std::vector<Op> dv{Op(Op::Delete{"key"})}, ev{Op(Op::Evict{"key"})};
  EXPECT_NE(Commit::compute_id({}, std::nullopt, dv), Commit::compute_id({}, std::nullopt, ev));
}

TEST(CommitIdTest, FloatsInTheHash) {
  // Hashes a commit holding one Put of key "k" whose embedding is the single given element, with
  // every other field left at its default.
  auto id_with = [](float element) {
    Value v;
    v.embedding = std::vector<float>{element};
    std::vector<Op> ops{Op(Op::Put{"k", v})};
    return Commit::compute_id({}, std::nullopt, ops);
  };
  // 0x7FC00000 is the quiet NaN, 0xFFFFFFFF a negative NaN with a full payload, and 0x7F800001 a
  // signalling NaN; all three are written as 0x7FC00000, so their ids agree.
  EXPECT_EQ(id_with(bits(0x7FC00000)), id_with(bits(0xFFFFFFFF)));
  EXPECT_EQ(id_with(bits(0x7FC00000)), id_with(bits(0x7F800001)));
  // Signed zeros are not folded together: 0.0 is written as 00000000 and -0.0 as 00000080, so the
  // ids differ.
  EXPECT_NE(id_with(0.0f), id_with(-0.0f));
  // An empty metadata map still writes its count, and the sequence is not hashed at all.
  std::string out;
  // A default Value with an empty key encodes as key length 0, value length 0, no embedding, the
  // default importance of 0.5, no ttl and a meta count of 0.
  Op(Op::Put{"", Value{}}).encode_to(out);
  EXPECT_EQ(out, unhex("01 0000000000000000 0000000000000000 00 0000003f 00 0000000000000000"));
}

TEST(CommitIdTest, HexRoundTripAndRefusals) {
  const std::string upper =
      "0A5D81C8F5DC08AA75B7388D8FDF1AE63A52A4EA6B7EE6AE3E9AF3E520BBE1D6";
  // Upper-case digits parse, and both to_hex and the fmt formatter give the lower-case form.
  auto parsed = CommitId::from_hex(upper);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_hex(), kGenesisId);
  EXPECT_EQ(fmt::format("{}", *parsed), kGenesisId);

  const std::string s63(kGenesisId.substr(0, 63));
  const std::string s65 = std::string(kGenesisId) + "0";
  std::string nonhex(kGenesisId);
  nonhex[10] = 'g';
  std::string blank(kGenesisId);
  blank[63] = ' ';
  // The refused inputs are 63 and 65 digits, a non-hex 'g', a space in place of the last digit,
  // the empty string and a leading '+'; each error quotes the input unchanged, both as its value
  // and in its text.
  for (const std::string& bad : {s63, s65, nonhex, blank, std::string(), std::string("+") +
                                     std::string(kGenesisId.substr(1))}) {
    auto r = CommitId::from_hex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), Error(Error::InvalidCommitId{bad}));
    EXPECT_EQ(r.error().to_string(), "not a valid commit id: " + bad);
  }
}

TEST(CommitIdTest, OrderIsByteOrder) {
  // a is 00...0f and b is 10...00, so the first byte decides (0x00 < 0x10) even though a's last
  // byte is larger; lower-case hex strings sort the same way because '0'-'9' come before 'a'-'f'
  // in ASCII.
  CommitId a = id_of(std::string(63, '0') + "f");
  CommitId b = id_of("1" + std::string(63, '0'));
  EXPECT_LT(a, b);
  EXPECT_LT(a.to_hex(), b.to_hex());
}

TEST(ValueTest, WithMetaReplacesAndKeepsOnePair) {
  std::string owned = "agent";
  // with_meta accepts an owned string, a string_view and a literal, and it chains on temporaries;
  // a second call for the same key replaces its text, so two pairs remain, not three.
  Value v = Value{}.with_meta("lorimet.by", owned).with_meta(std::string_view("x"), "1");
  v = std::move(v).with_meta("lorimet.by", "other");
  ASSERT_EQ(v.meta.size(), 2u);
  EXPECT_EQ(v.meta.at("lorimet.by"), "other");
}

TEST(ValueTest, FromEntryDropsSequences) {
  Entry e;
  e.value = Bytes("bytes");
  e.embedding = std::vector<float>{1, 2};
  e.importance = 0.25f;
  e.ttl_commits = 3;
  e.meta = {{"m", "n"}};
  e.created_seq = 4;
  e.last_access_seq = 9;
  // Each content field set on e must come through unchanged.
  Value v = Value::from(e);
  EXPECT_EQ(v.value.view(), "bytes");
  EXPECT_EQ(v.embedding, e.embedding);
  EXPECT_EQ(v.importance, 0.25f);
  EXPECT_EQ(v.ttl_commits, 3u);
  EXPECT_EQ(v.meta, e.meta);
}

TEST(EntryTest, ContentEquality) {
  auto base = [] {
    Entry e;
    e.value = Bytes("v");
    e.embedding = std::vector<float>{0.5f, 1.0f};
    e.importance = 0.5f;
    e.ttl_commits = 10;
    e.meta = {{"lorimet.by", "alice"}, {"tag", "x"}};
    e.created_seq = 1;
    e.last_access_seq = 1;
    return e;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    void (*change)(Entry&);
    bool equal;
  };
  // Each case changes only b. Changing the sequences, or changing or removing the "lorimet.by"
  // writer key, leaves the entries equal; any other change to the value, the embedding's presence,
  // length or elements, importance, ttl or meta breaks equality.
  const Case cases[] = {
      {"identical contents", [](Entry&) {}, true},
      {"other sequences", [](Entry& e) { e.created_seq = 5; e.last_access_seq = 8; }, true},
      {"other writer", [](Entry& e) { e.meta["lorimet.by"] = "bob"; }, true},
      {"writer missing", [](Entry& e) { e.meta.erase("lorimet.by"); }, true},
      {"other value", [](Entry& e) { e.value = Bytes("w"); }, false},
      {"longer value", [](Entry& e) { e.value = Bytes(std::string_view("v\0", 2)); }, false},
      {"embedding element", [](Entry& e) { (*e.embedding)[0] = 0.0f; }, false},
      {"embedding absent", [](Entry& e) { e.embedding.reset(); }, false},
      {"embedding shorter", [](Entry& e) { e.embedding->pop_back(); }, false},
      {"importance", [](Entry& e) { e.importance = 0.25f; }, false},
      {"ttl absent", [](Entry& e) { e.ttl_commits.reset(); }, false},
      {"ttl other", [](Entry& e) { e.ttl_commits = 11; }, false},
      {"meta text", [](Entry& e) { e.meta["tag"] = "y"; }, false},
      {"meta extra key", [](Entry& e) { e.meta["z"] = ""; }, false},
  };
  // Comparing in both directions checks that content_eq is symmetric for every case.
  for (const Case& c : cases) {
    Entry a = base(), b = base();
    c.change(b);
    EXPECT_EQ(a.content_eq(b), c.equal) << c.name;
    EXPECT_EQ(b.content_eq(a), c.equal) << c.name;
  }

  // Embedding 0.0 and -0.0 are numerically equal; importance compares bit patterns.
  Entry z = base(), nz = base();
  (*z.embedding)[0] = 0.0f;
  (*nz.embedding)[0] = -0.0f;
  EXPECT_TRUE(z.content_eq(nz));
  z.importance = 0.0f;
  nz.importance = -0.0f;
  EXPECT_FALSE(z.content_eq(nz));

  // An entry with a NaN element equals itself and its bit-identical copy.
  Entry n1 = base();
  (*n1.embedding)[1] = nan;
  Entry n2 = n1;
  // Under float ==, NaN differs from itself, so these checks pass only because content_eq does not
  // compare NaN elements with plain ==; against base, the NaN replaces 1.0 and the entries differ.
  EXPECT_TRUE(n1.content_eq(n1));
  EXPECT_TRUE(n1.content_eq(n2));
  EXPECT_FALSE(n1.content_eq(base()));
}

// Checks each error's text, its fmt output and its index(), which numbers the kinds 0 to 17; all
// seven BadImportance cases have index 8.
TEST(ErrorTest, Texts) {
  const CommitId a = id_of(kGenesisId);
  const CommitId b = id_of(std::string(64, 'f'));
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Error error;
    std::size_t index;
    std::string text;
  };
  // Importance values print in shortest form without an exponent: 2.0 as "2", 1e30 with every
  // integer digit, NaN as "NaN". In DimensionMismatch{4, 3} and QueryDimensionMismatch{4, 3}, the
  // first field is the database's dimension and the second is the one given.
  const std::vector<Case> cases = {
      {Error::NoSuchBranch{"feat"}, 0, "no such branch: feat"},
      {Error::BranchExists{"feat"}, 1, "branch already exists: feat"},
      {Error::CannotDiscardDefault{"main"}, 2, "the default branch `main` cannot be discarded"},
      {Error::NoSuchCommit{a}, 3, std::string("no such commit: ") + std::string(kGenesisId)},
      {Error::InvalidCommitId{"xyz"}, 4, "not a valid commit id: xyz"},
      {Error::NoCommitAtSeq{"main", 9, 4}, 5,
       "branch `main` has no commit at seq 9 (head is at seq 4)"},
      {Error::KeyTooLong{1025}, 6, "key is 1025 bytes, maximum is 1024 bytes"},
      {Error::EmptyKey{}, 7, "key is empty"},
      {Error::BadImportance{std::numeric_limits<float>::quiet_NaN()}, 8,
       "importance must be in [0, 1] and not NaN, got NaN"},
      {Error::BadImportance{1.5f}, 8, "importance must be in [0, 1] and not NaN, got 1.5"},
      {Error::BadImportance{2.0f}, 8, "importance must be in [0, 1] and not NaN, got 2"},
      {Error::BadImportance{inf}, 8, "importance must be in [0, 1] and not NaN, got inf"},
      {Error::BadImportance{-inf}, 8, "importance must be in [0, 1] and not NaN, got -inf"},
      {Error::BadImportance{1.01f}, 8, "importance must be in [0, 1] and not NaN, got 1.01"},
      {Error::BadImportance{1e30f}, 8,
       "importance must be in [0, 1] and not NaN, got 1000000000000000000000000000000"},
      {Error::DimensionMismatch{4, 3}, 9, "embedding has 3 dimensions, this database uses 4"},
      {Error::EmptyEmbedding{}, 10, "embedding is empty"},
      {Error::BranchMoved{"main", a, b}, 11,
       "branch `main` moved from " + std::string(kGenesisId) + " to " + std::string(64, 'f') +
           " while the transaction was open"},
      {Error::MergeConflict{{"a", "b"}}, 12, "merge has 2 conflicting key(s): a, b"},
      {Error::NoCommonAncestor{"src", "dst"}, 13,
       "branches `src` and `dst` have no common ancestor"},
      {Error::InvalidBranchName{"a b"}, 14,
       "invalid branch name `a b`: use 1-255 bytes of printable, non-whitespace UTF-8"},
      {Error::Journal{"disk full"}, 15, "disk full"},
      {Error::QueryDimensionMismatch{4, 3}, 16,
       "query vector has 3 dimensions, this database uses 4"},
      {Error::FoldedHistory{"main", 9001, 1000}, 17,
       "branch `main` keeps history from seq 9001; older commits were folded into the snapshot "
       "(retention 1000)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.index(), c.index) << c.text;
  }
}

}  // namespace types_test
