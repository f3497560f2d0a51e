#pragma once
// `lorimet doctor`: the doctor report (app/doctor) and, when a daemon already owns the data
// directory, how many flags the current project has there. It never starts a daemon and never
// fails for what it finds; only a failed write to standard output is an error.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/options.hpp"
#include "app/style/style.hpp"
#include "support/json.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

// How long the flag query waits for the daemon.
inline constexpr std::chrono::milliseconds kFlagQueryLimit{60'000};

// The flags summary from the daemon's answer to the `flags` command: {"namespace", "count"},
// the count being the length of the answer's `json.flags` list (0 when there is none).
support::json::Value doctor_flags(std::string_view ns, const support::json::Value& answer);

// Asks the daemon that owns the data directory (the global --data-dir, or the default choice)
// for the current project's flags. None at the first step that cannot be taken: no data
// directory, nobody holding it (a stale endpoint file is then removed), no port or token, no
// namespace, no answer within `limit`, or an answer other than status 200.
std::optional<support::json::Value> flag_query(const cli::GlobalArgs& globals,
                                               std::chrono::milliseconds limit = kFlagQueryLimit);
// The same daemon asked for `stats`: why its bookkeeping (briefings, lesson and usage counts)
// is not being kept (the answer's `unsaved`), or none when it is kept or there is no answer.
std::optional<std::string> unsaved_query(const cli::GlobalArgs& globals,
                                         std::chrono::milliseconds limit = kFlagQueryLimit);

// The whole command: a moment's wait when a machine policy file changed just now and a daemon
// may still run under the policy before it (doctor::await_policy_in_force), the flag and
// unsaved queries, then the report as JSON (with `flags` and `unsaved` appended) or as text
// (the summary, or the full report with `verbose`), the flags and unsaved blocks and the hint.
[[nodiscard]]
std::expected<void, std::string> run_doctor(support::stdout_lock::Locked& out,
                                            const cli::GlobalArgs& globals, bool verbose,
                                            const style::Style& style,
                                            std::chrono::milliseconds limit = kFlagQueryLimit);

}  // namespace lorimet::run
