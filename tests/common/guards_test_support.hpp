#pragma once
// Shared by the guard tests (secrets, policy, data directory, namespaces).
//
// Process-wide values (the policy, the credential rules) are loaded once per process, so a test
// that depends on them runs in a fresh copy of the test binary: the parent re-executes itself
// with one test selected and the environment that test needs. Such tests start with
// GUARDS_CHILD_ONLY() and are skipped when the binary runs normally.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/env.hpp"
#include "support/process.hpp"

namespace guards_test {

inline constexpr const char* kChildVar = "LORIMET_GUARDS_CHILD";

inline bool in_child() { return std::getenv(kChildVar) != nullptr; }

#define GUARDS_CHILD_ONLY() \
  if (!::guards_test::in_child()) GTEST_SKIP() << "runs in its own process"

// Variables a child never inherits from the parent unless the test sets them.
inline const std::vector<std::string> kScrubbed = {
    "LORIMET_POLICY_FILE", "LORIMET_DATA_DIR", "LORIMET_FORBID_PER_USER_DATA_DIR",
    "LORIMET_NAMESPACE",   "XDG_DATA_HOME",    "LORIMET_TEST_MACHINE_FILE",
    "LORIMET_TEST_RULES"};

// Runs `suite.name` of this binary in a child with `env` set on top of the scrubbed
// environment and expects it to pass.
inline void run_child(const std::string& test,
                      const std::vector<std::pair<std::string, std::string>>& env = {},
                      const std::vector<std::string>& unset = {},
                      const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  lorimet::support::process::Options options;
  options.argv = {"/proc/self/exe", "--gtest_filter=" + test};
  options.env_unset = kScrubbed;
  options.env_unset.insert(options.env_unset.end(), unset.begin(), unset.end());
  options.env_set = env;
  options.env_set.emplace_back(kChildVar, "1");
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(120);
  auto result = lorimet::support::process::run(options);
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::string output = result->stdout_tail + result->stderr_tail;
  EXPECT_TRUE(result->success()) << test << " failed in its child process:\n" << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos)
      << test << " did not run in its child process:\n" << output;
}

// An environment given as a table; `set` holds variables set to any value (even empty).
class MapEnv final : public lorimet::support::env::Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  bool is_set(std::string_view name) const override { return vars_.contains(std::string(name)); }

 private:
  std::map<std::string, std::string> vars_;
};

// A fresh temporary directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorimet-guards-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace guards_test
