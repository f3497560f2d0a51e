#pragma once
// The data tools: the handlers that read and write single entries ("lorimet_put",
// "lorimet_get", "lorimet_delete", "lorimet_list", "lorimet_search", "lorimet_at").
//
// Each takes the session, the effective branch and the call's arguments and answers a result
// object whose key order is part of its contract, or a ToolError. Arguments are read in the
// order failures are reported; a failure returns at once and nothing is rolled back.
#include <string>

#include "app/tools/session.hpp"

namespace lorimet::tools::dispatch::data {

[[nodiscard]]
Result<support::json::Value> put(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> get(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> del(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> list(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> search(Session& s, const std::string& branch, const Args& args);
[[nodiscard]]
Result<support::json::Value> at(Session& s, const std::string& branch, const Args& args);

}  // namespace lorimet::tools::dispatch::data
