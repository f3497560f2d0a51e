#pragma once
// `lorimet run SCRIPT`: a text of subcommand lines, each parsed like a command line without the
// program name and run, in order, on one throwaway in-memory store. Nothing reaches a daemon or
// the data directory; the first failing line stops the script.
#include <expected>
#include <string>
#include <string_view>

#include "app/style/style.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

// Runs the script read from the file `script`, or from standard input when it is "-". Lines
// without their own --branch run on `branch`. Text: each line's rendered result right after it
// ran. JSON: one array of the lines' values at the end. A failure names the physical line
// ("line 3: ...") unless it is a reading or an output failure.
[[nodiscard]]
std::expected<void, std::string> run_script(support::stdout_lock::Locked& out,
                                            const std::string& script, const std::string& branch,
                                            bool json, const style::Style& style);

// The line before its comment: everything up to the first number sign that stands outside
// quotes and is not escaped. Quotes and backslashes are read as the line splitter reads them;
// a quote left open keeps the rest of the line.
std::string_view cut_comment(std::string_view line);

}  // namespace lorimet::run
