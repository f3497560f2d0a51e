// The sidecar store: opening, setting damaged files aside, flushing, and the record operations
// with their caps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/upkeep/sidecar.hpp"
#include "app/upkeep/sidecar/codec.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "tests/common/failing_file_ops.hpp"

namespace lorimet::upkeep::sidecar {
namespace {

namespace fs = std::filesystem;

// Exercises the Sidecar store, which keeps a Data value in memory and writes it as
// lorimet-sidecar.json inside a directory. Sidecar::open returns the store with an optional
// notice: a missing file starts empty, while an undecodable or non-file entry is renamed aside
// under an unused .unreadable name and the store starts empty. If that rename fails, the store has
// no path and keeps everything in memory. Changes mark the store dirty, and flush writes only when
// dirty, through a .tmp file, so the file holds either the old counts or the new ones. The record
// operations drop the entry with the smallest order once their caps are reached.
constexpr std::string_view kNoticeEnd =
    "; statistics start again and older facts are unverified until rewritten";

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place, which is why tmpl is a mutable string passed through
  // data().
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sidecar-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the directory with everything still inside it, including entries that were set aside.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The name the store is expected to use inside the directory, as Sidecar::path() reports it.
  fs::path file() const { return path_ / "lorimet-sidecar.json"; }

 private:
  fs::path path_;
};

// Reads a whole file as bytes; a missing file gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes as they are, truncating any earlier content.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Counters with only finds set, the increment most tests pass to count.
Counters finds(std::uint64_t n) {
  Counters c;
  c.finds = n;
  return c;
}

// --- opening ------------------------------------------------------------------------------

TEST(SidecarOpen, MissingFileStartsEmptyAndWritesNothingUntilAChange) {
  TempDir dir;
  // A missing file is not damage: there is no notice and the store is not dirty.
  auto [s, notice] = Sidecar::open(dir.path());
  EXPECT_FALSE(notice.has_value());
  EXPECT_EQ(s.path(), dir.file());
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(encode(s.data()).size(), 163u);
  // A clean store's flush succeeds without creating the file.
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_FALSE(fs::exists(dir.file()));
  // count adds the given counters under project p and client c, and marks the store dirty.
  s.count("p", "c", finds(1));
  EXPECT_TRUE(s.dirty());
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(decode(slurp(dir.file()))->stats["p"]["c"].finds, 1u);
  // A successful flush leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "lorimet-sidecar.json.tmp"));
}

// Each damaged file is set aside under a name of its own: one set aside at an earlier open is
// never written over, however many follow (a name taken by anything at all is passed by).
TEST(SidecarOpen, UndecodableFilesAreSetAsideWithTheNotice) {
  TempDir dir;
  const fs::path first = dir.path() / "lorimet-sidecar.json.unreadable";
  // The five contents fail to decode in different ways: not JSON, a missing field, a truncated
  // object, a truncated array and an out-of-range version.
  const std::string_view damaged[] = {"not json", R"({"facts":{"x":{"order":1}}})", "{", "[1,",
                                      R"({"version":-1})"};
  std::vector<fs::path> asides;
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    const std::string_view bytes = damaged[i];
    SCOPED_TRACE(bytes);
    // Something else already under the third name: it is left as it is.
    if (i == 2) fs::create_directory(dir.path() / "lorimet-sidecar.json.unreadable.2");
    // Expected name: the first goes to .unreadable, the second to .1. Because .2 is taken by the
    // directory made at i == 2, i == 2 lands on .3, i == 3 on .4 and i == 4 on .5.
    const fs::path aside = i == 0 ? first : fs::path(fmt::format("{}.{}", first.string(), i < 2 ? i : i + 1));
    // Written again each round, because the previous open moved the file away.
    spit(dir.file(), bytes);
    auto [s, notice] = Sidecar::open(dir.path());
    ASSERT_TRUE(notice.has_value());
    const std::string want =
        fmt::format("{} could not be read ({}) and was set aside as {}{}", dir.file().string(),
                    decode(bytes).error(), aside.string(), kNoticeEnd);
    EXPECT_EQ(*notice, want);
    EXPECT_TRUE(notice->starts_with(dir.file().string() + " could not be read ("));
    EXPECT_FALSE(fs::exists(dir.file()));
    // The store starts from the same data as a default Sidecar and is clean, so nothing is written
    // until a change.
    EXPECT_EQ(s.data(), Sidecar().data());
    EXPECT_FALSE(s.dirty());
    asides.push_back(aside);
  }
  // Each set-aside entry still holds its own bytes: no later open wrote over an earlier one.
  for (std::size_t i = 0; i < asides.size(); ++i) EXPECT_EQ(slurp(asides[i]), damaged[i]) << asides[i];
  // The directory that stood in the way was passed by and left untouched.
  EXPECT_TRUE(fs::is_empty(dir.path() / "lorimet-sidecar.json.unreadable.2"));
}

// What stands under the file's name and is no file (a directory with something in it, a fifo,
// a socket, a link to a fifo) is never read nor waited on: it is set aside whole, and the next
// flush writes a file of its own.
TEST(SidecarOpen, WhatIsNoFileIsSetAsideUnread) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path&, const fs::path& beside)> make;
    // The reason the notice must quote: a directory fails on read with the system's error text,
    // while the other kinds are refused before any read.
    std::string_view fault;
  };
  const Kind kinds[] = {
      {"a directory",
       [](const fs::path& p, const fs::path&) {
         fs::create_directory(p);
         spit(p / "inside", "keep me");
       },
       "Is a directory (os error 21)"},
      {"a fifo", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a socket", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mknod(p.c_str(), S_IFSOCK | 0600, 0), 0); },
       "not a regular file"},
      {"a link to a fifo",
       [](const fs::path& p, const fs::path& beside) {
         ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
         fs::create_symlink(beside, p);
       },
       "not a regular file"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    // beside is a sibling of dir, not inside it, so TempDir does not remove the fifo that a link
    // points to; it is removed by hand at the end of each round.
    const fs::path beside = dir.path().string() + "-fifo";
    kind.make(dir.file(), beside);
    const fs::path aside = dir.path() / "lorimet-sidecar.json.unreadable";
    auto [s, notice] = Sidecar::open(dir.path());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(*notice, fmt::format("{} could not be read ({}) and was set aside as {}{}", dir.file().string(),
                                   kind.fault, aside.string(), kNoticeEnd));
    struct stat st {};
    // lstat does not follow links, so a link to a fifo is checked as the link itself: the original
    // non-file entry must be what was set aside.
    ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    if (S_ISDIR(st.st_mode)) { EXPECT_EQ(slurp(aside / "inside"), "keep me"); }
    s.count("p", "c", finds(1));
    ASSERT_TRUE(s.flush().has_value());
    // symlink_status does not follow links, so this shows the flush replaced the entry with a
    // regular file instead of writing through a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file())));
    fs::remove(beside);
  }
}

// Whatever a flush that stopped half way left under the temporary file's name is out of the way
// of the next: a file is written over, anything else set aside whole.
TEST(SidecarFlush, WhatIsLeftUnderTheTemporaryNameDoesNotStopAFlush) {
  // Each kind is placed at the .tmp name before open, and open raises no notice for it.
  for (const char* kind : {"a file", "a directory", "a fifo", "a socket"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const fs::path tmp = dir.path() / "lorimet-sidecar.json.tmp";
    const std::string k = kind;
    if (k == "a file") spit(tmp, "half");
    if (k == "a directory") {
      fs::create_directory(tmp);
      spit(tmp / "inside", "keep me");
    }
    if (k == "a fifo") { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }
    if (k == "a socket") { ASSERT_EQ(::mknod(tmp.c_str(), S_IFSOCK | 0600, 0), 0); }
    auto [s, notice] = Sidecar::open(dir.path());
    EXPECT_FALSE(notice.has_value());
    // The first flush must get past the leftover, and the second shows the way stays clear; finds
    // reaches 1, then 2.
    for (std::uint64_t n = 1; n <= 2; ++n) {
      s.count("p", "c", finds(1));
      auto f = s.flush();
      ASSERT_TRUE(f.has_value()) << f.error();
      EXPECT_EQ(decode(slurp(dir.file()))->stats["p"]["c"].finds, n);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    const fs::path aside = dir.path() / "lorimet-sidecar.json.tmp.unreadable";
    // A leftover regular file is simply written over, so only the other kinds leave a
    // .tmp.unreadable entry.
    EXPECT_EQ(fs::exists(fs::symlink_status(aside)), k != "a file");
    if (k == "a directory") { EXPECT_EQ(slurp(aside / "inside"), "keep me"); }
  }
}

TEST(SidecarOpen, AFileThatCannotBeReadIsSetAsideNotOverwritten) {
  TempDir dir;
  fs::create_directory(dir.file());  // reading it fails with EISDIR, even for root
  spit(dir.file() / "inside", "keep me");
  auto [s, notice] = Sidecar::open(dir.path());
  ASSERT_TRUE(notice.has_value());
  // The notice carries the system's error text inside the parentheses.
  EXPECT_NE(notice->find("(Is a directory (os error 21))"), std::string::npos) << *notice;
  EXPECT_TRUE(notice->ends_with(kNoticeEnd));
  // The directory was moved whole, with its contents.
  EXPECT_EQ(slurp(dir.path() / "lorimet-sidecar.json.unreadable" / "inside"), "keep me");
  s.count("p", "c", finds(1));
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_TRUE(fs::is_regular_file(dir.file()));
}

TEST(SidecarOpen, AnyVersionOpensAndIsWrittenBackAsOne) {
  TempDir dir;
  // Version 5 and an unknown member: open accepts both without a notice.
  spit(dir.file(), R"({"version":5,"next_order":3,"future":{"x":1}})");
  auto [s, notice] = Sidecar::open(dir.path());
  EXPECT_FALSE(notice.has_value());
  EXPECT_EQ(s.data().version, 1u);
  EXPECT_EQ(s.data().next_order, 3u);
  // Reporting version 1 in place of 5 does not by itself mark the store dirty.
  EXPECT_FALSE(s.dirty());
  s.count("p", "c", finds(1));
  ASSERT_TRUE(s.flush().has_value());
  const std::string written = slurp(dir.file());
  EXPECT_TRUE(written.starts_with(R"({"version":1,)")) << written;
  // The unknown member is not carried into the file the store writes.
  EXPECT_EQ(written.find("future"), std::string::npos);
}

// Each call of an open that sets a file aside failing in turn: the undecodable bytes are never
// written over, in the file itself or where they were set aside, and the notice says which.
TEST(SidecarOpen, AFileThatCannotBeSetAsideIsLeftAlone) {
  const std::string bytes = "not json";
  // failing runs the call with its n-th file call made to fail with err, and hands back the result
  // together with failed, which is null when no call was failed. The body returns whether that
  // happened, and walk's result counts the calls that could be failed.
  const long calls = lorimet_test::file_calls::walk("an open", [&](long n, int err) {
    TempDir dir;
    const fs::path aside = dir.path() / "lorimet-sidecar.json.unreadable";
    spit(dir.file(), bytes);
    auto [opened, failed] =
        lorimet_test::file_calls::failing(n, err, [&] { return Sidecar::open(dir.path()); });
    // Bound by reference into opened, the result of the open itself.
    auto& [s, notice] = opened;
    s.count("p", "c", finds(1));
    // flush succeeds in both branches; when the rename failed the store has no path, so nothing is
    // written.
    EXPECT_TRUE(s.flush().has_value());
    if (!notice) {
      ADD_FAILURE() << "no notice";
      return false;
    }
    const std::string why = decode(bytes).error();
    if (failed) {
      EXPECT_EQ(*notice, fmt::format("{} could not be read ({}) nor set aside as {} ({}); it is "
                                     "left as it is and nothing is written over it: statistics "
                                     "are kept in memory only and older facts are unverified",
                                     dir.file().string(), why, aside.string(),
                                     support::os_error_text(err)));
      // The undecodable bytes stay where they were, and nothing appears under the aside name.
      EXPECT_EQ(slurp(dir.file()), bytes);
      EXPECT_FALSE(fs::exists(aside));
      EXPECT_EQ(s.path(), std::nullopt);
    } else {
      EXPECT_EQ(*notice, fmt::format("{} could not be read ({}) and was set aside as {}{}",
                                     dir.file().string(), why, aside.string(), kNoticeEnd));
      EXPECT_EQ(slurp(aside), bytes);
    }
    return failed != nullptr;
  });
  EXPECT_EQ(calls, 1);  // the rename
}

// --- flushing -------------------------------------------------------------------------------

TEST(SidecarFlush, WithoutAPathNothingIsEverWritten) {
  TempDir dir;
  // The working directory is moved into dir so that any file written by a pathless store would
  // land there and be caught.
  fs::current_path(dir.path());
  Sidecar s;
  // A default Sidecar holds version 1.
  EXPECT_EQ(s.data().version, 1u);
  for (int i = 0; i < 10; ++i) s.count("p", "c", finds(1));
  EXPECT_TRUE(s.flush().has_value());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Moved back out of dir before TempDir removes it.
  fs::current_path("/");
}

TEST(SidecarFlush, CleanStoreDoesNothingEvenWhenTheFileWasDeleted) {
  TempDir dir;
  auto [s, notice] = Sidecar::open(dir.path());
  s.count("p", "c", finds(1));
  ASSERT_TRUE(s.flush().has_value());
  // flush goes by the dirty flag, not by whether the file exists, so a clean store does not
  // recreate a deleted file.
  fs::remove(dir.file());
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_FALSE(fs::exists(dir.file()));
}

TEST(SidecarFlush, AFailedWriteKeepsTheChangesForTheNextFlush) {
  TempDir dir;
  auto [s, notice] = Sidecar::open(dir.path());
  s.count("p", "c", finds(7));
  // A full disk: the temporary file cannot be made.
  auto failed = lorimet_test::file_calls::failing(0, ENOSPC, [&] { return s.flush(); }).result;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "cannot write " + dir.file().string() + ": No space left on device (os error 28)");
  EXPECT_TRUE(s.dirty());
  EXPECT_FALSE(fs::exists(dir.file()));
  // Kept for those who ask (stats, doctor) until a write succeeds.
  EXPECT_EQ(s.unsaved(), failed.error());
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_FALSE(s.dirty());
  // A successful flush clears the remembered failure.
  EXPECT_EQ(s.unsaved(), std::nullopt);
  EXPECT_EQ(decode(slurp(dir.file()))->stats["p"]["c"].finds, 7u);
}

TEST(SidecarFlush, ChangesMadeDuringFlushesAreNeverLost) {
  TempDir dir;
  auto [s, notice] = Sidecar::open(dir.path());
  // A writer thread counts 3000 times while this thread flushes in a loop. The final total must be
  // exactly 3000, so a change made during a flush must stay dirty for a later flush and not be
  // lost.
  constexpr int kChanges = 3000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kChanges; ++i) s.count("p", "c", finds(1));
    done = true;
  });
  int flushes = 0;
  while (!done) {
    ASSERT_TRUE(s.flush().has_value());
    ++flushes;
  }
  writer.join();
  // One flush after join writes whatever the last flush in the loop missed.
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_GT(flushes, 0);
  EXPECT_EQ(decode(slurp(dir.file()))->stats["p"]["c"].finds, std::uint64_t{kChanges});
  // What was written is what was accepted, and reopening reads it back.
  auto again = Sidecar::open(dir.path());
  // The reopened store's report must match the live one.
  EXPECT_EQ(again.sidecar.stats(std::nullopt), s.stats(std::nullopt));
}

// Each call of a flush failing in turn: the failure names the system's reason and keeps the
// changes for the next flush; the file holds the counts before the flush or after it, never
// something between; no temporary file is left.
TEST(SidecarFlush, EveryFailingCallKeepsTheOldFileOrTheNew) {
  lorimet_test::file_calls::walk("a flush", [&](long n, int err) {
    TempDir dir;
    {
      // First a file holding finds 1 is written by a fresh store, which goes out of scope before
      // the reopen below.
      auto [s, notice] = Sidecar::open(dir.path());
      s.count("p", "c", finds(1));
      EXPECT_TRUE(s.flush().has_value());
    }
    auto [s, notice] = Sidecar::open(dir.path());
    s.count("p", "c", finds(2));
    auto [flushed, failed] = lorimet_test::file_calls::failing(n, err, [&] { return s.flush(); });
    // A failure at the folder's sync must still be reported as a failed flush.
    if (lorimet_test::file_calls::directory_sync(failed)) {
      EXPECT_FALSE(flushed) << "flushed although the folder's sync failed";
    }
    const std::uint64_t on_disk = decode(slurp(dir.file()))->stats["p"]["c"].finds;
    if (flushed) {
      EXPECT_EQ(on_disk, 3u);
    } else {
      EXPECT_TRUE(failed);
      EXPECT_EQ(flushed.error(),
                "cannot write " + dir.file().string() + ": " + support::os_error_text(err));
      // The failing call may come after the rename, so either count is accepted, but never any
      // other value.
      EXPECT_TRUE(on_disk == 1 || on_disk == 3) << on_disk;
      EXPECT_TRUE(s.dirty());
    }
    EXPECT_FALSE(fs::exists(dir.path() / "lorimet-sidecar.json.tmp"));
    // The retry succeeds, and the reopened total is 3 however the failed flush ended: no count was
    // doubled or lost.
    EXPECT_TRUE(s.flush().has_value());
    EXPECT_EQ(Sidecar::open(dir.path()).sidecar.stats("p")["total"]["finds"], 3u);
    return failed != nullptr;
  });
}

// --- counters, briefings, seen records ---------------------------------------------------------

TEST(SidecarUsage, CountsAndTheStatsReport) {
  Sidecar s;
  s.count("p", "c", finds(1));
  s.count("p", "c", finds(2));
  Counters brief;
  brief.briefings = 1;
  brief.briefing_bytes = 300;
  s.count("p", "b", brief);
  s.count("q", "c", finds(5));

  const std::string zero =
      R"({"briefings":0,"briefing_bytes":0,"memory_bytes":0,"lessons_recorded":0,)"
      R"("lessons_served":0,"facts_fresh":0,"facts_stale":0,"facts_unverified":0,"claims":0,)"
      R"("claim_conflicts":0,"finds":0,"handoffs_picked_up":0})";
  // counters(briefings, briefing_bytes, finds) in the report's member order
  auto row = [](int briefings, int bytes, int found) {
    return fmt::format(
        R"({{"briefings":{},"briefing_bytes":{},"memory_bytes":0,"lessons_recorded":0,)"
        R"("lessons_served":0,"facts_fresh":0,"facts_stale":0,"facts_unverified":0,"claims":0,)"
        R"("claim_conflicts":0,"finds":{},"handoffs_picked_up":0}})",
        briefings, bytes, found);
  };
  EXPECT_EQ(row(0, 0, 0), zero);
  // A project with no counters gives an empty projects object and an all-zero total.
  EXPECT_EQ(support::json::compact(s.stats("nobody")),
            R"({"projects":{},"total":)" + zero + "}");
  // stats("p") reports only p, with its clients in key order and a total summed over them: finds 1
  // + 2 = 3, one briefing of 300 bytes.
  EXPECT_EQ(support::json::compact(s.stats("p")),
            R"({"projects":{"p":{"b":)" + row(1, 300, 0) + R"(,"c":)" + row(0, 0, 3) +
                R"(}},"total":)" + row(1, 300, 3) + "}");
  // With nullopt, every project is reported and summed: finds 3 from p plus 5 from q gives 8.
  auto all = s.stats(std::nullopt);
  EXPECT_EQ(all["total"]["finds"], 8u);
  EXPECT_EQ(all["total"]["briefings"], 1u);
  EXPECT_EQ(all["projects"].size(), 2u);
  // Projects come out in key order, p before q.
  EXPECT_EQ(all["projects"].begin().key(), "p");
}

TEST(SidecarUsage, BriefingsKeepTheNewestHundredAndTellNewHandoffs) {
  Sidecar s;
  Briefing plain;
  plain.to = "A";
  // note_briefing returns true only for a briefing whose handoff this recipient has not been given
  // in this project's kept briefings. A plain briefing, the same handoff again, or the same
  // recipient all return false.
  EXPECT_FALSE(s.note_briefing("p", plain));
  Briefing h = plain;
  h.handoff = "p:handoff:1";
  EXPECT_TRUE(s.note_briefing("p", h));
  EXPECT_FALSE(s.note_briefing("p", h));
  Briefing to_b = h;
  to_b.to = "B";
  EXPECT_TRUE(s.note_briefing("p", to_b));
  EXPECT_TRUE(s.note_briefing("other", h));
  // Push the briefings of A out of the kept hundred: the handoff counts as new again.
  for (int i = 0; i < 100; ++i) {
    Briefing b;
    b.to = "C";
    b.seq = static_cast<std::uint64_t>(i);
    s.note_briefing("p", b);
  }
  auto list = s.briefings("p");
  ASSERT_EQ(list.size(), 100u);
  // The hundred kept are the C briefings, so every earlier briefing for A and B was dropped,
  // oldest first.
  EXPECT_EQ(list.front().seq, 0u);
  EXPECT_EQ(list.back().seq, 99u);
  // Kept briefings stand in increasing order.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].order, list[i].order);
  EXPECT_TRUE(s.note_briefing("p", h));
  EXPECT_TRUE(s.briefings("none").empty());
}

TEST(SidecarUsage, SawRecordsOnlyNewCommits) {
  TempDir dir;
  auto [s, notice] = Sidecar::open(dir.path());
  EXPECT_FALSE(s.last_seen("p", "c", "main").has_value());
  s.saw("p", "c", "main", "aa", 1);
  // saw takes its order from next_order; the value is kept to show that a repeat changes nothing.
  const auto order = s.data().next_order;
  ASSERT_TRUE(s.flush().has_value());
  s.saw("p", "c", "main", "aa", 9);  // same commit: nothing changes
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(s.data().next_order, order);
  EXPECT_EQ(s.last_seen("p", "c", "main"), (LastSeen{"aa", 1}));
  const auto first = s.data().seen["p"]["c"]["main"].order;
  s.saw("p", "c", "main", "bb", 2);
  EXPECT_TRUE(s.dirty());
  EXPECT_EQ(s.last_seen("p", "c", "main"), (LastSeen{"bb", 2}));
  // A new commit takes a later order than the first record did.
  EXPECT_GT(s.data().seen["p"]["c"]["main"].order, first);
  EXPECT_FALSE(s.last_seen("p", "other", "main").has_value());
}

TEST(SidecarUsage, SeenRecordsAreCappedByDroppingTheOldest) {
  Sidecar s;
  s.saw("a-first", "c", "b", "x", 1);  // the oldest, in another project
  // Together with a-first's record this makes kSeenCap records in all. The cap counts records
  // across every project, not each project on its own.
  for (std::size_t i = 1; i < kSeenCap; ++i) s.saw("p", "c", fmt::format("b{}", i), "x", 1);
  EXPECT_EQ(s.data().seen["p"]["c"].size(), kSeenCap - 1);
  // Replacing an existing record does not grow the total.
  s.saw("p", "c", "b1", "y", 2);
  EXPECT_TRUE(s.last_seen("a-first", "c", "b").has_value());
  // This new branch would exceed the cap, so the record with the smallest order, a-first's, is
  // dropped even though it belongs to another project.
  s.saw("p", "c", "new", "x", 1);
  EXPECT_FALSE(s.last_seen("a-first", "c", "b").has_value());
  auto d = s.data();
  EXPECT_TRUE(d.seen["a-first"].contains("c"));  // its client map stays, now empty
  EXPECT_TRUE(d.seen["a-first"]["c"].empty());
  EXPECT_EQ(d.seen["p"]["c"].size(), kSeenCap);
  // Full: each new branch drops exactly the oldest remaining record (b2; b1 was renewed).
  s.saw("p", "c", "newer", "x", 1);
  EXPECT_FALSE(s.last_seen("p", "c", "b2").has_value());
  EXPECT_TRUE(s.last_seen("p", "c", "b1").has_value());
  EXPECT_EQ(s.data().seen["p"]["c"].size(), kSeenCap);
}

TEST(SidecarUsage, OverfullLoadedSeenShrinksOneRecordPerChange) {
  TempDir dir;
  Data d;
  for (std::size_t i = 0; i < kSeenCap + 3; ++i)
    d.seen["p"]["c"][fmt::format("b{:05}", i)] = SeenRecord{"x", 1, 7};  // equal orders
  d.next_order = 8;
  spit(dir.file(), encode(d));
  auto [s, notice] = Sidecar::open(dir.path());
  ASSERT_FALSE(notice.has_value());
  s.saw("p", "c", "b00005", "y", 2);  // renews one record: total stays above the cap
  auto after = s.data().seen["p"]["c"];
  // Loaded with kSeenCap + 3 records of equal order: this change renews b00005 in place and drops
  // one record, the smallest name, giving kSeenCap + 2.
  EXPECT_EQ(after.size(), kSeenCap + 2);
  EXPECT_FALSE(after.contains("b00000"));  // ties broken by the names
}

// --- facts, maintenance, autopilot -----------------------------------------------------------

using Checks = std::vector<std::pair<std::string, std::string>>;

TEST(SidecarFacts, StaleAndFreshSets) {
  TempDir dir;
  auto [s, notice] = Sidecar::open(dir.path());
  // An empty check list changes nothing and leaves the store clean.
  s.note_facts("p", Checks{});
  EXPECT_FALSE(s.dirty());
  EXPECT_TRUE(s.data().stale.empty());
  // One check is enough to create both the stale and the fresh set for the project.
  s.note_facts("p", Checks{{"k", "unverified"}});
  EXPECT_TRUE(s.dirty());
  EXPECT_TRUE(s.data().stale.contains("p"));
  EXPECT_TRUE(s.data().fresh.contains("p"));
  s.note_facts("p", Checks{{"k", "stale"}, {"j", "stale"}});
  // stale_facts returns the keys sorted.
  EXPECT_EQ(s.stale_facts("p"), (std::vector<std::string>{"j", "k"}));
  // A fresh check moves k out of the stale set and into the fresh one.
  s.note_facts("p", Checks{{"k", "fresh"}});
  EXPECT_EQ(s.stale_facts("p"), (std::vector<std::string>{"j"}));
  EXPECT_EQ(s.fresh_facts("p"), (std::vector<std::string>{"k"}));
  // Full fresh set: the key leaves the stale set and lands in neither.
  Checks many;
  for (int i = 0; i < 999; ++i) many.emplace_back(fmt::format("f{}", i), "fresh");
  // After these, the fresh set holds kFactSetCap keys and takes no more.
  s.note_facts("p", many);
  EXPECT_EQ(s.fresh_facts("p").size(), kFactSetCap);
  s.note_facts("p", Checks{{"j", "fresh"}});
  EXPECT_TRUE(s.stale_facts("p").empty());
  EXPECT_EQ(s.fresh_facts("p").size(), kFactSetCap);
  EXPECT_FALSE(s.data().fresh["p"].contains("j"));
  EXPECT_TRUE(s.stale_facts("none").empty());
}

TEST(SidecarFacts, FactRecordsAreCappedByOrder) {
  Sidecar s;
  EXPECT_FALSE(s.fact("never").has_value());
  for (std::size_t i = 0; i < kFactRecordCap; ++i)
    s.record_fact(fmt::format("id{}", i), {{"a", std::nullopt}});
  s.record_fact("id0", {{"b", "h"}});  // existing id: nothing removed, new order
  EXPECT_EQ(s.data().facts.size(), kFactRecordCap);
  EXPECT_EQ(s.fact("id0"), (Map<std::optional<std::string>>{{"b", "h"}}));
  // A new id at the cap drops the record with the smallest order. That is id1, because id0 was
  // just renewed.
  s.record_fact("fresh-id", {});
  EXPECT_EQ(s.data().facts.size(), kFactRecordCap);
  EXPECT_FALSE(s.fact("id1").has_value());  // the smallest order
  EXPECT_TRUE(s.fact("id0").has_value());
  EXPECT_EQ(s.fact("id2"), (Map<std::optional<std::string>>{{"a", std::nullopt}}));
}

TEST(SidecarFacts, OverfullLoadedFactsShrinkOnePerCall) {
  TempDir dir;
  Data d;
  for (std::size_t i = 0; i < kFactRecordCap + 2; ++i)
    d.facts[fmt::format("id{:06}", i)] = FactRecord{5, {}};
  d.next_order = 6;
  spit(dir.file(), encode(d));
  auto [s, notice] = Sidecar::open(dir.path());
  // Over the cap on load, one new record drops one old record, so the size stays at kFactRecordCap
  // + 2.
  s.record_fact("zz", {});
  EXPECT_EQ(s.data().facts.size(), kFactRecordCap + 2);
  EXPECT_FALSE(s.fact("id000000").has_value());  // equal orders: the smallest id goes
}

TEST(SidecarMaintenance, FiringNumbersTasksAndRearming) {
  TempDir dir;
  auto [s, notice] = Sidecar::open(dir.path());
  // Builds the callback that fire uses to name a task from its number.
  auto key = [](std::string_view target) {
    return [target](std::uint64_t n) {
      return fmt::format("p:task:maintain-{}-{}", target, n);
    };
  };
  EXPECT_TRUE(s.maintenance_on("p"));
  EXPECT_FALSE(s.fired("p", "lint").has_value());
  // fire numbers tasks from the project's own counter: lint gets 1, a second lint 2, then docs 3.
  EXPECT_EQ(s.fire("p", "lint", key("lint")), "p:task:maintain-lint-1");
  EXPECT_EQ(s.fire("p", "lint", key("lint")), "p:task:maintain-lint-2");
  EXPECT_EQ(s.fire("p", "docs", key("docs")), "p:task:maintain-docs-3");
  // Project q has its own counter, so docs there gets 1; the "p" in the text comes from key, not
  // from the project.
  EXPECT_EQ(s.fire("q", "docs", key("docs")), "p:task:maintain-docs-1");
  EXPECT_EQ(s.fired("p", "lint"), "p:task:maintain-lint-2");
  s.rearm("p", "lint");
  EXPECT_FALSE(s.fired("p", "lint").has_value());
  EXPECT_EQ(s.fired_all("p"), (Map<std::string>{{"docs", "p:task:maintain-docs-3"}}));
  EXPECT_EQ(s.fire("p", "lint", key("lint")), "p:task:maintain-lint-4");  // never reused
  ASSERT_TRUE(s.flush().has_value());
  // Rearming a target that never fired still marks the store dirty.
  s.rearm("p", "never-fired");
  EXPECT_TRUE(s.dirty());
  ASSERT_TRUE(s.flush().has_value());
  s.set_maintenance("p", false);
  EXPECT_FALSE(s.maintenance_on("p"));
  s.set_maintenance("p", true);
  EXPECT_TRUE(s.maintenance_on("p"));
  EXPECT_TRUE(s.fired_all("none").empty());
}

TEST(SidecarAutopilot, JournalOrphansFollowedAndCursors) {
  TempDir dir;
  auto [s, notice] = Sidecar::open(dir.path());
  for (int i = 0; i < 51; ++i)
    s.journal("ns", upkeep::sidecar::JournalEntry{999, "t", "k", std::nullopt, std::to_string(i)});
  auto j = s.journal_entries("ns");
  // Of 51 entries only the newest kJournalKept remain; the one dropped is detail "0".
  ASSERT_EQ(j.size(), kJournalKept);
  EXPECT_EQ(j.front().detail, "1");
  for (std::size_t i = 1; i < j.size(); ++i) EXPECT_LT(j[i - 1].order, j[i].order);
  EXPECT_EQ(j.back().order, 50u);

  ASSERT_TRUE(s.flush().has_value());
  s.set_orphans("ns2", {"a", "b"});
  EXPECT_TRUE(s.dirty());
  ASSERT_TRUE(s.flush().has_value());
  // The same orphan list again is no change; the same names in another order are a change.
  s.set_orphans("ns2", {"a", "b"});
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(s.orphans("ns2"), (std::vector<std::string>{"a", "b"}));
  s.set_orphans("ns2", {"b", "a"});
  EXPECT_TRUE(s.dirty());

  // 1000 branches fill the followed set. Afterwards neither a known branch nor one more new branch
  // changes anything, and the set stays at kFollowedCap.
  for (int i = 0; i < 1000; ++i) s.note_followed("repo", fmt::format("b{:04}", i));
  ASSERT_TRUE(s.flush().has_value());
  s.note_followed("repo", "b0001");
  s.note_followed("repo", "one-too-many");
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(s.followed("repo").size(), kFollowedCap);
  EXPECT_TRUE(s.followed("other").empty());

  EXPECT_FALSE(s.reflog_cursor("wt").has_value());
  s.set_reflog_cursor("wt", 12);
  ASSERT_TRUE(s.flush().has_value());
  // Setting the same cursor value leaves the store clean.
  s.set_reflog_cursor("wt", 12);
  EXPECT_FALSE(s.dirty());
  s.set_reflog_cursor("wt", 13);
  EXPECT_TRUE(s.dirty());
  EXPECT_EQ(s.reflog_cursor("wt"), 13u);
}


}  // namespace
}  // namespace lorimet::upkeep::sidecar
