/*
 * Implements the grammar's builders and lookups. Static factories make a positional, an option or
 * a flag, each layered on the one before. The rvalue-qualified setters change one field and move
 * the object on, so a table is written as a single chained expression. Command has both a chaining
 * form (`arg`, `group`, `subcommand`) and an in-place form (`add_*`) that returns a reference for
 * code that assembles a command step by step. Lookups scan linearly and return the first match.
 */
#include "app/cli/grammar.hpp"

#include <utility>

namespace lorimet::cli::grammar {

Arg Arg::positional(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

Arg Arg::option(std::string id, std::string long_name, std::string value_name, std::string help) {
  // What makes the result an option is the non-empty long_name: is_positional is true only when
  // both long_name and short_name are empty.
  Arg a = positional(std::move(id), std::move(value_name), std::move(help));
  a.long_name = std::move(long_name);
  return a;
}

Arg Arg::flag(std::string id, std::string long_name, std::string help) {
  // A flag shows no value, so value_name is empty; Kind::flag is what makes takes_value() false.
  Arg a = option(std::move(id), std::move(long_name), "", std::move(help));
  a.kind = Kind::flag;
  return a;
}

// Callable only on a temporary or a moved-from Arg; the object is moved out into the return value
// so the chain carries one Arg through every step.
Arg Arg::with_short(char c) && {
  short_name = c;
  return std::move(*this);
}
Arg Arg::with_kind(Kind k) && {
  kind = k;
  return std::move(*this);
}
// Only the matcher's Kind::f64 conversion reads the floor; this setter does not change the kind.
Arg Arg::with_at_least(double floor) && {
  at_least = floor;
  return std::move(*this);
}
Arg Arg::with_words(std::vector<std::string> w) && {
  kind = Kind::words;
  words = std::move(w);
  return std::move(*this);
}
Arg Arg::with_default(std::string text) && {
  default_text = std::move(text);
  return std::move(*this);
}
Arg Arg::with_long_help(std::string text) && {
  long_help = std::move(text);
  return std::move(*this);
}
Arg Arg::make_required() && {
  required = true;
  return std::move(*this);
}
Arg Arg::make_repeatable() && {
  repeatable = true;
  return std::move(*this);
}
Arg Arg::make_global() && {
  global = true;
  return std::move(*this);
}
Arg Arg::make_hidden() && {
  hidden = true;
  return std::move(*this);
}
Arg Arg::conflicts_with(std::string other) && {
  conflicts.push_back(std::move(other));
  return std::move(*this);
}
Arg Arg::requires_arg(std::string other) && {
  needs.push_back(std::move(other));
  return std::move(*this);
}

Command Command::with_about(std::string text) && {
  about = std::move(text);
  return std::move(*this);
}
Command Command::with_long_about(std::string text) && {
  long_about = std::move(text);
  return std::move(*this);
}
Command Command::with_version(std::string v) && {
  version = std::move(v);
  return std::move(*this);
}
// add_arg returns *this by reference; moving from that reference yields the value the chain
// continues with.
Command Command::arg(Arg a) && { return std::move(add_arg(std::move(a))); }
Command Command::group(Group g) && { return std::move(add_group(std::move(g))); }
Command Command::subcommand(Command c) && { return std::move(add_subcommand(std::move(c))); }

Command& Command::add_arg(Arg a) {
  args.push_back(std::move(a));
  return *this;
}
Command& Command::add_group(Group g) {
  groups.push_back(std::move(g));
  return *this;
}
Command& Command::add_subcommand(Command c) {
  subcommands.push_back(std::move(c));
  return *this;
}

// Exact byte comparison, hidden commands included; with duplicate names only the first is ever
// found; nullptr when none matches.
const Command* Command::find_subcommand(std::string_view word) const {
  for (const auto& c : subcommands) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

// Searches this command's own arguments only, not globals inherited from above.
const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

}  // namespace lorimet::cli::grammar
