#pragma once
// The commands that own a data directory or its daemon themselves: `serve` is the daemon, `stop`
// asks the daemon of a directory to stop, and the hidden `crash-writer` commits in a loop
// until it is killed, so that an outside process can kill a real writer mid-write and see
// what the store recovers. Each returns nothing or the failure message the runner prints.
#include <expected>
#include <string>

#include "app/cli/command.hpp"
#include "app/cli/options.hpp"

namespace lorimet::run {

// Runs the daemon of the data directory until it stops (asked, a termination signal, idle, the
// demo it served gone, or the machine policy changed). Its own notices go to standard error:
// the store's description, then "lorimet: daemon stopped (Idle|Asked|Abandoned|PolicyChanged)".
// A demo's daemon then removes the demo's throwaway directory, whatever stopped it.
[[nodiscard]]
std::expected<void, std::string> run_serve(const cli::GlobalArgs& globals,
                                           const cli::Command::Serve& serve);

// Prints the stop's answer on standard output, as plain text also under --json.
[[nodiscard]] std::expected<void, std::string> run_stop(const cli::GlobalArgs& globals);

// Commits "key:{counter:08}" = "value {counter}" on main `limit` times; each commit's id is
// appended to the progress file (one line, one write) only once its log record is on disk.
[[nodiscard]]
std::expected<void, std::string> run_crash_writer(const cli::GlobalArgs& globals,
                                                  const cli::Command::CrashWriter& writer);

}  // namespace lorimet::run
