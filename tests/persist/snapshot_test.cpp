/*
 * Tests that snapshot::read turns a snapshot file in a data directory into records and a branch
 * table, or fails with an error kind and an exact message. The helpers build files byte by byte: a
 * magic-and-version header, branch entries, length-prefixed encoded records, and an 8-byte BLAKE3
 * prefix that seals everything before it. Each test gets its own directory from the fixture,
 * writes the file into it and reads it back. A successful read is a result holding an optional
 * snapshot, which is empty when no file exists.
 */
#include "app/persist/snapshot.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/common/failing_alloc.hpp"
#include "tests/common/test_files.hpp"

#include "support/blake3.hpp"

namespace snapshot = lorimet::persist::snapshot;
namespace fs = std::filesystem;
using lorimet::core::journal::Record;
using Kind = snapshot::SnapshotError::Kind;

namespace {

using namespace lorimet_test;

// Appends the checksum of everything so far.
std::string sealed(std::string body) {
  // Only the first 8 bytes of the digest are kept, so every sealed file is its body plus 8 bytes.
  auto d = lorimet::support::blake3(body);
  body.append(reinterpret_cast<const char*>(d.data()), 8);
  return body;
}
// Eight magic bytes plus a little-endian version, 12 bytes in all.
std::string header(std::uint32_t version = 1) {
  std::string h = "LORISNAP";
  h += le32(version);
  return h;
}
// A branch table entry is a 4-byte name length, the name, then an 8-byte number; entry("main", 7)
// is 16 bytes.
std::string entry(std::string_view name, std::uint64_t n) {
  return le32(static_cast<std::uint32_t>(name.size())) + std::string(name) + le64(n);
}
// Each record is stored as its encoded bytes behind a 4-byte length, so the reader can step from
// one record to the next.
std::string rec(const Record& r) {
  std::string b = lorimet::core::journal::encode(r);
  return le32(static_cast<std::uint32_t>(b.size())) + b;
}
Record discard(std::string n) { return Record(Record::Discard{std::move(n)}); }

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = lorimet_test::fresh_test_dir("snap");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(std::string_view bytes) {
    // Truncating means each call replaces the whole file, which lets the error cases reuse one
    // path.
    std::ofstream out(dir_ / "lorimet.snapshot", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The full path appears in every error message, so expected texts are built from it.
  std::string path() const { return (dir_ / "lorimet.snapshot").string(); }
  fs::path dir_;
};

// The outer result is a success while the optional inside it is empty: a missing file is not an
// error.
TEST_F(SnapshotTest, MissingFileIsNoSnapshot) {
  auto s = snapshot::read(dir_);
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
}

TEST_F(SnapshotTest, EmptySnapshotIs32Bytes) {
  // 12 header bytes, a 4-byte branch count of 0, an 8-byte record count of 0 and the 8-byte
  // checksum make 32.
  std::string file = sealed(header() + le32(0) + le64(0));
  ASSERT_EQ(file.size(), 32u);
  write(file);
  auto s = snapshot::read(dir_);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(*s);
  EXPECT_TRUE((*s)->records.empty());
  EXPECT_TRUE((*s)->branches.empty());
}

TEST_F(SnapshotTest, RecordsAndBranchTable) {
  std::vector<Record> recs = {discard("a"), discard("b"), discard("c")};
  // "main" appears twice and the table keeps the later value, 9; the trailing bytes after the
  // third record are covered by the checksum but are not read as records.
  std::string body = header() + le32(3) + entry("main", 7) + entry("x", 1) + entry("main", 9) +
                     le64(3);
  for (const auto& r : recs) body += rec(r);
  body += "ignored trailing bytes";
  write(sealed(body));
  auto s = snapshot::read(dir_);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->records, recs);
  EXPECT_EQ((*s)->branches, (std::map<std::string, std::uint64_t>{{"main", 9}, {"x", 1}}));
}

TEST_F(SnapshotTest, Errors) {
  const std::string p = path();
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += rec(discard(fmt::format("r{}", i)));
  // 12 header bytes, 4 for the zero branch count and 8 for the record count put the tenth record's
  // length field at 24 plus the nine records' bytes, where the file ends.
  const std::size_t after_ninth = 12 + 4 + 8 + nine.size();
  std::string version8 = sealed(header(8) + le32(0) + le64(0));
  std::string version8_bad = version8;
  // Flipping a checksum byte still yields a Version error below, so an unknown version is reported
  // before the checksum is judged.
  version8_bad.back() ^= 1;
  // Version 7 says where its checksum is (offset 32), and its answers follow it.
  const std::string answered = header(7) + le32(0) + le64(16) + le64(10);
  // The body is 60 bytes, so the sealed checksum sits at offset 60. The cases below pass 39, 48
  // and 1000, and each one ends in a checksum mismatch.
  auto checksum_at = [&](std::uint64_t at) {
    std::string body = answered + le64(at) + le32(0) + le32(0) + le32(0) + le64(0);
    return sealed(body) + le64(0) + le32(0) + std::string(8, '\0');
  };
  // Version 2 (what a fold kept): log generation, offset, retention, then branches and commits.
  const std::string folded = header(2) + le32(0) + le64(16) + le64(10);
  // Version 3 adds to each commit its generation, flags, first-parent line and edge commits.
  const std::string edged = header(3) + le32(0) + le64(16) + le64(10) + le32(0) + le32(0) + le64(1);
  // These 50 bytes open each version-3 commit, so offsets in its commit errors count from here:
  // the tag that follows is at offset 50.
  const std::string whole_root = std::string("\x02") + le64(0) + le64(0) + std::string(1, '\0') +
                                 le64(0) + le64(0) + le64(0) + le64(5);
  // The commit's byte length goes in front of its bytes, so the reader knows where the commit
  // ends.
  auto v3_commit = [&](const std::string& rest) {
    const std::string bytes = whole_root + rest;
    return sealed(edged + le64(bytes.size()) + bytes);
  };
  // Version 4 names where the history graph's batches end, and gives each commit its flags and
  // its node's number.
  const std::string graphed = header(4) + le32(0) + le64(16) + le64(10);
  auto v4_commit = [&](const std::string& bytes) {
    // Error offsets for these commits count from the start of the commit bytes: the flags tag is
    // at 0 and the node number at 1.
    return sealed(graphed + le32(1) + le32(3) + le32(0) + le64(1) + le64(bytes.size()) + bytes);
  };
  const std::string change = le64(0) + le64(0) + std::string(1, '\0') + le64(0);
  // Version 6 gives each branch the branch it was forked from: one branch "b" with no commits
  // named, its source bytes as given.
  auto v6_branch = [&](const std::string& source) {
    // 12 + 4 + 8 + 8 + 4 + 4 + 4 + 4 + 1 + 64 + 8 puts the source bytes at offset 121. A presence
    // byte of 1 there is followed by a 4-byte length, so a source cut short fails at 126.
    return sealed(header(6) + le32(0) + le64(16) + le64(10) + le32(0) + le32(0) + le32(1) + le32(1) + "b" +
                  std::string(64, '\0') + le64(0) + source + le64(0));
  };
  std::string bad_sum = sealed(header() + le32(0) + le64(0));
  // The body is 24 bytes, so byte 20 lies inside the record count. The digest no longer matches,
  // while the header still reads as valid.
  bad_sum[20] ^= 1;

  struct Case {
    std::string name;
    std::string file;
    Kind kind;
    std::string message;
  };
  // Each Damaged message starts with this prefix; Version and BadMagic messages use their own
  // wording.
  const std::string damaged = "the snapshot at " + p + " could not be read: ";
  // The 15-byte file begins with the right magic yet is reported as BadMagic. Each case expects
  // both the error kind and the whole message text.
  const std::vector<Case> cases = {
      {"15 bytes", std::string("LORISNAP\x01\0\0\0\0\0\0", 15), Kind::BadMagic,
       p + " is not a Lorimet snapshot (wrong magic bytes)"},
      {"other magic", sealed("LORISNAQ" + le32(1) + le32(0) + le64(0)), Kind::BadMagic,
       p + " is not a Lorimet snapshot (wrong magic bytes)"},
      {"version 8", version8, Kind::Version,
       p + " is a Lorimet snapshot of format version 8; this build reads versions 1, 2, 3, 4, 5, 6 and 7"},
      {"version 8, bad checksum", version8_bad, Kind::Version,
       p + " is a Lorimet snapshot of format version 8; this build reads versions 1, 2, 3, 4, 5, 6 and 7"},
      {"version 6, a source presence byte of 2", v6_branch("\x02"), Kind::Damaged,
       damaged + "unknown source presence 2 at offset 121"},
      {"version 6, a source that is not UTF-8", v6_branch("\x01" + le32(1) + "\xff"), Kind::Damaged,
       damaged + "a branch name in the snapshot is not valid UTF-8"},
      {"version 6, a source cut short", v6_branch("\x01" + le32(99) + "ab"), Kind::Damaged,
       damaged + "the file ends unexpectedly at offset 126"},
      {"version 7, its checksum said to be inside the header", checksum_at(39), Kind::Damaged,
       damaged + "the checksum does not match; the file is incomplete or damaged"},
      {"version 7, its checksum said to be past the end", checksum_at(1000), Kind::Damaged,
       damaged + "the checksum does not match; the file is incomplete or damaged"},
      {"version 7, its checksum said to be elsewhere", checksum_at(48), Kind::Damaged,
       damaged + "the checksum does not match; the file is incomplete or damaged"},
      {"version 7, shorter than its header", sealed(answered), Kind::Damaged,
       damaged + "the checksum does not match; the file is incomplete or damaged"},
      {"version 5, a checksum short for the graph's nodes",
       sealed(header(5) + le32(0) + le64(16) + le64(10) + le32(1) + le32(257) + le32(1) + le64(7) + le32(0) + le64(0)),
       Kind::Damaged, damaged + "1 checksums of the history graph's 257 nodes at offset 40"},
      {"version 5 cut short in its checksums",
       sealed(header(5) + le32(0) + le64(16) + le64(10) + le32(1) + le32(3) + le32(1) + le32(7)), Kind::Damaged,
       damaged + "the file ends unexpectedly at offset 44"},
      {"version 4, batches out of order", sealed(graphed + le32(2) + le32(5) + le32(5) + le32(0) + le64(0)),
       Kind::Damaged, damaged + "the history graph's batches end out of order at offset 40"},
      {"version 4, a commit of unknown flags", v4_commit("\x04" + le64(0) + change + le64(0)), Kind::Damaged,
       damaged + "a commit in the snapshot could not be read: unknown commit flags tag 4 at offset 0"},
      {"version 4, a node past the graph's numbers", v4_commit(std::string(1, '\0') + le64(1ull << 40) + change + le64(0)),
       Kind::Damaged, damaged + "a commit in the snapshot could not be read: unknown graph node tag 255 at offset 1"},
      {"version 4, bytes left after a commit", v4_commit(std::string(1, '\0') + le64(0) + change + le64(0) + "\x09"),
       Kind::Damaged, damaged + "a commit in the snapshot could not be read: 1 byte(s) left over after the record"},
      {"version 2 without its commit count", sealed(folded + le32(0)), Kind::Damaged,
       damaged + "the file ends unexpectedly at offset 36"},
      {"version 2, a commit of another form", sealed(folded + le32(0) + le64(1) + le64(1) + "\x07"),
       Kind::Damaged,
       damaged + "a commit in the snapshot could not be read: unknown commit form tag 7 at offset 0"},
      {"version 2, a commit cut short", sealed(folded + le32(0) + le64(1) + le64(2) + "\x01\x05"),
       Kind::Damaged,
       damaged + "a commit in the snapshot could not be read: the record is truncated: wanted 7 "
                 "more byte(s) at offset 1"},
      {"version 3, unknown flags", sealed(header(3) + le32(0) + le64(16) + le64(10) + le32(6) + le32(0) + le64(0)),
       Kind::Damaged, damaged + "unknown snapshot flags 6 at offset 32"},
      {"version 3, a first-parent line of another form", v3_commit("\x02"), Kind::Damaged,
       damaged + "a commit in the snapshot could not be read: unknown first-parent line presence tag 2 at offset 50"},
      {"version 3, an edge commit at depth 0",
       v3_commit(std::string(1, '\0') + le64(0) + le64(1) + std::string(32, '\x07') + std::string(1, '\0') + le64(0) + le64(0)),
       Kind::Damaged,
       damaged + "a commit in the snapshot could not be read: unknown edge depth tag 0 at offset 99"},
      {"version 3, more edge commits than bytes", v3_commit(std::string(1, '\0') + le64(0) + le64(1000)),
       Kind::Damaged,
       damaged + "a commit in the snapshot could not be read: a length field claims 1000 items, which the record cannot hold"},
      {"checksum", bad_sum, Kind::Damaged,
       damaged + "the checksum does not match; the file is incomplete or damaged"},
      {"no record count", sealed(header() + le32(0)), Kind::Damaged,
       damaged + "the file ends unexpectedly at offset 16"},
      {"count 10, 9 records", sealed(header() + le32(0) + le64(10) + nine), Kind::Damaged,
       damaged + fmt::format("the file ends unexpectedly at offset {}", after_ninth)},
      {"name runs past the end", sealed(header() + le32(1) + le32(100) + "ab"), Kind::Damaged,
       damaged + "the file ends unexpectedly at offset 20"},
      {"name not UTF-8", sealed(header() + le32(1) + entry("\xff", 1) + le64(0)), Kind::Damaged,
       damaged + "a branch name in the snapshot is not valid UTF-8"},
      {"record over the log's limit",
       sealed(header() + le32(0) + le64(1) + le32(16777217) + std::string(16777217, '\x03')),
       Kind::Damaged,
       damaged + "a record in the snapshot claims 16777217 bytes, over the 16777216-byte limit"},
      {"record does not decode", sealed(header() + le32(0) + le64(1) + le32(1) + "\x06"),
       Kind::Damaged,
       damaged + "a record in the snapshot could not be read: unknown record tag 6 at offset 0"},
  };
  // Each case overwrites the same file and reads it. SCOPED_TRACE tags any failure with the case
  // name, since every case shares one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    auto s = snapshot::read(dir_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST_F(SnapshotTest, UnreadableFileIsAnIoError) {
  // Creating a directory under the snapshot's name makes reading it fail.
  fs::create_directory(dir_ / "lorimet.snapshot");  // reading a directory fails with EISDIR
  auto s = snapshot::read(dir_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Kind::Io);
  // The OS error text and errno number are part of the message.
  EXPECT_EQ(s.error().message(), "cannot read " + path() + ": Is a directory (os error 21)");
}

}  // namespace

// Every allocation of a read failing in turn: each run gives the snapshot or an out-of-memory
// error value, and the file stays as it was.
TEST_F(SnapshotTest, FailedAllocationsAreErrorValues) {
  // One branch entry and three records give the read several allocations to fail.
  std::vector<Record> recs = {discard("a"), discard("b"), discard("c")};
  std::string body = header() + le32(1) + entry("main", 7) + le64(3);
  for (const auto& r : recs) body += rec(r);
  const std::string file = sealed(body);
  write(file);
  // The first lambda performs one read. The second receives the run number, that read's result and
  // whether an allocation was made to fail in it.
  const long runs = lorimet_test::alloc::each_failure(
      [&] { return snapshot::read(dir_); },
      [&](long n, const auto& s, bool failed) {
        if (failed) {
          ASSERT_FALSE(s) << n;
          // A failed allocation is reported as an error value whose text carries the out-of-memory
          // error, and it does not escape as an exception.
          EXPECT_EQ(s.error().message(), "cannot read " + path() + ": Cannot allocate memory (os error 12)");
        } else {
          ASSERT_TRUE(s && *s) << n;
          EXPECT_EQ((*s)->records, recs);
        }
      });
  // More than 3 runs shows that several separate allocations were tried in turn.
  EXPECT_GT(runs, 3);
  // After all runs the file is read back byte for byte, so a read that failed midway has changed
  // nothing on disk.
  std::ifstream in(path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file);
}
