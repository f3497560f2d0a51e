#pragma once
// Test fixture: a session in namespace "proj" on a fresh store whose default branch is "main",
// with the builtin handlers, and short ways to call a tool and look at the outcome.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/tools/session.hpp"
#include "support/json_read.hpp"

namespace lorimet_test {

inline lorimet::support::json::Value json(std::string_view text) {
  auto v = lorimet::support::json_read::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : lorimet::support::json::Value();
}

class ToolSessionTest : public ::testing::Test {
 protected:
  using Value = lorimet::support::json::Value;
  using ToolError = lorimet::tools::dispatch::ToolError;

  lorimet::core::db::Db db = lorimet::core::db::Db::build("main");
  std::shared_ptr<lorimet::tools::dispatch::Session> s =
      lorimet::tools::dispatch::Session::in_namespace(db, "proj");

  // The whole result of a call that must succeed.
  Value ok(std::string_view tool, std::string_view args) {
    auto r = s->call(tool, json(args));
    EXPECT_TRUE(r.has_value()) << tool << " " << args << ": " << (r ? "" : r.error().text());
    return r ? *r : Value();
  }
  // The handler's own result as compact JSON, without what the pipeline appends.
  std::string handled(std::string_view tool, std::string_view args) {
    auto r = s->dispatch(tool, json(args));
    EXPECT_TRUE(r.has_value()) << tool << " " << args << ": " << (r ? "" : r.error().text());
    return r ? lorimet::support::json::compact(*r) : "";
  }
  // The failure of a call that must fail.
  ToolError fails(std::string_view tool, std::string_view args) {
    auto r = s->call(tool, json(args));
    EXPECT_FALSE(r.has_value()) << tool << " " << args;
    return r ? ToolError::message("(succeeded)") : r.error();
  }
  std::string head(std::string_view branch = "main") { return db.head(branch)->to_hex(); }
};

}  // namespace lorimet_test
