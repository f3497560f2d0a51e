/*
 * Checks `run_crash_writer` end to end. `writer` builds its options and `in` points the global
 * arguments at a data directory. Each test runs the writer, then reads back the ids it appended to
 * the progress file with `lines_of`. It reopens the store and matches those ids against the
 * commits on main and the keys they wrote. A second test checks the exact error text for a
 * progress path that is a directory, one holding a NUL byte, and an fsync policy the writer does
 * not know.
 */
#include "app/run/directory_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/persist/store.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::run {
namespace {

namespace fs = std::filesystem;

// Options for one run: where ids are appended, how many commits to make, and the fsync policy,
// left as text so an unknown one reaches the writer.
cli::Command::CrashWriter writer(const fs::path& progress, std::uint64_t limit,
                                 std::string fsync = "always") {
  cli::Command::CrashWriter w;
  w.progress = progress.string();
  w.limit = limit;
  w.persist.fsync = std::move(fsync);
  return w;
}

cli::GlobalArgs in(const fs::path& dir) {
  cli::GlobalArgs g;
  g.data_dir = dir.string();
  return g;
}

// Only text ended by '\n' becomes a line, so an unfinished last line is dropped and an empty file
// gives no lines.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = lorimet_test::slurp(p);
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

// Every reported id is a commit on main, newest last, and each key holds its counter's value;
// a second run appends to the file and starts its counter at 0 again.
TEST(CrashWriter, ReportsEachCommitItMadeDurable) {
  for (const char* policy : {"always", "interval", "never"}) {
    const fs::path dir = lorimet_test::fresh_test_dir(std::string("cw-") + policy);
    const fs::path progress = dir / "progress";
    lorimet_test::spit(progress, "");
    // A limit of 0 makes no commit, so the pre-created empty progress file must stay empty.
    ASSERT_TRUE(run_crash_writer(in(dir / "data"), writer(progress, 0, policy)));
    EXPECT_EQ(lorimet_test::slurp(progress), "");
    ASSERT_TRUE(run_crash_writer(in(dir / "data"), writer(progress, 3, policy)));
    ASSERT_TRUE(run_crash_writer(in(dir / "data"), writer(progress, 2, policy)));
    const auto ids = lines_of(progress);
    // 0 + 3 + 2 runs give five ids, the second run appended after the first's.
    ASSERT_EQ(ids.size(), 5u) << policy;

    auto opened = persist::Store::open(dir / "data", {});
    ASSERT_TRUE(opened) << opened.error().message();
    auto log = opened->db.log("main", std::nullopt);
    ASSERT_TRUE(log);
    ASSERT_GE(log->size(), 5u);
    // The log lists newest first while the file lists newest last: log[0] pairs with ids[4],
    // log[4] with ids[0].
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*log)[i].id.to_hex(), ids[4 - i]) << policy;
    // Three distinct keys: the 3-commit run wrote counters 0 to 2, and the 2-commit run rewrote 0
    // and 1 from 0 again.
    for (int i = 0; i < 3; ++i) {
      auto e = opened->db.get("main", "key:0000000" + std::to_string(i));
      ASSERT_TRUE(e && *e) << i;
      EXPECT_EQ((*e)->value.view(), "value " + std::to_string(i));
      EXPECT_EQ((*e)->importance, 0.5f);
      EXPECT_FALSE((*e)->embedding);
      EXPECT_TRUE((*e)->meta.empty());
    }
  }
}

TEST(CrashWriter, FailuresNameWhatCouldNotBeDone) {
  const fs::path dir = lorimet_test::fresh_test_dir("cw-fail");
  auto refused = run_crash_writer(in(dir / "data"), writer(dir, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot open " + dir.string() + ": Is a directory (os error 21)");
  // The length 3 keeps the embedded NUL in the path, which a plain C-string literal would cut at
  // "a".
  auto nul = run_crash_writer(in(dir / "data"), writer(std::string("a\0b", 3), 1));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "cannot open " + std::string("a\0b", 3) +
                             ": file name contained an unexpected NUL byte");
  auto policy = run_crash_writer(in(dir / "data"), writer(dir / "p", 1, "sometimes"));
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error(), "unknown fsync policy `sometimes`");
}

}  // namespace
}  // namespace lorimet::run
