#pragma once
// The policy is loaded once per process: a test binary whose tests depend on it pins it to a
// known machine file before first use. The parent process runs with none (`absent`, a path
// that does not exist); a child started by guards_test::run_child gets its file from
// LORIMET_TEST_MACHINE_FILE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "app/guard/policy.hpp"
#include "tests/common/guards_test_support.hpp"

namespace guards_test {

class PinPolicy : public ::testing::Environment {
 public:
  explicit PinPolicy(std::string absent) : absent_(std::move(absent)) {}
  void SetUp() override {
    const char* machine = std::getenv("LORIMET_TEST_MACHINE_FILE");
    if (!in_child()) ::unsetenv("LORIMET_POLICY_FILE");
    lorimet::guard::policy::for_tests::set_machine_file(machine ? std::string(machine) : absent_);
  }

 private:
  std::string absent_;
};

}  // namespace guards_test
