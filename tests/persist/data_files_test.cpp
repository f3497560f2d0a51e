// Whatever stands under the name of a file of the data directory, opening the store neither
// stalls nor follows it: a directory, a fifo, a socket or a link to a fifo where the store reads
// or writes a file is refused naming that file, and nothing is changed; where a temporary file
// of a write that stopped half way would be, it is set aside whole (a link is removed), so that
// the store opens and folds, and nothing is lost.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/store.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

namespace data_files_test {

namespace persist = lorimet::persist;
namespace fs = std::filesystem;
using lorimet_test::slurp;
using lorimet_test::spit;
using lorimet_test::val;

namespace {

constexpr std::uint64_t kRetention = 3;

persist::Options options() { return {persist::wal::FsyncPolicy::Never, kRetention}; }

// What is put under a name: each makes it at `path`, with `beside` free for a fifo it links to.
struct Kind {
  const char* name;
  std::function<void(const fs::path& path, const fs::path& beside)> make;
  mode_t type;  // what lstat then says of the name
};

const Kind kKinds[] = {
    {"a directory",
     [](const fs::path& p, const fs::path&) {
       fs::create_directory(p);
       spit(p / "inside", "keep me");
     },
     S_IFDIR},
    {"a fifo", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
    {"a socket", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mknod(p.c_str(), S_IFSOCK | 0600, 0), 0); },
     S_IFSOCK},
    {"a link to a fifo",
     [](const fs::path& p, const fs::path& beside) {
       ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
       fs::create_symlink(beside, p);
     },
     S_IFLNK},
};

mode_t type_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// What the open does with it.
enum class Outcome {
  Refused,   // the open fails naming the file; the thing stays where it was
  SetAside,  // the open goes ahead; the thing is kept whole under `{name}.unreadable`
  Removed,   // the open goes ahead; a link (or a record the owner writes anew) is removed
};

struct File {
  const char* name;
  Outcome outcome;            // for a directory, a fifo and a socket
  Outcome link;               // for a link to a fifo
  Outcome directory_outcome;  // for a directory, where it differs
};

// Twelve puts of `key` (0 to 11) and a fold that drops some of them.
void put_and_fold(persist::Opened& o, const std::string& key) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(o.db.put("main", key, val(std::to_string(i))));
  auto f = o.store->fold(o.db);
  ASSERT_TRUE(f) << f.error();
  EXPECT_GT(f->dropped, 0u);
}

// A folded store: a snapshot, a graph whose nodes it names, and a log.
void make_store(const fs::path& dir) {
  auto o = persist::Store::open(dir, options());
  ASSERT_TRUE(o) << o.error().message();
  put_and_fold(*o, "k");
  ASSERT_TRUE(o->db.put("main", "after", val("fold")));
}

// What main holds under `key` once the store in `dir` is opened again.
std::string reopened(const fs::path& dir, std::string_view key) {
  auto o = persist::Store::open(dir, options());
  if (!o) return "refused: " + o.error().message();
  auto got = o->db.get("main", key);
  return got && *got ? (*got)->value.str() : "nothing";
}

// What was made as `kind` is at `aside` as it was made; a link is removed instead (what it led
// to is left alone).
void expect_kept(const fs::path& aside, const Kind& kind) {
  EXPECT_EQ(type_of(aside), kind.type == S_IFLNK ? 0u : kind.type);
  if (kind.type == S_IFDIR) { EXPECT_EQ(slurp(aside / "inside"), "keep me"); }
}

}  // namespace

TEST(DataFiles, WhatIsNoRegularFileIsRefusedNamingItOrSetAside) {
  const fs::path root = lorimet_test::fresh_test_dir("data-files");
  const fs::path made = root / "made", dir = root / "store", beside = root / "fifo";
  make_store(made);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (const char* f : {"lorimet.wal", "lorimet.snapshot", "lorimet.graph"}) ASSERT_TRUE(fs::exists(made / f)) << f;

  const File files[] = {
      {"lorimet.wal", Outcome::Refused, Outcome::Refused, Outcome::Refused},
      {"lorimet.snapshot", Outcome::Refused, Outcome::Refused, Outcome::Refused},
      {"lorimet.graph", Outcome::Refused, Outcome::Refused, Outcome::Refused},
      {"lorimet.lock", Outcome::Refused, Outcome::Refused, Outcome::Refused},
      // A record left by an owner that died is removed; a directory cannot be, nor written over.
      {"lorimet.endpoint", Outcome::Removed, Outcome::Removed, Outcome::Refused},
      {"lorimet.endpoint.tmp", Outcome::SetAside, Outcome::Removed, Outcome::SetAside},
      {"lorimet.wal.tmp", Outcome::SetAside, Outcome::Removed, Outcome::SetAside},
      {"lorimet.snapshot.tmp", Outcome::SetAside, Outcome::Removed, Outcome::SetAside},
  };
  for (const File& file : files) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(fmt::format("{} as {}", file.name, kind.name));
      fs::remove_all(dir);
      fs::remove(beside);
      fs::copy(made, dir, fs::copy_options::recursive);
      const fs::path path = dir / file.name;
      fs::remove(path);
      kind.make(path, beside);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      std::vector<std::string> before;
      for (const char* f : {"lorimet.wal", "lorimet.snapshot", "lorimet.graph"})
        before.push_back(type_of(dir / f) == S_IFREG ? slurp(dir / f) : "");

      const Outcome want = kind.type == S_IFLNK  ? file.link
                           : kind.type == S_IFDIR ? file.directory_outcome
                                                  : file.outcome;
      if (want == Outcome::Refused) {
        auto o = persist::Store::open(dir, options());
        ASSERT_FALSE(o) << "opened";
        const std::string message = o.error().message();
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with(kind.type == S_IFDIR ? ": Is a directory (os error 21)" : ": not a regular file"))
            << message;
        EXPECT_EQ(type_of(path), kind.type);
        if (kind.type == S_IFDIR) { EXPECT_EQ(slurp(path / "inside"), "keep me"); }
        const char* const kept[] = {"lorimet.wal", "lorimet.snapshot", "lorimet.graph"};
        for (std::size_t i = 0; i < std::size(kept); ++i)
          if (type_of(dir / kept[i]) == S_IFREG) { EXPECT_EQ(slurp(dir / kept[i]), before[i]) << kept[i]; }
        continue;
      }
      {
        auto o = persist::Store::open(dir, options());
        ASSERT_TRUE(o) << o.error().message();
        auto got = o->db.get("main", "after");
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->value.str(), "fold");
        // The fold writes under the temporary names, and the endpoint is the owner's record.
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(o->db.put("main", "more", val(std::to_string(i))));
        auto f = o->store->fold(o->db);
        EXPECT_TRUE(f) << f.error();
        EXPECT_EQ(type_of(dir / "lorimet.endpoint"), S_IFREG);
        const fs::path aside = dir / fmt::format("{}.unreadable", file.name);
        if (want == Outcome::SetAside) {
          expect_kept(aside, kind);
        } else {
          EXPECT_EQ(type_of(aside), 0u);
          if (kind.type == S_IFLNK) { EXPECT_EQ(type_of(beside), S_IFIFO); }  // only the link went
        }
      }
      EXPECT_EQ(reopened(dir, "more"), "7");
    }
  }
  fs::remove_all(root);
}

// Where the store must make a file, whatever stands under the name is set aside whole and the
// store goes on, losing no change: a graph no snapshot names yet (nobody's: the first fold makes
// it anew), and the new log of a fold stopped between putting its snapshot in place and its new
// log (the old log still in place: every open finishes the fold).
TEST(DataFiles, WhereTheStoreMustMakeAFileWhatStandsIsSetAside) {
  const fs::path root = lorimet_test::fresh_test_dir("data-files-made");
  const fs::path dir = root / "store", beside = root / "fifo";
  struct Situation {
    const char* name;
    const char* file;
    std::function<void()> before;  // the store as the situation leaves it
    std::function<void()> after;   // what meets the thing under the name
  };
  const auto fold_in = [&] {
    auto o = persist::Store::open(dir, options());
    ASSERT_TRUE(o) << o.error().message();
    put_and_fold(*o, "k");
  };
  const Situation situations[] = {
      {"a graph no snapshot names", "lorimet.graph", [] {}, fold_in},
      {"a fold stopped before its new log", "lorimet.wal.tmp",
       [&] {
         std::string old_log;
         {
           auto o = persist::Store::open(dir, options());
           ASSERT_TRUE(o) << o.error().message();
           for (int i = 0; i < 12; ++i) ASSERT_TRUE(o->db.put("main", "k", val(std::to_string(i))));
           old_log = slurp(dir / "lorimet.wal");
           auto f = o->store->fold(o->db);
           ASSERT_TRUE(f) << f.error();
         }
         spit(dir / "lorimet.wal", old_log);
       },
       [] {}},
  };
  for (const Situation& situation : situations) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(fmt::format("{}, {} under its name", situation.name, kind.name));
      fs::remove_all(dir);
      fs::remove(beside);
      fs::create_directories(dir);
      situation.before();
      kind.make(dir / situation.file, beside);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      situation.after();
      for (int open = 0; open < 2; ++open) EXPECT_EQ(reopened(dir, "k"), "11");
      expect_kept(dir / fmt::format("{}.unreadable", situation.file), kind);
      EXPECT_EQ(type_of(dir / "lorimet.graph"), S_IFREG);
    }
  }
  fs::remove_all(root);
}

}  // namespace data_files_test
