#pragma once
// A test's own machine: HOME, LORIMET_HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in a fresh folder,
// a PATH that holds only the test's fake client programs (sh scripts), and a working directory
// of its own. `ready()` refuses (fails the test) unless every one of those points inside the
// test's folder, so nothing the code under test reads or writes can reach the real home or run
// a real client program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/common/scoped_env.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet_test {

class PrivateHome : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = std::filesystem::canonical(fresh_test_dir("init"));
    for (const auto& d : {bin(), home(), work()}) std::filesystem::create_directories(d);
    path_.emplace("PATH", bin().native());
    home_env_.emplace("HOME", home().native());
    lorimet_home_.emplace("LORIMET_HOME", home().native());
    config_.emplace("XDG_CONFIG_HOME", (home() / ".config").native());
    data_.emplace("XDG_DATA_HOME", (home() / ".local/share").native());
    appdata_.emplace("APPDATA", std::nullopt);
    localappdata_.emplace("LOCALAPPDATA", std::nullopt);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work());
    ASSERT_TRUE(ready());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // Whether the environment and working directory are this test's own.
  bool ready() const {
    const auto inside = [&](const char* name) {
      const char* value = std::getenv(name);
      return value != nullptr && std::string_view(value).starts_with(dir_.native() + "/");
    };
    return inside("HOME") && inside("LORIMET_HOME") && inside("XDG_CONFIG_HOME") &&
           inside("XDG_DATA_HOME") && inside("PATH") &&
           std::string_view(std::getenv("PATH")).find(':') == std::string_view::npos &&
           std::filesystem::current_path().native().starts_with(dir_.native() + "/");
  }

  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path work() const { return dir_ / "work"; }

  // A fake client program named `name` whose body runs under /bin/sh (use absolute paths for
  // other programs: PATH holds only this folder).
  std::filesystem::path program(const std::string& name, const std::string& body) {
    const auto path = bin() / name;
    spit(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }

  // A file with its folders.
  void file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    spit(path, text);
  }

  std::filesystem::path dir_;

 private:
  std::optional<lorimet::testing::ScopedEnv> path_, home_env_, lorimet_home_, config_, data_,
      appdata_, localappdata_;
  std::filesystem::path old_cwd_;
};

}  // namespace lorimet_test
