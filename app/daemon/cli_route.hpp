#pragma once
// The command route, /cli: how the command line runs one of its twenty data commands on the
// daemon's store. The body names the branch, the command in its wire form (app/cli/wire.cpp)
// and the project namespace; the command runs on the blocking pool through the same executor
// as every other road, one event tells the event bus what happened, and the answer carries the
// result's lines and value, or the failure's text.
//
// Any method is served. Answers, all JSON:
//   200 {"text":[...],"json":...}                            either member left out when the
//                                                          query asks for the other alone
//   422 {"error":"the answer is larger than the 64 MiB a command reads; ..."}  not sent; a
//                                                          listing whose keys and values are
//                                                          over it is not even built
//   503 {"error":"the daemon is sending {} MB of answers, ..."}   the answer budget refused it
//                                                          (app/daemon/answer_budget.hpp)
//   400 {"error":"the request could not be read: {}"}      body not read whole, or past
//                                                          kRouteBodyLimit (app/daemon/http.hpp)
//   400 {"error":"the request did not parse: {}"}          body is no Call
//   400 {"error":"`lorimet {}` is not an operation on the store"}   a local command
//   422 {"error":"{}"}                                      the command failed: its own text
//   422 {"error":"the operation did not finish: {}"}       the job threw
//   503 not_run() (app/daemon/http.hpp)                     the daemon is stopping, or its
//                                                          log was removed: never ran
// The three 400s and the 503 publish nothing and touch nothing; every other answer follows its
// event.
//
// The request counts as in flight (for the idle stop and the exit, app/daemon/guard.hpp) until
// it is answered, and the answer comes after the job: a change the client is told about has
// been made before the daemon can stop.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/command.hpp"
#include "app/daemon/http.hpp"
#include "app/daemon/serve.hpp"
#include "app/exec/exec.hpp"
#include "support/json_read.hpp"

namespace lorimet::daemon {

// The route's texts, side by side.
namespace cli_texts {
// A body that cannot be read or parsed: body_texts (app/daemon/http.hpp).
inline constexpr std::string_view kLocal = "`lorimet {}` is not an operation on the store";
// Why the job did not finish: what it threw (app/daemon/blocking_job.hpp).
inline constexpr std::string_view kUnfinished = "the operation did not finish: {}";
// The client name of the route's events and the writer of its changes.
inline constexpr std::string_view kClient = "lorimet-cli";
}  // namespace cli_texts

struct run_cli {
  // Which parts of the result the client prints, from the query: `answer=text` (the lines
  // alone), `answer=json` (the value alone), neither (both); `cut=N` makes a listing with each
  // value folded onto one line and cut to N characters (exec::Context::cut), for a client that
  // shows them cut to its terminal. Anything else in the query is ignored.
  struct Parts {
    bool text = true;
    bool json = true;
    std::optional<std::size_t> cut;
  };
  static Parts parts(std::string_view query);

  // The request body: an object with `branch`, `command` and `namespace` (null or absent:
  // none), other members skipped, a repeated one refused; or an array of exactly these three.
  struct Call {
    std::string branch;
    cli::Command command;
    std::optional<std::string> namespace_;
    bool operator==(const Call&) const = default;
  };

  // One Call from the whole body; the error's text ends " at line L column C".
  [[nodiscard]] static std::expected<Call, support::json_read::Error> read(std::string_view body);

  // What runs a command; exec::execute_in unless a test puts something else here.
  using Execute = std::function<exec::Result<exec::Outcome>(
      lorimet::core::db::Db, const std::string&, const cli::Command&, const exec::Context&)>;

  Services services;
  Execute execute = exec::execute_in;

  void operator()(Request&& request, Respond respond) const;
};

}  // namespace lorimet::daemon
