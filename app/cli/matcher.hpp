#pragma once
// Matches an argument vector against a grammar: options in the forms `--opt value`,
// `--opt=value`, `-b value`, `-bvalue`, `--` ending the options, global options accepted at
// every level below their command (the one given deepest wins; twice at one level is an
// error), required arguments, value kinds and word lists checked, relations judged on the
// options given, and defaults filled in as if typed.
#include <expected>
#include <span>
#include <string>

#include "app/cli/grammar.hpp"
#include "app/cli/matches.hpp"
#include "app/cli/parse_error.hpp"

namespace lorimet::cli {

// Unless `root.no_program_name`, words[0] is the program's name and is not matched.
[[nodiscard]]
std::expected<Matches, Error> match(const grammar::Command& root, std::span<const std::string> words);

}  // namespace lorimet::cli
