#pragma once
// The lines a person reads for the result of a data command: the result's own lines where
// nothing richer applies (and always when standard output is no terminal for `ls`), else the
// result drawn again from its JSON value: aligned, cut to the terminal, coloured.
//
// Every function here is pure, reads the JSON leniently (a missing or mistyped member takes a
// fixed default), never fails and never throws. Text that comes from the store or a client
// (keys, values, names, writers) goes through Style::safe before it is coloured, measured or
// cut, so on a terminal it cannot carry control sequences; redirected output is left as is.
#include <string>
#include <string_view>
#include <vector>

#include "app/exec/exec.hpp"
#include "app/style/style.hpp"
#include "support/json.hpp"

namespace lorimet::render {

using Value = support::json::Value;

// What rendering reads of the parsed command: its name ("ls", "at", "log", "fork", ...) and
// three of its fields; `of` fills it from a parsed command.
struct Command {
  std::string name;
  bool full = false;   // `full` of `ls` and `at`
  bool graph = false;  // `graph` of `log`
  bool key = false;    // whether `at` was given a key

  static Command of(const cli::Command& command);
};

// The executor's answer to one command: lines for a person (complete without a terminal) and
// the JSON value for a program.
using Outcome = exec::Outcome;

// The lines to print for `outcome`, chosen by the command, without line ends.
std::vector<std::string> lines(const Command& command, const Outcome& outcome,
                               const style::Style& st);

// A colour role of Style.
enum class Role : std::uint8_t { Dim, Warn, Accent, Primary, Strong };

// The lines with the first word of the first line (the text before its first U+0020) marked
// by `role`; with colour off the lines come back unchanged.
std::vector<std::string> lead(const std::vector<std::string>& lines, const style::Style& st,
                              Role role);

// Keys and values as a table that fits the terminal (values folded onto one line and cut),
// or the result's own lines when there is no terminal width or `full` is on.
std::vector<std::string> listing(const Outcome& outcome, bool full, const style::Style& st);
// Facts with the state of their source files.
std::vector<std::string> facts(const Value& value, const style::Style& st);
// The statistics; `value` is the member "stats" of the result.
std::vector<std::string> stats(const Value& value, const style::Style& st);
// One line per branch with its head, size and relation to the default branch.
std::vector<std::string> branches(const Value& value, const style::Style& st);
// Key-level differences between two branches.
std::vector<std::string> diff(const Value& value, const style::Style& st);

}  // namespace lorimet::render
