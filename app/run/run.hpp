#pragma once
// The spine of the command line: an argument vector in, an exit status out. `run` fixes the
// process-wide output preferences, refuses to work under a machine policy it cannot read, sends
// the command down its road and prints a failure in the one form every command shares:
// "lorimet: {text}" on standard error, or {"error":"{text}"} on one line with --json.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/tree.hpp"
#include "app/exec/exec.hpp"
#include "app/style/style.hpp"

namespace lorimet::run {

// Parses `argv` (the program name first) and runs the command. A parse error prints the
// parser's text (help and version on standard output, the rest on standard error) and gives
// 0 for help or version asked for, 1 otherwise. Never throws: an escaping exception is the
// failure line and status 1.
std::uint8_t from_argv(const std::vector<std::string>& argv);

// Whether `argv` is a command that runs until a termination signal ends it (`serve`, `demo`,
// `watch`): its entry catches SIGINT, SIGTERM and SIGHUP from the start (support/stop_signals),
// so that one sent before its own handling is in place still ends it.
bool ends_on_stop_signals(const std::vector<std::string>& argv);

// Runs one parsed command to its exit status (0 or 1).
std::uint8_t run(cli::Cli cli);

// Who reads this command's streams: nobody for `mcp`, `serve` and `crash-writer`, whatever the
// options; a program with --json; a person otherwise.
style::Channel channel_for(const cli::Cli& cli);

// Whether the command is `autopilot hook`: a client's hook prints nothing and always ends 0,
// so neither the policy gate nor any failure line applies to it.
bool is_hook(const cli::Command& command);

// The failure line as it is written to standard error, line end included.
std::string failure_line(std::string_view text, bool json);

// The most standard input the hook runner is given.
inline constexpr std::size_t kHookInputLimit = 4 * 1024 * 1024;

}  // namespace lorimet::run
