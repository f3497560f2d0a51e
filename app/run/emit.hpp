#pragma once
// Printing one data command's result: the JSON value on one compact line for a program, the
// rendered lines for a person. Shared by every road a data command can take.
#include <expected>
#include <optional>
#include <string>

#include "app/cli/command.hpp"
#include "app/exec/exec.hpp"
#include "app/style/style.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

// Nothing, or the text of the first write that failed (the lines after it are not written).
[[nodiscard]]
std::expected<void, std::string> emit(support::stdout_lock::Locked& out,
                                      const cli::Command& command,
                                      const exec::Outcome& outcome, bool json,
                                      const style::Style& style);

// The failure a result stands for: a task command the board turned down (exec::task_refused)
// fails with the result's own lines, made safe for standard error's terminal. nullopt for
// every other result.
std::optional<std::string> refusal(const cli::Command& command, const exec::Outcome& outcome);

// The end of a data command run alone: its result printed, or its refusal as the failure (with
// --json the value is printed first all the same, so a program reads what the board said).
// A failed write is "cannot write output: {}".
[[nodiscard]]
std::expected<void, std::string> finish(support::stdout_lock::Locked& out,
                                        const cli::Command& command,
                                        const exec::Outcome& outcome, bool json,
                                        const style::Style& style);

}  // namespace lorimet::run
