// The PATH lookup clients, `init` and `doctor` use. It reads the process's PATH and working
// directory, so the cases run in a child.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/launch/path_search.hpp"
#include "tests/common/test_files.hpp"

namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& path, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "";
  fs::permissions(path, perms);
}

// Only absolute PATH entries are searched, in order. Empty, "." and relative entries are ignored
// even though tool exists there. A directory named tool is skipped. The first regular file wins
// whether or not it is executable. An unset or empty PATH finds nothing.
TEST(Which, FirstRegularFileOfAnAbsolutePathEntry) {
  const fs::path dir = lorimet_test::fresh_test_dir("which");
  make_file(dir / "tool", fs::perms(0755));  // in the working directory: never found
  make_file(dir / "sub/tool", fs::perms(0755));
  make_file(dir / "plain/tool", fs::perms(0644));  // not executable: still found
  make_file(dir / "exec/tool", fs::perms(0755));
  fs::create_directories(dir / "dir/tool");
  const std::string d = dir.native();
  struct Case {
    std::optional<std::string> path_var;  // none: PATH unset
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {d + "/plain:" + d + "/exec", dir / "plain/tool"},
      {d + "/dir:" + d + "/exec", dir / "exec/tool"},
      {d + "/nothing:" + d + "/exec", dir / "exec/tool"},
      {":.:./:sub:" + d + "/exec", dir / "exec/tool"},
      {"", std::nullopt},
      {":", std::nullopt},
      {".", std::nullopt},
      {"sub:.:", std::nullopt},
      {d + "/dir", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // A death-test child, because changing the working directory and PATH would leak into other
  // tests.
  EXPECT_EXIT(
      {
        fs::current_path(dir);
        int failures = 0;
        for (const Case& c : cases) {
          if (c.path_var) {
            ::setenv("PATH", c.path_var->c_str(), 1);
          } else {
            ::unsetenv("PATH");
          }
          // The exit code counts the failed cases, and each failure prints its PATH so that it can
          // be identified.
          if (lorimet::launch::which("tool") != c.found) {
            ++failures;
            std::fprintf(stderr, "PATH=%s\n", c.path_var.value_or("(unset)").c_str());
          }
        }
        std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
