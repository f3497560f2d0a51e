#pragma once
// What the matcher and the readers of its matches report. Help and version requests are
// errors too, so a caller has one place to print from; `kind` tells it which stream and
// which exit status. `text` is the rendered message: for help and version the whole page,
// for every other kind a first line "error: ..." that stands alone (a batch runner reports
// just that line), then the usage and a hint.
#include <string>
#include <string_view>

namespace lorimet::cli {

enum class ErrorKind {
  display_help,              // -h, --help or the help subcommand
  display_version,           // -V, --version
  display_help_on_missing,   // nothing after a command that shows its help when bare
  unknown_argument,          // an option the command does not have, or a word too many
  invalid_subcommand,        // a word where a subcommand was expected
  invalid_value,             // a value that does not read as its kind or list
  missing_value,             // an option without its value
  unexpected_value,          // a value given to a flag
  repeated_argument,         // an option given twice at one level
  argument_conflict,         // two options that exclude each other
  missing_required_argument, // a required argument, or one another option needs
  missing_subcommand,        // a command that needs a subcommand got none
  invalid_utf8,              // an argument that is not UTF-8
};

struct Error {
  ErrorKind kind = ErrorKind::unknown_argument;
  std::string message;  // one line, without "error: "; for help and version the page
  std::string text;     // rendered; see above

  bool is_help_or_version() const {
    return kind == ErrorKind::display_help || kind == ErrorKind::display_version;
  }
  // The line a batch runner reports: the first line of the rendered text, trimmed.
  std::string first_line() const;
};

}  // namespace lorimet::cli
