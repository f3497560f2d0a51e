#pragma once
// Three commands that do their work in this process without sending a command to the daemon:
// `tools` prints the tool definitions in a model vendor's function-calling shape, `completions`
// prints a shell's completion script, and `brain` makes sure the daemon runs and shows (or
// opens) its Brain page.
#include <expected>
#include <string>
#include <string_view>

#include "app/cli/options.hpp"
#include "app/style/style.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

// The tool table as pretty JSON for openai, anthropic or gemini (any ASCII letter case).
[[nodiscard]]
std::expected<void, std::string> run_tools(support::stdout_lock::Locked& out,
                                           std::string_view format);

// The completion script of bash, elvish, fish, powershell or zsh (any ASCII letter case).
[[nodiscard]]
std::expected<void, std::string> run_completions(support::stdout_lock::Locked& out,
                                                 std::string_view shell);

// The Brain's address of the data directory's daemon (started when none serves), once the
// daemon is known to serve this build's page; opened in a browser unless `no_open`. In text the
// address stands alone on standard output and a note follows on standard error, coloured by
// `choice` as that stream allows.
[[nodiscard]]
std::expected<void, std::string> run_brain(support::stdout_lock::Locked& out,
                                           const cli::GlobalArgs& globals, bool no_open,
                                           style::ColorChoice choice);

}  // namespace lorimet::run
