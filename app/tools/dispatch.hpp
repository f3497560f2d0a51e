#pragma once
// The handler table of the tool session: which function runs each tool. The session
// (session.hpp) looks a call's tool up here; handlers.cpp fills the built-in table.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/tools/errors.hpp"
#include "app/tools/readers.hpp"
#include "support/json.hpp"

namespace lorimet::tools::dispatch {

class Session;

// One tool's handler: the session, the effective branch (the call's "branch" string, else the
// session's current branch as the call began) and the arguments. Handlers never read "branch"
// themselves.
using Handler =
    std::function<Result<support::json::Value>(Session&, const std::string& branch, const Args&)>;

// Tool name -> handler. A tool of the table without a handler fails as an unknown tool (only a
// test's own table can lack one).
using Handlers = std::map<std::string, Handler, std::less<>>;

// The handlers of the tools, built once per process: handlers.cpp lists them, one for every
// tool of the table, or it does not build.
const std::shared_ptr<const Handlers>& builtin_handlers();

}  // namespace lorimet::tools::dispatch
