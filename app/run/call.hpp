#pragma once
// `lorimet call TOOL [ARGUMENTS]`: one memory tool run with a JSON object of arguments, its
// structured result printed as indented JSON, in a session on --branch (a `branch` argument of
// the tool still chooses its own); a --branch that does not exist ends the command before the
// tool runs. With --ephemeral the tool runs here on a fresh in-memory store; otherwise through
// the data directory's daemon over one MCP session, opened for the call and closed after it,
// with the client-side work done once around the call (source hashes of a put, the acceptance
// run before a done, the fact check and its report). Only a call the daemon surely did nothing
// with is sent again, once, to the daemon that takes over; no lease is kept alive.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/options.hpp"
#include "app/persist/lock.hpp"
#include "app/proxy/upstream.hpp"
#include "app/run/op.hpp"
#include "app/style/style.hpp"
#include "app/upkeep/facts.hpp"
#include "support/json.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

// The identity `call` presents to the daemon: the command line's client name (kCliClient) and
// this session name.
inline constexpr std::string_view kCallSession = "cli";

// Nothing, or the error text (the runner prints it). The session works in `namespace_`
// (--namespace) when given, else in the one session_namespace works out.
[[nodiscard]]
std::expected<void, std::string> run_call(support::stdout_lock::Locked& out,
                                          std::string_view tool, std::string_view arguments,
                                          const std::optional<std::string>& namespace_,
                                          const cli::GlobalArgs& globals,
                                          style::ColorChoice choice);

// The endpoint of the daemon to send a call to again, or why there is none: with `refused`
// (a stopping daemon that refused it unrun) one other than that daemon.
using NextDaemon = std::function<std::expected<persist::lock::Endpoint, std::string>(
    const std::optional<persist::lock::Endpoint>& refused)>;

// The daemon road's exchange: connect, the checkout of `branch` (--branch; none for main), the
// acceptance run before a done, the call, the fact check and its report, the close. The
// structured content to print (null when none), or the error text: a checkout the daemon
// refused ends it with the daemon's reason before the tool runs. When the daemon surely did
// nothing with any of it (a refused connection, a stopping daemon's refusal), the exchange is
// made once more with the daemon `next` names; an acceptance run already made is not repeated.
[[nodiscard]]
std::expected<support::json::Value, std::string> call_through_daemon(
    support::json::Value arguments, const persist::lock::Endpoint& endpoint,
    const proxy::Hello& hello, std::string_view branch, std::string_view tool,
    std::string_view namespace_, const std::filesystem::path& root,
    upkeep::facts::Hasher& hasher, const NextDaemon& next);

}  // namespace lorimet::run
