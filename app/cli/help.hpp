#pragma once
// Help pages, usage lines, the version line and rendered errors, for a command reached
// through a path of commands from the top (the path decides the usage's command words, the
// options inherited as global and whether -V answers).
#include <span>
#include <string>
#include <vector>

#include "app/cli/grammar.hpp"
#include "app/cli/parse_error.hpp"

namespace lorimet::cli::help {

using Path = std::span<const grammar::Command* const>;

// The arguments the last command of the path accepts: its own, then the global ones of the
// commands above it, nearest first. Hidden ones included.
std::vector<const grammar::Arg*> args_in_scope(Path path);
// The version -V prints at this command, or empty when it does not answer -V.
std::string version_in_scope(Path path);
// Whether the built-in `help` subcommand exists here.
bool has_help_subcommand(const grammar::Command& cmd);

// The command words of the path ("lorimet task add"), unnamed commands left out.
std::string command_words(Path path);
std::string usage(Path path);
// -h (short) or --help (long) page.
std::string render(Path path, bool long_form);
std::string version_text(Path path);

// An error of `kind` with its one-line message, rendered with the usage of the path; `detail`
// (lines of their own) goes between the message and the usage.
Error make_error(Path path, ErrorKind kind, std::string message, std::string detail = {});

// A value as error texts show it: in apostrophes, control characters escaped so the message
// stays on one line.
std::string quoted(std::string_view value);
// A word of the command line as a refusal shows it: quoted, with every part a credential rule
// or a record's withholding would take replaced by the withheld text, so a refused command
// line never prints a key or a password back.
std::string quoted_argument(std::string_view word);

// `--name <VALUE>`, `-b`, `<KEY>`: how errors name an argument.
std::string arg_display(const grammar::Arg& a);

}  // namespace lorimet::cli::help
