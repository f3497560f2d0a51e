// Applying a planned configuration edit through the writer: backups (their modes and names),
// links, a file changed since it was planned, files that are not regular, refused writes and
// failures part way, each leaving the old file whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/clients/edit/config.hpp"
#include "app/registry/registry.hpp"
#include "app/clients/writer/writer.hpp"
#include "support/file_ops.hpp"
#include "support/os_error.hpp"
#include "tests/common/failing_file_ops.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::clients::writer_test {
namespace {

namespace fs = std::filesystem;
namespace file_ops = support::file_ops;
using edit::Change;

const launch::Launch kHere{"/usr/bin/lorimet", {}};
const launch::Launch kMoved{"/opt/lorimet", {}};
const std::string kOld = "{\n  \"mcpServers\": {}\n}\n";

registry::ClientFile cursor() { return *registry::find("cursor")->file; }

using lorimet_test::names_in;

edit::Edit planned(const fs::path& path, const launch::Launch& launch = kHere) {
  auto p = edit::plan(cursor(), path, launch);
  EXPECT_TRUE(p.has_value()) << p.error();
  return p.value_or(edit::Edit{});
}

TEST(ConfigApply, CreatesParentsAndMakesNoBackupForANewFile) {
  const fs::path dir = lorimet_test::fresh_test_dir("apply-new");
  const fs::path path = dir / "a/b/mcp.json";
  const edit::Edit e = planned(path);
  ASSERT_TRUE(e.created);
  auto applied = edit::apply(e);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(applied->backup, std::nullopt);
  EXPECT_EQ(lorimet_test::slurp(path), e.new_text);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"mcp.json"});
}

TEST(ConfigApply, UnchangedTouchesNothing) {
  const fs::path dir = lorimet_test::fresh_test_dir("apply-unchanged");
  edit::Edit e{dir / "missing/dir/mcp.json", "", "", true, Change::Unchanged};
  auto applied = edit::apply(e);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->backup, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ConfigApply, BackupsKeepTheModeAndNeverOverwrite) {
  const fs::path dir = lorimet_test::fresh_test_dir("apply-backup");
  for (const mode_t mode : {0600u, 0640u}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path path = dir / "mcp.json";
    lorimet_test::spit(path, kOld);
    ::chmod(path.c_str(), mode);
    auto first = edit::apply(planned(path));
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->backup.has_value());
    EXPECT_TRUE(std::regex_match(first->backup.value().filename().native(),
                                 std::regex(R"(mcp\.json\.lorimet-backup-\d+)")))
        << first->backup.value();
    EXPECT_EQ(lorimet_test::slurp(*first->backup), kOld);
    EXPECT_EQ(lorimet_test::mode_of(*first->backup), mode);
    EXPECT_EQ(lorimet_test::mode_of(path), mode);  // the replaced file keeps its mode too

    // A second apply in the same second keeps both backups apart.
    const std::string between = lorimet_test::slurp(path);
    const std::time_t before = std::time(nullptr);
    auto second = edit::apply(planned(path, kMoved));
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_TRUE(second->backup.has_value());
    EXPECT_NE(*second->backup, *first->backup);
    EXPECT_EQ(lorimet_test::slurp(*second->backup), between);
    if (std::time(nullptr) == before && first->backup.value().native().ends_with(std::to_string(before))) {
      EXPECT_EQ(second->backup.value().native(), first->backup.value().native() + "-2");
    }
  }
}

TEST(ConfigApply, AnEmptyFileGetsAnEmptyBackup) {
  const fs::path dir = lorimet_test::fresh_test_dir("apply-empty");
  const fs::path path = dir / "mcp.json";
  lorimet_test::spit(path, "");
  const edit::Edit e = planned(path);
  EXPECT_FALSE(e.created);
  auto applied = edit::apply(e);
  ASSERT_TRUE(applied.has_value() && applied->backup.has_value());
  EXPECT_EQ(lorimet_test::slurp(*applied->backup), "");
}

TEST(ConfigApply, ALinkAtTheBackupNameIsNotFollowed) {
  const fs::path dir = lorimet_test::fresh_test_dir("apply-backup-link");
  const fs::path path = dir / "mcp.json";
  const fs::path victim = dir / "victim";
  lorimet_test::spit(path, kOld);
  lorimet_test::spit(victim, "keep me");
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 5; ++t) {
    fs::create_symlink(victim, path.native() + ".lorimet-backup-" + std::to_string(t));
  }
  auto applied = edit::apply(planned(path));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  ASSERT_TRUE(applied->backup.has_value());
  EXPECT_TRUE(applied->backup.value().native().ends_with("-2")) << applied->backup.value();
  EXPECT_FALSE(fs::is_symlink(*applied->backup));
  EXPECT_EQ(lorimet_test::slurp(*applied->backup), kOld);
  EXPECT_EQ(lorimet_test::slurp(victim), "keep me");
}

TEST(ConfigApply, LinksAndHardLinks) {
  const fs::path dir = lorimet_test::fresh_test_dir("apply-links");
  fs::create_directories(dir / "real");
  // A symbolic link stays a link; its target gets the new text.
  const fs::path link = dir / "mcp.json";
  lorimet_test::spit(dir / "real/mcp.json", kOld);
  fs::create_symlink("real/mcp.json", link);
  const edit::Edit e = planned(link);
  ASSERT_TRUE(edit::apply(e).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(lorimet_test::slurp(dir / "real/mcp.json"), e.new_text);
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"mcp.json"});

  // A link to nothing is refused and stays as it was.
  const fs::path dangling = dir / "dangling.json";
  fs::create_symlink("real/missing.json", dangling);
  const edit::Edit d = planned(dangling);
  auto refused = edit::apply(d);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot write " + dangling.native() + ": it is a link to a missing file");
  EXPECT_FALSE(fs::exists(dir / "real/missing.json"));

  // A file with two names is written in place, so both see the change.
  const fs::path one = dir / "one.json", two = dir / "two.json";
  lorimet_test::spit(one, kOld);
  fs::create_hard_link(one, two);
  const edit::Edit h = planned(one);
  auto applied = edit::apply(h);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(lorimet_test::slurp(two), h.new_text);
  EXPECT_EQ(fs::hard_link_count(one), 2u);
  EXPECT_EQ(lorimet_test::slurp(*applied->backup), kOld);
}

TEST(ConfigApply, AFileChangedSincePlanningIsNotWritten) {
  const fs::path dir = lorimet_test::fresh_test_dir("apply-changed");
  const fs::path path = dir / "mcp.json";
  lorimet_test::spit(path, kOld);
  const edit::Edit e = planned(path);
  const std::string theirs = "{\"mcpServers\": {\"theirs\": {}}}";
  lorimet_test::spit(path, theirs);
  auto applied = edit::apply(e);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), path.native() + " changed since Lorimet read it; run this again");
  EXPECT_EQ(lorimet_test::slurp(path), theirs);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"mcp.json"});

  // A file that appeared after planning counts as a change too.
  const fs::path fresh = dir / "new.json";
  const edit::Edit n = planned(fresh);
  lorimet_test::spit(fresh, "{}");
  EXPECT_FALSE(edit::apply(n).has_value());
  EXPECT_EQ(lorimet_test::slurp(fresh), "{}");
}

TEST(ConfigApply, OnlyRegularFilesOfBoundedSizeAreRead) {
  const fs::path dir = lorimet_test::fresh_test_dir("apply-fifo");
  const fs::path fifo = dir / "mcp.json";
  // Nobody writes to the fifo: refused, never opened for reading (which would block for good).
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto p = edit::plan(cursor(), fifo, kHere);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "cannot read " + fifo.native() + ": not a regular file");

  const fs::path big = dir / "big.json";
  lorimet_test::spit(big, std::string(writer::kMaxBytes + 1, ' '));
  EXPECT_EQ(edit::plan(cursor(), big, kHere).error(),
            "cannot read " + big.native() + ": larger than Lorimet's limit of 16 MiB");
  fs::create_directories(dir / "dir.json");
  EXPECT_EQ(edit::plan(cursor(), dir / "dir.json", kHere).error(),
            "cannot read " + (dir / "dir.json").native() + ": Is a directory (os error 21)");
}

// A file this user may not write is refused as writing it in place would be, though the folder
// would let a rename replace it. Run as an unprivileged user (a child that drops root's rights
// when the tests run as root).
TEST(ConfigApply, AFileThisUserMayNotWriteIsRefused) {
  const fs::path dir = lorimet_test::fresh_test_dir("apply-readonly");
  const fs::path path = dir / "mcp.json";
  lorimet_test::spit(path, kOld);
  ::chmod(path.c_str(), 0444);
  ::chmod(dir.c_str(), 0777);
  const edit::Edit e = planned(path);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        auto applied = edit::apply(e);
        const bool refused =
            !applied.has_value() &&
            applied.error() == "cannot write " + path.native() + ": Permission denied (os error 13)";
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(lorimet_test::slurp(path), kOld);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"mcp.json"});
}

// Failures staged part way (root can write anything, so these stand in for a full disk or a
// rename refused): the old file stays whole and no temporary file is left behind.
TEST(ConfigApply, AFailurePartWayLeavesTheOldFileWhole) {
  const fs::path dir = lorimet_test::fresh_test_dir("apply-fail");
  const fs::path path = dir / "mcp.json";
  file_ops::Ops half_write;
  half_write.write = [](int fd, const void* bytes, std::size_t n) -> ssize_t {
    if (n > 4) return ::write(fd, bytes, 4);  // a short write, then the disk is full
    errno = ENOSPC;
    return -1;
  };
  file_ops::Ops no_rename;
  no_rename.rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  struct Case {
    std::string name;
    file_ops::Ops ops;
    std::string error;
  };
  const Case cases[] = {
      {"a failing write", half_write, "No space left on device (os error 28)"},
      {"a failing rename", no_rename, "Invalid cross-device link (os error 18)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    lorimet_test::spit(path, kOld);
    const edit::Edit e = planned(path);
    file_ops::Override staged(c.ops);
    auto written = writer::write({path, kOld, e.new_text, false});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "cannot write " + path.native() + ": " + c.error);
    EXPECT_EQ(lorimet_test::slurp(path), kOld);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"mcp.json"});
  }
}

// Each call the writer makes failing in turn, on each of its roads: a new file (in a folder
// there or in new folders), a file replaced
// through a temporary one, the same after a backup, and a file with a second name written in
// place after its backup. The failure names the system's reason; the file holds its old bytes
// or all the new ones (in place, a cut file has its old bytes in the backup); every backup
// holds exactly the old bytes; no temporary file is left.
TEST(Writer, EveryFailingCallLeavesTheOldBytesOrTheNew) {
  const fs::path dir = lorimet_test::fresh_test_dir("writer-fail-each");
  const std::string next = "{\"mcpServers\": {\"lorimet\": {}}}\n";
  struct Case {
    const char* name;
    const char* folder;  // below `dir`
    bool exists;
    bool backup;
    bool hard_link;
  };
  const Case cases[] = {
      {"a new file", "", false, false, false},
      {"a new file in new folders", "new/folders", false, false, false},
      {"a file replaced", "", true, false, false},
      {"a file replaced after its backup", "", true, true, false},
      {"a file with two names, in place after its backup", "", true, true, true},
  };
  for (const Case& c : cases) {
    bool met_directory_sync = false;
    lorimet_test::file_calls::walk(c.name, [&](long n, int err) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      const fs::path path = dir / c.folder / "mcp.json";
      std::optional<std::string> old;
      if (c.exists) {
        old = kOld;
        lorimet_test::spit(path, kOld);
      }
      if (c.hard_link) fs::create_hard_link(path, path.parent_path() / "other-name.json");
      auto [written, failed] = lorimet_test::file_calls::failing(
          n, err, [&] { return writer::write({path, old, next, c.backup}); });
      if (lorimet_test::file_calls::directory_sync(failed)) {
        met_directory_sync = true;
        EXPECT_FALSE(written) << "written although a folder's sync failed";
      }
      const std::optional<std::string> now =
          fs::exists(path) ? std::optional(lorimet_test::slurp(path)) : std::nullopt;
      std::vector<std::string> backups, others;
      for (const std::string& name : names_in(path.parent_path())) {
        if (name.starts_with("mcp.json.lorimet-backup-"))
          backups.push_back(name);
        else if (name != "mcp.json" && name != "other-name.json")
          others.push_back(name);
      }
      EXPECT_EQ(others, std::vector<std::string>{}) << "left behind";
      for (const std::string& b : backups)
        EXPECT_EQ(lorimet_test::slurp(path.parent_path() / b), kOld) << b;
      if (written) {
        EXPECT_EQ(now, next);
        EXPECT_EQ(backups.size(), c.backup ? 1u : 0u);
      } else {
        EXPECT_TRUE(failed);
        const std::string reason = ": " + support::os_error_text(err);
        EXPECT_TRUE((written.error().starts_with("cannot write ") ||
                     written.error().starts_with("cannot create ")) &&
                    written.error().ends_with(reason))
            << written.error();
        if (now != old && now != next) {
          EXPECT_TRUE(c.hard_link) << "a file replaced through a temporary one was cut";
          EXPECT_EQ(backups.size(), 1u) << "a file cut in place without its backup";
        }
      }
      return failed != nullptr;
    });
    EXPECT_TRUE(met_directory_sync) << c.name << ": no folder's sync was failed";
  }
}

// On a disk whose folders cannot be synced, no write is reported as done: not one whose new
// text is in place (its name may not survive a power cut), nor one whose backup's name may not
// (the file is then left as it was).
TEST(Writer, AFolderThatCannotBeSyncedFailsTheWrite) {
  const fs::path dir = lorimet_test::fresh_test_dir("writer-folder-sync");
  const fs::path path = dir / "mcp.json";
  const std::string next = "{\"mcpServers\": {\"lorimet\": {}}}\n";
  const std::string eio = support::os_error_text(EIO);
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with a backup" : "without a backup");
    fs::remove_all(dir);
    fs::create_directories(dir);
    lorimet_test::spit(path, kOld);
    file_ops::Override disk(lorimet_test::file_calls::directory_syncs_failing());
    auto written = writer::write({path, kOld, next, backup});
    ASSERT_FALSE(written.has_value());
    if (backup) {
      EXPECT_TRUE(written.error().starts_with("cannot write the backup " + path.native() +
                                              ".lorimet-backup-") &&
                  written.error().ends_with(": " + eio))
          << written.error();
      EXPECT_EQ(lorimet_test::slurp(path), kOld);
    } else {
      EXPECT_EQ(written.error(), "cannot write " + path.native() +
                                     ": its folder could not be synced, so the new text may "
                                     "not survive a power cut: " + eio);
      EXPECT_EQ(lorimet_test::slurp(path), next);
    }
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"mcp.json"});

    // A caller that tells its user so hears of a new text in place as written, with the reason
    // it may not last; a backup whose name may not last still stops the write.
    lorimet_test::spit(path, kOld);
    auto told = writer::write_telling_unsynced({path, kOld, next, backup});
    if (backup) {
      ASSERT_FALSE(told.has_value());
      EXPECT_TRUE(told.error().starts_with("cannot write the backup ")) << told.error();
      EXPECT_EQ(lorimet_test::slurp(path), kOld);
    } else {
      ASSERT_TRUE(told.has_value()) << told.error();
      EXPECT_EQ(told->unsynced, eio);
      EXPECT_EQ(told->backup, std::nullopt);
      EXPECT_EQ(lorimet_test::slurp(path), next);
    }
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"mcp.json"});
  }
}

// Another program saves the file while the change is being written (after the check at the
// start, before the rename): its edit stays in the file, and neither the temporary file nor the
// backup is left behind. The save is staged from inside the writer's own write calls.
namespace race {
const char* target = nullptr;   // the file the other program saves
const char* theirs = nullptr;   // what it saves
int calls_before_save = 0;      // how many writes go by untouched first

ssize_t write_then_save(int fd, const void* bytes, std::size_t n) {
  if (target != nullptr && calls_before_save-- == 0) {
    // Truncate and write in place, as an editor saving the file would.
    lorimet_test::spit(target, theirs);
    target = nullptr;
  }
  return ::write(fd, bytes, n);
}
}  // namespace race

TEST(Writer, AnEditMadeWhileWritingIsKept) {
  const fs::path dir = lorimet_test::fresh_test_dir("writer-race");
  const fs::path path = dir / "mcp.json";
  const std::string theirs = "{\"mcpServers\": {\"theirs\": {}}}\n";
  struct Case {
    std::string name;
    bool backup;
    bool hard_link;  // written in place rather than through a rename
    int calls_before_save;
  };
  const Case cases[] = {
      {"while the temporary file is written", false, false, 0},
      {"while the backup is written", true, false, 0},
      {"after the backup, while the temporary file is written", true, false, 1},
      {"in place, while the backup is written", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    lorimet_test::spit(path, kOld);
    if (c.hard_link) fs::create_hard_link(path, dir / "other-name.json");
    const edit::Edit e = planned(path);
    race::target = path.c_str();
    race::theirs = theirs.c_str();
    race::calls_before_save = c.calls_before_save;
    file_ops::Ops ops;
    ops.write = race::write_then_save;
    file_ops::Override staged(ops);
    auto written = writer::write({path, kOld, e.new_text, c.backup});
    EXPECT_EQ(race::target, nullptr) << "the save was never staged";
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), path.native() + " changed since Lorimet read it; run this again");
    EXPECT_EQ(lorimet_test::slurp(path), theirs);
    std::vector<std::string> left = {"mcp.json"};
    if (c.hard_link) left.push_back("other-name.json");
    EXPECT_EQ(names_in(dir), left);
  }
}

TEST(Writer, ReadTellsNothingThereFromAFile) {
  const fs::path dir = lorimet_test::fresh_test_dir("writer-read");
  auto missing = writer::read(dir / "none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
  lorimet_test::spit(dir / "f", "x");
  EXPECT_EQ(writer::read(dir / "f").value(), std::optional<std::string>("x"));
  lorimet_test::spit(dir / "file", "");
  EXPECT_EQ(writer::read(dir / "file/below").error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace lorimet::clients::writer_test
