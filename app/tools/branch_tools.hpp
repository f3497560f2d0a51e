#pragma once
// The branch tools: fork memory before a risky step, switch branches, keep a branch's work by
// merging it, throw it away with a lesson, and look at branches, history and differences
// ("lorimet_fork", "lorimet_checkout", "lorimet_merge", "lorimet_discard",
// "lorimet_branches", "lorimet_log", "lorimet_diff").
//
// Fork, checkout and discard are the only tools that move the session's current branch; a
// failed fork or checkout leaves it where it was.
#include <string>

#include "app/tools/session.hpp"

namespace lorimet::tools::dispatch::branches {

[[nodiscard]]
Result<support::json::Value> fork(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> checkout(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> merge(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> discard(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> list(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> log(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> diff(Session& s, const std::string& branch, const Args& args);

}  // namespace lorimet::tools::dispatch::branches
