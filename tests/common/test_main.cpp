// The main of every test program. A folder's test files are linked into one program, and CTest
// runs it once per file with `--file=tests/<folder>/<name>_test.cpp`: only the tests defined in
// that file run, each file in its own process as if it were its own program. Without `--file`
// the program runs every test it holds (or those --gtest_filter picks, which also wins over
// --file).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "test_files.hpp"

namespace {

// Removes the folders a test was given once it has passed or was skipped, so a whole run does
// not fill the disk with stores and logs (and the files named beside them); a failed test's stay
// where its messages name them. A folder named for another process is removed only once that
// process has ended (a death test's child): two programs running at once may hold tests of one
// name.
class RemoveTestDirs : public testing::EmptyTestEventListener {
  static bool ended_or_own(std::string_view pid_text) {
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
    return pid == ::getpid() || (::kill(pid, 0) == -1 && errno == ESRCH);
  }

  void OnTestEnd(const testing::TestInfo& test) override {
    auto& given = lorimet_test::test_dirs_given();
    if (test.result() != nullptr && !test.result()->Failed()) {
      for (const auto& g : given) {
        std::error_code ec;
        std::vector<std::filesystem::path> ours;
        for (std::filesystem::directory_iterator it(g.parent, ec), end; !ec && it != end; it.increment(ec)) {
          // "<head><pid><tail>", or a file beside it named "<head><pid><tail>.<what>".
          const std::string name = it->path().filename().native();
          if (!name.starts_with(g.head)) continue;
          const std::size_t at = name.find(g.tail, g.head.size());
          if (at == std::string::npos || at == g.head.size()) continue;
          const std::size_t after = at + g.tail.size();
          if ((after == name.size() || name[after] == '.') &&
              ended_or_own(std::string_view(name).substr(g.head.size(), at - g.head.size())))
            ours.push_back(it->path());
        }
        for (const auto& dir : ours) std::filesystem::remove_all(dir, ec);
      }
    }
    given.clear();
  }
};

// The names of the tests registered from `file` (a path relative to the source tree), as one
// --gtest_filter pattern; empty when the program holds none from there.
std::string tests_of(std::string_view file) {
  const std::string suffix = "/" + std::string(file);
  auto from_file = [&](std::string_view path) {
    return path == file || (path.size() > suffix.size() && path.ends_with(suffix));
  };
  std::string filter;
  const testing::UnitTest& all = *testing::UnitTest::GetInstance();
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *all.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!from_file(test.file())) continue;
      if (!filter.empty()) filter += ':';
      filter += test.test_suite_name();
      filter += '.';
      filter += test.name();
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);  // takes the gtest and gmock flags out of argv
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--file=")) {
      file = arg.substr(7);
    } else {
      std::fprintf(stderr, "unknown argument %s (expected --file=tests/<folder>/<name>_test.cpp)\n", argv[i]);
      return 2;
    }
  }
  // An explicit --gtest_filter wins: a death test's child is started again with the parent's
  // arguments and a filter naming its one test.
  if (!file.empty() && GTEST_FLAG_GET(filter) == "*") {
    const std::string filter = tests_of(file);
    // A file that registered nothing here is not linked into this program, or lost its tests:
    // either way, nothing of it would run, so say so rather than pass.
    if (filter.empty()) {
      std::fprintf(stderr, "no test of %s is in this program\n", file.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  testing::UnitTest::GetInstance()->listeners().Append(new RemoveTestDirs);
  return RUN_ALL_TESTS();
}
