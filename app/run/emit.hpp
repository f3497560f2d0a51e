#pragma once
// Printing one data command's result: the JSON value on one compact line for a program, the
// rendered lines for a person. Shared by every road a data command can take.
#include <expected>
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

}  // namespace lorimet::run
