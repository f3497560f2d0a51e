#pragma once
// `lorimet watch`: follows the /events stream of the data directory's daemon, a banner when it
// connects and one line per event (or every line exactly as sent, with --json), and outlives
// the daemon: it waits for one to start and reconnects after one stops, polling every 250 ms.
// It never starts a daemon itself.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/cli/options.hpp"
#include "app/style/style.hpp"
#include "support/json.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

// Runs until `count` events have been shown, standard output goes away (success) or a failure
// ends it: another version's daemon, an endpoint the client refuses, an output failure
// ("cannot write output: {}"). The daemon's absence and a broken stream are only announced on
// standard error.
[[nodiscard]]
std::expected<void, std::string> run_watch(support::stdout_lock::Locked& out,
                                           const cli::GlobalArgs& globals,
                                           std::optional<std::size_t> count,
                                           const style::Style& style);

// The two banner lines for a stream's hello line, line ends included. Texts that come from the
// daemon's clients are made safe for the terminal as event lines are.
std::string watch_banner(const support::json::Value& hello, const std::filesystem::path& dir,
                         const style::Style& style);

// Writes the banner; the errno of a failed write.
[[nodiscard]]
std::expected<void, int> watch_header(support::stdout_lock::Locked& out,
                                      const support::json::Value& hello,
                                      const std::filesystem::path& dir, const style::Style& style);

}  // namespace lorimet::run
