#pragma once
// The default road of a data command: through the shared daemon of the data directory. The
// client's machine does what only it can (hashes of a put's source files, the plan file of a
// `plan write`, the acceptance run before a `task done`), the command goes to the daemon's
// /cli route, the facts in the answer are checked against this working tree and the tally is
// reported to /report, and the result is printed with `emit`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli/command.hpp"
#include "app/cli/options.hpp"
#include "app/daemon/client/daemon.hpp"
#include "app/exec/exec.hpp"
#include "app/style/style.hpp"
#include "support/json.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

// The client name under which the command line reports its fact checks.
inline constexpr std::string_view kCliClient = "lorimet-cli";

// The /cli request: exactly `branch`, `command` (its wire form) and `namespace` (null when
// there is none), in this order.
support::json::Value cli_body(std::string_view branch, const cli::Command& command,
                              const std::optional<std::string>& ns);

// A /cli answer read as a result: only status 200 is one (its `text` strings as lines, its
// `json` member as the value); any other status fails with the answer's `error` string, else
// "the daemon refused the operation". A part the answer left out reads as none (no lines, a
// null value). The answer's parts are moved out of it, not copied.
[[nodiscard]]
std::expected<exec::Outcome, std::string> outcome_of(daemon::client::Answer&& answer);

// Runs one data command through the daemon (started when none serves the directory) and
// prints its result. Nothing, or the failure message.
[[nodiscard]]
std::expected<void, std::string> run_op(support::stdout_lock::Locked& out,
                                        const cli::Command& command,
                                        const cli::GlobalArgs& globals, style::ColorChoice choice,
                                        const style::Style& style);

}  // namespace lorimet::run
