/*
 * Tests the write-ahead log: how it lays out files, how it reads them back, and how it handles
 * damage. Each test writes bytes to a file in a fresh directory. It then checks what wal::read,
 * wal::read_frames and wal::Wal::open report, and confirms that the file bytes are unchanged
 * afterwards. The expected frames are built by the local frame() helper, which lays out a 4-byte
 * little-endian length, an 8-byte checksum and the payload, so the writer is compared against an
 * independent layout. The Faults hooks replace pwrite, fsync and ftruncate through
 * file_ops::Override, which lets tests force short writes and I/O errors.
 */
#include "app/persist/wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/failing_alloc.hpp"
#include "tests/common/test_files.hpp"

#include "support/blake3.hpp"
#include "support/file_ops.hpp"

#include <fmt/format.h>

namespace wal = lorimet::persist::wal;
namespace file_ops = lorimet::support::file_ops;
namespace fs = std::filesystem;
using lorimet::core::journal::Record;

namespace {

using namespace lorimet_test;

// The 16-byte file header; HardErrors shows that changing its first bytes is reported as wrong
// magic, and setting byte 8 to 2 is reported as format version 2.
const std::string kHeader = std::string("LORIWAL\0\x01\0\0\0\0\0\0\0", 16);

// A frame as the writer lays it out, built independently of the writer.
std::string frame(std::string_view payload) {
  auto len = static_cast<std::uint32_t>(payload.size());
  // The checksum covers the length as well as the payload, so a damaged length field also fails
  // verification; a 3-byte payload gives a frame of 4 + 8 + 3 = 15 bytes.
  return le32(len) + le64(wal::checksum(len, payload)) + std::string(payload);
}

Record discard(std::string name) { return Record(Record::Discard{std::move(name)}); }

class WalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, and TearDown removes it recursively, so log files and
    // saved tails never leak between tests.
    dir_ = lorimet_test::fresh_test_dir("wal");
    path_ = dir_ / "lorimet.wal";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A log holding the given records, written through Wal.
  void write_log(const std::vector<Record>& records) {
    // Durability does not matter here, so Never avoids fsync calls; the Wal lives only inside this
    // helper, and its scope ends before the caller reads the file.
    auto w = wal::Wal::open(path_, wal::FsyncPolicy::Never);
    ASSERT_TRUE(w) << w.error().message();
    // An ASSERT failure inside this helper returns only from the helper, so callers still run
    // their own checks afterwards.
    for (const auto& r : records) ASSERT_TRUE(w->append(r));
  }

  fs::path dir_, path_;
};

TEST_F(WalTest, NewLogIsExactlyTheHeader) {
  auto w = wal::Wal::open(path_, wal::FsyncPolicy::Always);
  ASSERT_TRUE(w) << w.error().message();
  // A new log holds the header and nothing else, and valid_len counts those 16 header bytes as
  // valid.
  EXPECT_EQ(slurp(path_), kHeader);
  auto r = wal::read(path_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->records.empty());
  EXPECT_FALSE(r->torn);
  EXPECT_EQ(r->valid_len, 16u);
}

TEST_F(WalTest, FramesMatchTheLayoutAndReadBack) {
  std::vector<Record> recs = {discard("a"), discard("feature/x"),
                              Record(Record::Fork{"b", lorimet::core::id::CommitId{}})};
  write_log(recs);
  std::string want = kHeader;
  for (const auto& r : recs) want += frame(lorimet::core::journal::encode(r));
  EXPECT_EQ(slurp(path_), want);
  auto r = wal::read(path_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->records, recs);
  EXPECT_FALSE(r->torn);
  EXPECT_EQ(r->valid_len, want.size());
}

TEST_F(WalTest, MissingFileReadsAsNothing) {
  auto r = wal::read(path_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->records.empty());
  // A missing file gives valid_len 0, unlike a header-only file, which gives 16; reading must not
  // create the file.
  EXPECT_EQ(r->valid_len, 0u);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(WalTest, TornTails) {
  const std::string p1 = lorimet::core::journal::encode(discard("one"));
  const std::string p2 = lorimet::core::journal::encode(discard("two"));
  const std::string f1 = frame(p1), f2 = frame(p2);
  // The log header is 16 bytes, so the second frame starts right after the header and the first
  // frame.
  const std::uint64_t o2 = 16 + f1.size();  // offset of the second frame
  std::string flipped = f2;
  // Frame byte 14 is the third payload byte, since the payload starts after the 4-byte length and
  // 8-byte checksum.
  flipped[14] ^= 0x04;  // one payload bit
  // The length is one over the 16777216-byte limit; the zero checksum and four filler bytes only
  // pad the frame.
  std::string big_len = le32(16777217) + le64(0) + "xxxx";

  struct Case {
    std::string name;
    std::string file;
    std::size_t records;
    std::uint64_t valid_len;
    std::optional<std::string> torn;
  };
  // In each case, valid_len stops at the start of the first frame that fails, and everything from
  // there on is dropped. For example, "5 bytes into a header" keeps f1, reports valid_len o2, and
  // drops 5 bytes. The case with a valid frame after the flipped one shows that reading does not
  // resume past the damage.
  const std::vector<Case> cases = {
      {"clean", kHeader + f1 + f2, 2, o2 + f2.size(), std::nullopt},
      {"last payload byte missing", kHeader + f1 + f2.substr(0, f2.size() - 1), 1, o2,
       fmt::format("the record at offset {} wanted {} bytes and the file has {}", o2, p2.size(),
                   p2.size() - 1)},
      {"5 bytes into a header", kHeader + f1 + f2.substr(0, 5), 1, o2,
       fmt::format("the file ends 5 byte(s) into a record header at offset {}", o2)},
      {"1 byte into a header", kHeader + f1 + f2.substr(0, 1), 1, o2,
       fmt::format("the file ends 1 byte(s) into a record header at offset {}", o2)},
      {"11 bytes into a header", kHeader + f1 + f2.substr(0, 11), 1, o2,
       fmt::format("the file ends 11 byte(s) into a record header at offset {}", o2)},
      {"flipped payload bit, valid frame after", kHeader + f1 + flipped + f1, 1, o2,
       fmt::format("the record at offset {} does not match its checksum", o2)},
      {"flipped bit in the first frame", kHeader + flipped + f1, 0, 16,
       "the record at offset 16 does not match its checksum"},
      {"length over the limit", kHeader + f1 + big_len, 1, o2,
       fmt::format("the record at offset {} claims 16777217 bytes, over the 16777216-byte limit",
                   o2)},
      {"header only", kHeader, 0, 16, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path_, c.file);
    auto r = wal::read(path_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->records.size(), c.records);
    EXPECT_EQ(r->valid_len, c.valid_len);
    EXPECT_EQ(r->torn, c.torn);
    EXPECT_EQ(r->file_len, c.file.size());
    // dropped() is exactly the file length minus the valid prefix.
    EXPECT_EQ(r->dropped(), c.file.size() - c.valid_len);
    // Opening for appends refuses a torn tail (a frame written after it would be lost with
    // it on the next read) and changes nothing; a clean log opens.
    {
      auto w = wal::Wal::open(path_, wal::FsyncPolicy::Never);
      if (c.torn) {
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(),
                  "cannot append to " + path_.string() + ": the log ends in a damaged record (" +
                      *c.torn + "); open the data directory to cut it");
      } else {
        EXPECT_TRUE(w) << w.error().message();
      }
    }
    // Neither reading nor a refused open may cut or rewrite the file.
    EXPECT_EQ(slurp(path_), c.file);
  }
}

// The log is created 0600 like every other file of the store, not 0666 under the umask.
TEST_F(WalTest, NewLogIsPrivate) {
  auto w = wal::Wal::open(path_, wal::FsyncPolicy::Never);
  ASSERT_TRUE(w) << w.error().message();
  // The exact permission set is compared, so group or other bits showing up through the umask
  // would fail the test.
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WalTest, LengthAtTheLimitIsReadAsAFrame) {
  // The payload is exactly at the limit, one byte under the over-limit case in TornTails, so the
  // limit check is inclusive.
  std::string payload(16777216, '\0');
  spit(path_, kHeader + frame(payload));
  std::vector<std::size_t> sizes;
  auto tail = wal::read_frames(path_, [&](std::uint64_t, std::string_view p) {
    sizes.push_back(p.size());
    // Returning an empty success from the callback lets read_frames go on to the next frame.
    return std::expected<void, wal::WalError>{};
  });
  ASSERT_TRUE(tail);
  EXPECT_FALSE(tail->torn);
  EXPECT_EQ(sizes, std::vector<std::size_t>{16777216});
}

TEST_F(WalTest, EmptyPayloadIsATwelveByteFrame) {
  {
    auto w = wal::Wal::open(path_, wal::FsyncPolicy::Always);
    ASSERT_TRUE(w);
    // append_payload writes a raw payload without encoding a Record, so an empty payload is
    // possible at the frame level even though read() rejects it as a record (see HardErrors).
    ASSERT_TRUE(w->append_payload(""));
  }
  EXPECT_EQ(slurp(path_), kHeader + frame(""));
  EXPECT_EQ(fs::file_size(path_), 16u + 12u);
  std::vector<std::string> payloads;
  auto tail = wal::read_frames(path_, [&](std::uint64_t, std::string_view p) {
    payloads.emplace_back(p);
    return std::expected<void, wal::WalError>{};
  });
  ASSERT_TRUE(tail);
  EXPECT_FALSE(tail->torn);
  // 16 header bytes plus a 12-byte frame with no payload.
  EXPECT_EQ(tail->valid_len, 28u);
  EXPECT_EQ(payloads, std::vector<std::string>{""});
}

TEST_F(WalTest, HardErrors) {
  const std::string p = path_.string();
  std::string v2 = kHeader;
  // Changes only the version byte, so the magic stays valid and the error kind is Version rather
  // than BadMagic.
  v2[8] = 2;
  const std::string f1 = frame(lorimet::core::journal::encode(discard("one")));
  struct Case {
    std::string name;
    std::string file;
    wal::WalError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"version 2", v2, wal::WalError::Kind::Version,
       p + " is a Lorimet write-ahead log of format version 2; this build reads version 1"},
      {"short, not a header prefix", "LORIX", wal::WalError::Kind::BadMagic,
       p + " is not a Lorimet write-ahead log (wrong magic bytes)"},
      {"15 bytes of something else", std::string(15, 'z'), wal::WalError::Kind::BadMagic,
       p + " is not a Lorimet write-ahead log (wrong magic bytes)"},
      {"wrong magic", "LORIWAX" + kHeader.substr(7), wal::WalError::Kind::BadMagic,
       p + " is not a Lorimet write-ahead log (wrong magic bytes)"},
      {"checksummed non-record", kHeader + f1 + frame("\x09"), wal::WalError::Kind::BadRecord,
       fmt::format("the record at offset {} is not a valid change: unknown record tag 9 at offset 0",
                   16 + f1.size())},
      {"empty payload", kHeader + frame(""), wal::WalError::Kind::BadRecord,
       "the record at offset 16 is not a valid change: the record is truncated: wanted 1 more "
       "byte(s) at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path_, c.file);
    auto r = wal::read(path_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // Open is compared only for header errors, where its message must be the same as read's.
    if (c.kind != wal::WalError::Kind::BadRecord) {
      auto w = wal::Wal::open(path_, wal::FsyncPolicy::Never);
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), c.message);
    }
    EXPECT_EQ(slurp(path_), c.file);  // nothing was modified
  }
}

// A crash between creating the log and finishing its header leaves an empty file or a
// prefix of the header; that is a new log, not a directory that can never be opened again.
TEST_F(WalTest, EmptyOrHeaderPrefixIsANewLog) {
  // Covers an empty file and header prefixes on both sides of byte 8, up to one byte short of the
  // full header.
  for (std::size_t n : {0u, 1u, 7u, 8u, 15u}) {
    SCOPED_TRACE(n);
    spit(path_, kHeader.substr(0, n));
    auto r = wal::read(path_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->records.empty());
    EXPECT_FALSE(r->torn);
    {
      auto w = wal::Wal::open(path_, wal::FsyncPolicy::Always);
      ASSERT_TRUE(w) << w.error().message();
      // Appending must work after the header is rewritten, and a reread must return just the new
      // record.
      ASSERT_TRUE(w->append(discard("x")));
    }
    auto again = wal::read(path_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->records, std::vector<Record>{discard("x")});
  }
}

TEST_F(WalTest, OverLimitAppendIsRefusedAndWritesNothing) {
  // tag (1) + length (8) + name: 16777217 bytes in all.
  Record big = discard(std::string(16777217 - 9, 'a'));
  ASSERT_EQ(lorimet::core::journal::encode(big).size(), 16777217u);
  auto w = wal::Wal::open(path_, wal::FsyncPolicy::Always);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(discard("before")));
  const std::string before = slurp(path_);
  auto r = w->append(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), wal::WalError::Kind::Io);
  EXPECT_EQ(r.error().message(),
            "a single change came to 16777217 bytes, over the 16777216-byte limit: record too "
            "large");
  // A refused append leaves the file byte-for-byte as it was and does not count as appended.
  EXPECT_EQ(slurp(path_), before);
  EXPECT_EQ(w->appended(), 1u);
  EXPECT_TRUE(w->append(discard("after")));  // the log stays usable
}

TEST(FsyncPolicy, Parse) {
  using P = wal::FsyncPolicy;
  // Parsing ignores case but does not trim whitespace, rejects prefixes such as "alway", and
  // rejects non-ASCII letters.
  const std::vector<std::pair<std::string, std::optional<P>>> cases = {
      {"always", P::Always},  {"ALWAYS", P::Always},     {"Interval", P::Interval},
      {"never", P::Never},    {"NeVeR", P::Never},       {" always", std::nullopt},
      {"always ", std::nullopt}, {"", std::nullopt},     {"sometimes", std::nullopt},
      {"alway", std::nullopt},   {"\xc3\x84lways", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(P::parse(text), want);
  }
  EXPECT_EQ(P(P::Interval).text(), "interval");
  // code() gives Never the value 2.
  EXPECT_EQ(P(P::Never).code(), 2);
}

// --- fault injection ---------------------------------------------------------------------

struct Faults {
  static inline int fsyncs = 0;
  // Each failing hook sets errno and returns -1, the way the system call would, so the log builds
  // its messages from errno (for example "os error 5").
  static inline int fail_fsync = 0;       // fail this many fsyncs with EIO
  static inline int fail_ftruncate = 0;   // fail this many ftruncates with EIO
  // -1 means writes pass through; a value k >= 0 makes the next pwrite write at most k bytes; -2
  // makes the call after that fail with ENOSPC, and it then goes back to -1.
  static inline long short_write = -1;    // accept this many bytes once, then ENOSPC
  static void reset() {
    fsyncs = 0;
    fail_fsync = 0;
    fail_ftruncate = 0;
    short_write = -1;
  }
  static ssize_t pwrite(int fd, const void* b, size_t n, off_t off) {
    if (short_write >= 0) {
      long k = short_write;
      short_write = -2;  // next call fails
      return ::pwrite(fd, b, std::min<size_t>(n, static_cast<size_t>(k)), off);
    }
    if (short_write == -2) {
      short_write = -1;
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, b, n, off);
  }
  static int fsync(int fd) {
    ++fsyncs;
    if (fail_fsync > 0) {
      --fail_fsync;
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
  static int ftruncate(int fd, off_t len) {
    if (fail_ftruncate > 0) {
      --fail_ftruncate;
      errno = EIO;
      return -1;
    }
    return ::ftruncate(fd, len);
  }
  static file_ops::Ops ops() {
    // Only these three calls are replaced; all other file operations go to the system.
    return {.pwrite = &Faults::pwrite, .fsync = &Faults::fsync, .ftruncate = &Faults::ftruncate};
  }
};

class WalFaultTest : public WalTest {
 protected:
  void SetUp() override {
    WalTest::SetUp();
    // The hook counters are static and shared by all tests, so they are reset before each test.
    Faults::reset();
  }
};

TEST_F(WalFaultTest, IntervalStaysDirtyUntilFlushAndFlushesOnce) {
  file_ops::Override o(Faults::ops());
  auto w = wal::Wal::open(path_, wal::FsyncPolicy::Interval);
  ASSERT_TRUE(w);
  // Zeroed after open, so only syncs caused by append and flush are counted.
  Faults::fsyncs = 0;
  ASSERT_TRUE(w->append(discard("a")));
  EXPECT_TRUE(w->dirty());
  EXPECT_EQ(Faults::fsyncs, 0);
  ASSERT_TRUE(w->flush());
  EXPECT_FALSE(w->dirty());
  EXPECT_EQ(Faults::fsyncs, 1);
  ASSERT_TRUE(w->flush());
  EXPECT_EQ(Faults::fsyncs, 1);  // not dirty: no system call
}

// A short write followed by ENOSPC must not leave half a frame: a later open would cut it as
// a torn tail together with every record acknowledged after it.
TEST_F(WalFaultTest, ShortWriteLeavesNoPartialFrame) {
  file_ops::Override o(Faults::ops());
  {
    auto w = wal::Wal::open(path_, wal::FsyncPolicy::Always);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(discard("first")));
    // The next frame gets only 7 of its bytes written before the following write fails with
    // ENOSPC.
    Faults::short_write = 7;
    auto r = w->append(discard("lost"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot append to " + path_.string() +
                                       ": No space left on device (os error 28)");
    // The failed append is not counted, and the next append must land where the partial frame
    // began.
    EXPECT_EQ(w->appended(), 1u);
    ASSERT_TRUE(w->append(discard("second")));
  }
  auto r = wal::read(path_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->torn);
  EXPECT_EQ(r->records, (std::vector<Record>{discard("first"), discard("second")}));
}

// Under `always` the caller is told the change failed when the sync fails; the frame must
// then not be replayed later as if it had been applied.
TEST_F(WalFaultTest, FailedSyncUnderAlwaysRemovesTheFrame) {
  file_ops::Override o(Faults::ops());
  {
    auto w = wal::Wal::open(path_, wal::FsyncPolicy::Always);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(discard("first")));
    Faults::fail_fsync = 1;
    auto r = w->append(discard("refused"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "cannot flush " + path_.string() + ": Input/output error (os error 5)");
    // The frame whose sync failed is removed rather than kept as pending, so the log is not left
    // dirty.
    EXPECT_FALSE(w->dirty());
    ASSERT_TRUE(w->append(discard("second")));
  }
  auto r = wal::read(path_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->torn);
  EXPECT_EQ(r->records, (std::vector<Record>{discard("first"), discard("second")}));
}

// When the failed frame cannot even be removed, the log refuses every later append (which
// would otherwise land behind the stray bytes) until it is opened again.
TEST_F(WalFaultTest, UndoFailureRefusesAppendsUntilReopen) {
  file_ops::Override o(Faults::ops());
  {
    auto w = wal::Wal::open(path_, wal::FsyncPolicy::Always);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(discard("first")));
    // 5 stray bytes stay in the file because both the removal and its retry fail.
    Faults::short_write = 5;
    Faults::fail_ftruncate = 2;  // the cut fails, and so does its retry at close
    ASSERT_FALSE(w->append(discard("lost")));
    // broken() reports that appends are refused until the log is reopened.
    EXPECT_TRUE(w->broken());
    auto r = w->append(discard("after"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("open the data directory again"), std::string::npos)
        << r.error().message();
  }
  auto r = wal::read(path_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->records, std::vector<Record>{discard("first")});
  // The 5 stray bytes are shorter than a 12-byte frame header, so read reports them as a torn tail
  // after "first".
  ASSERT_TRUE(r->torn);  // the stray bytes are an ordinary torn tail with nothing after them
  Faults::fail_ftruncate = 0;
  // Cutting the file back to valid_len is what lets open accept the log again.
  ASSERT_TRUE(wal::truncate(path_, r->valid_len));
  auto w = wal::Wal::open(path_, wal::FsyncPolicy::Always);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->append(discard("again")));
}

// Under `always` a failed sync whose undo also fails leaves a whole frame in the file; the
// log cuts it when it is closed, so the refused change is not replayed by the next open.
TEST_F(WalFaultTest, RefusedFrameIsCutAtCloseWhenTheUndoFailed) {
  file_ops::Override o(Faults::ops());
  {
    auto w = wal::Wal::open(path_, wal::FsyncPolicy::Always);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(discard("first")));
    Faults::fail_fsync = 1;
    // The fsync fails, so the frame must be undone, and the one ftruncate failure makes that undo
    // fail; the ftruncate at close then succeeds.
    Faults::fail_ftruncate = 1;
    ASSERT_FALSE(w->append(discard("refused")));
    EXPECT_TRUE(w->broken());
  }
  auto r = wal::read(path_);
  ASSERT_TRUE(r);
  // The complete refused frame has been cut, so the file ends cleanly after "first" instead of
  // replaying "refused".
  EXPECT_FALSE(r->torn);
  EXPECT_EQ(r->records, std::vector<Record>{discard("first")});
}

TEST_F(WalTest, TruncateAndSaveTail) {
  const std::string f1 = frame(lorimet::core::journal::encode(discard("one")));
  std::string bad = f1;
  // Byte 13 is the second payload byte, so this frame fails its checksum while its length stays
  // valid.
  bad[13] ^= 1;
  const std::string tail = bad + f1 + f1;
  spit(path_, kHeader + f1 + tail);
  auto r = wal::read(path_);
  ASSERT_TRUE(r);
  // Reading stops at the damaged frame, so the two valid frames after it are dropped along with
  // it.
  EXPECT_EQ(r->dropped(), tail.size());
  auto saved = wal::save_tail(path_, r->valid_len);
  ASSERT_TRUE(saved) << saved.error().message();
  // The saved copy is named after the offset where the cut starts.
  EXPECT_EQ(saved->filename().string(), fmt::format("lorimet.wal.cut-{}", r->valid_len));
  EXPECT_EQ(slurp(*saved), tail);
  struct stat st {};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  // The saved tail must have the same 0600 mode as the log itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = wal::save_tail(path_, r->valid_len);  // never overwrites an earlier copy
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *saved);
  ASSERT_TRUE(wal::truncate(path_, r->valid_len));
  EXPECT_EQ(slurp(path_), kHeader + f1);
  // A missing file is an error, not a no-op, and the message includes the path and the OS error.
  auto missing = wal::truncate(dir_ / "absent.wal", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot open " + (dir_ / "absent.wal").string() +
                                           " to truncate it: No such file or directory (os error 2)");
}

TEST_F(WalTest, ChecksumIsTheFirstDigestBytesInOrder) {
  // BLAKE3 of the four bytes 03 00 00 00 followed by "abc", first 8 bytes little-endian.
  std::string input = le32(3) + "abc";
  auto d = lorimet::support::blake3(input);
  std::uint64_t want = 0;
  // Builds a little-endian value from digest bytes 0 to 7, so d[0] becomes the lowest byte and
  // d[7] the highest.
  for (int i = 7; i >= 0; --i) want = want << 8 | d[static_cast<std::size_t>(i)];
  EXPECT_EQ(wal::checksum(3, "abc"), want);
  // Frame bytes 4 to 11 are the checksum field, and they must equal the first 8 digest bytes in
  // order.
  EXPECT_EQ(frame("abc").substr(4, 8), std::string(reinterpret_cast<const char*>(d.data()), 8));
}

}  // namespace

// Every allocation of a read failing in turn: each run gives the records or an out-of-memory
// error value, and the log stays as it was.
TEST_F(WalTest, FailedAllocationsAreErrorValues) {
  const std::vector<Record> recs = {discard("a"), discard("feature/x"),
                                    Record(Record::Fork{"b", lorimet::core::id::CommitId{}})};
  write_log(recs);
  const std::string before = slurp(path_);
  // Each run fails one allocation in turn and passes the result to the check, with a flag saying
  // whether that run's allocation was failed.
  const long runs = lorimet_test::alloc::each_failure(
      [&] { return wal::read(path_); },
      [&](long n, const auto& r, bool failed) {
        if (failed) {
          ASSERT_FALSE(r) << n;
          // Running out of memory is reported as an ordinary read error with errno text, not as an
          // exception or an abort.
          EXPECT_EQ(r.error().message(),
                    "cannot read " + path_.string() + ": Cannot allocate memory (os error 12)");
        } else {
          ASSERT_TRUE(r) << n;
          EXPECT_EQ(r->records, recs);
        }
      });
  // More than three runs means the read was failed at several different allocations.
  EXPECT_GT(runs, 3);
  EXPECT_EQ(slurp(path_), before);
}
