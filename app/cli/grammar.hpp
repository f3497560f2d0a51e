#pragma once
// The command-line grammar as data: commands with their arguments, groups and subcommands.
// One table drives matching (matcher.hpp), help (help.hpp) and completion scripts
// (completions.hpp). Builders return the object by value so a table reads as one expression.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorimet::cli::grammar {

// How a value reads. Every value arrives as text; the numeric kinds convert it, `words`
// accepts one of a fixed list exactly, `flag` takes no value.
enum class Kind { text, u64, usize, u16, f32, f64, words, flag };

struct Arg {
  std::string id;            // the field the value fills
  std::string long_name;     // without the dashes; empty for a positional
  char short_name = 0;       // 0: none
  std::string value_name;    // shown in capitals: <KEY>, --limit <LIMIT>
  Kind kind = Kind::text;
  std::vector<std::string> words;        // the accepted values of Kind::words, in help order
  std::optional<double> at_least;        // Kind::f64: only finite numbers no smaller than this
  std::optional<std::string> default_text;  // parsed as if typed when the argument is absent
  bool required = false;
  bool repeatable = false;   // each occurrence adds one value
  bool global = false;       // accepted and listed on every command below this one
  bool hidden = false;       // parsed, never listed or offered
  std::string help;          // one paragraph, shown by -h
  std::string long_help;     // shown by --help in place of `help` when not empty
  std::vector<std::string> conflicts;  // ids that may not be given together with this one
  std::vector<std::string> needs;      // ids that must be given when this one is

  static Arg positional(std::string id, std::string value_name, std::string help);
  static Arg option(std::string id, std::string long_name, std::string value_name,
                    std::string help);
  static Arg flag(std::string id, std::string long_name, std::string help);

  Arg with_short(char c) &&;
  Arg with_kind(Kind k) &&;
  Arg with_at_least(double floor) &&;
  Arg with_words(std::vector<std::string> w) &&;  // also sets Kind::words
  Arg with_default(std::string text) &&;
  Arg with_long_help(std::string text) &&;
  Arg make_required() &&;
  Arg make_repeatable() &&;
  Arg make_global() &&;
  Arg make_hidden() &&;
  Arg conflicts_with(std::string other) &&;
  Arg requires_arg(std::string other) &&;

  bool is_positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return kind != Kind::flag; }
};

// A named set of argument ids, kept as data; nothing in the matcher consults it.
struct Group {
  std::string id;
  std::vector<std::string> members;
  bool required = false;
  bool multiple = true;
};

struct Command {
  std::string name;          // empty for a command whose input holds no name in front
  std::string about;         // shown by -h and in the parent's list of subcommands
  std::string long_about;    // shown by --help when not empty
  std::string version;       // answers -V/--version when not empty
  bool propagate_version = false;  // every command below answers -V/--version too
  bool hidden = false;
  bool subcommand_required = false;
  bool help_on_empty = false;      // nothing after the command word: show its help instead
  bool no_program_name = false;    // the first word is already an argument
  std::vector<Arg> args;
  std::vector<Group> groups;
  std::vector<Command> subcommands;

  Command() = default;
  explicit Command(std::string n) : name(std::move(n)) {}

  Command with_about(std::string text) &&;
  Command with_long_about(std::string text) &&;
  Command with_version(std::string v) &&;
  Command arg(Arg a) &&;
  Command group(Group g) &&;
  Command subcommand(Command c) &&;
  Command& add_arg(Arg a);
  Command& add_group(Group g);
  Command& add_subcommand(Command c);

  const Command* find_subcommand(std::string_view word) const;
  const Arg* find_arg(std::string_view id) const;
};

}  // namespace lorimet::cli::grammar
