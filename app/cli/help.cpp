/*
 * Renders help pages, usage lines, version text and error texts for a command reached through a
 * path from the root. args_in_scope and version_in_scope decide what a command inherits from the
 * commands above it; render, usage and make_error build on them, and the matcher looks arguments
 * up through the same functions, so the listed options are the accepted ones. Entries are laid out
 * either short (aligned columns, notes after the text) or long (each entry on its own line with
 * indented text and notes). quoted escapes control characters so a message stays on one line.
 */
#include "app/cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/guard/secrets.hpp"
#include "support/display.hpp"
#include "support/unicode.hpp"

namespace lorimet::cli::help {

using grammar::Arg;
using grammar::Command;
using grammar::Kind;

namespace {

// The same wording the completion model offers for the built-in `help` subcommand.
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
// In the long form, texts and notes start ten spaces in, below the entry's left part, which sits
// two spaces in.
constexpr std::size_t kLongIndent = 10;

struct Entry {
  std::string left;
  std::string text;                  // help paragraph(s)
  std::vector<std::string> notes;    // [default: x], [possible values: ...]
};

std::string option_left(const Arg& a) {
  // Without a short form, four spaces take the place of "-x, ", so long names line up in one
  // column.
  std::string left = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
  left += "--" + a.long_name;
  if (a.takes_value()) left += fmt::format(" <{}>", a.value_name);
  return left;
}

std::string positional_left(const Arg& a) {
  std::string left = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
  if (a.repeatable) left += "...";
  return left;
}

std::vector<std::string> notes_of(const Arg& a) {
  std::vector<std::string> notes;
  if (a.default_text) {
    // An empty default is printed as "" so it reads as a value and not as a missing one.
    notes.push_back(a.default_text->empty() ? std::string("[default: \"\"]")
                                            : fmt::format("[default: {}]", *a.default_text));
  }
  if (a.kind == Kind::words && !a.words.empty()) {
    notes.push_back(fmt::format("[possible values: {}]", fmt::join(a.words, ", ")));
  }
  return notes;
}

// Decides the -h/--help hint: true when the command or any visible argument in scope has a longer
// text to show.
bool any_long_text(Path path) {
  if (!path.back()->long_about.empty()) return true;
  for (const Arg* a : args_in_scope(path)) {
    if (!a->hidden && !a->long_help.empty()) return true;
  }
  return false;
}

void indent_lines(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  // `<=` makes a text ending in a newline give a final empty line and an empty text give one
  // newline; empty lines get no indent.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const auto line = text.substr(start, nl - start);
    if (!line.empty()) out.append(indent, ' ').append(line);
    out += '\n';
    start = nl + 1;
  }
}

void section(std::string& out, std::string_view title, const std::vector<Entry>& entries,
             bool long_form) {
  if (entries.empty()) return;
  out += fmt::format("\n{}:\n", title);
  if (!long_form) {
    std::size_t width = 0;
    // Width counts Unicode scalars, not bytes, so left parts holding non-ASCII text still align.
    for (const auto& e : entries) width = std::max(width, support::unicode::scalar_count(e.left));
    for (const auto& e : entries) {
      std::string text = e.text;
      for (const auto& n : e.notes) text += (text.empty() ? "" : " ") + n;
      if (text.empty()) {
        out += "  " + e.left + '\n';
        continue;
      }
      // Continuation lines of a help text line up under its first line.
      std::string rest;
      // Every line is indented by width + 4, then the first line's indent is cut off because the
      // padded left part and its gaps stand there; e.g. width 10: "  " + left padded to 10 + "  "
      // is 14 columns, and each continuation line gets 14 spaces.
      indent_lines(rest, text, width + 4);
      out += "  " + support::unicode::padded(e.left, width) + "  " + rest.substr(width + 4);
    }
    return;
  }
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += '\n';
    first = false;
    out += "  " + e.left + '\n';
    if (!e.text.empty()) indent_lines(out, e.text, kLongIndent);
    if (!e.notes.empty()) {
      if (!e.text.empty()) out += '\n';
      for (const auto& n : e.notes) indent_lines(out, n, kLongIndent);
    }
  }
}

}  // namespace

std::vector<const Arg*> args_in_scope(Path path) {
  std::vector<const Arg*> out;
  for (const auto& a : path.back()->args) out.push_back(&a);
  // `i-- > 0` runs from the parent up to the root, so nearer globals come first; lookups take the
  // first match, so a nearer argument of the same name wins. A one-command path adds nothing.
  for (std::size_t i = path.size() - 1; i-- > 0;) {
    for (const auto& a : path[i]->args) {
      if (a.global) out.push_back(&a);
    }
  }
  return out;
}

std::string version_in_scope(Path path) {
  // The command's own version comes first, then the nearest ancestor that both propagates and has
  // a version; a propagating ancestor with an empty version is passed over.
  if (!path.back()->version.empty()) return path.back()->version;
  for (std::size_t i = path.size() - 1; i-- > 0;) {
    if (path[i]->propagate_version && !path[i]->version.empty()) return path[i]->version;
  }
  return {};
}

std::string command_words(Path path) {
  std::string out;
  for (const Command* c : path) {
    if (c->name.empty()) continue;
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

bool has_help_subcommand(const Command& cmd) {
  // Only commands with subcommands get the built-in `help`, and only when none of them is already
  // named "help".
  return !cmd.subcommands.empty() && cmd.find_subcommand("help") == nullptr;
}

std::string usage(Path path) {
  const Command& cmd = *path.back();
  std::string out = command_words(path);
  const auto add = [&](std::string_view part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  add("[OPTIONS]");
  for (const auto& a : cmd.args) {
    if (!a.hidden && !a.is_positional() && a.required) {
      add(a.takes_value() ? fmt::format("--{} <{}>", a.long_name, a.value_name) : "--" + a.long_name);
    }
  }
  for (const auto& a : cmd.args) {
    if (!a.hidden && a.is_positional()) add(positional_left(a));
  }
  // Hidden subcommands do not count: a command with only hidden ones shows no COMMAND placeholder.
  const bool listed = std::any_of(cmd.subcommands.begin(), cmd.subcommands.end(),
                                  [](const Command& c) { return !c.hidden; });
  if (listed) add(cmd.subcommand_required ? "<COMMAND>" : "[COMMAND]");
  return out;
}

std::string render(Path path, bool long_form) {
  const Command& cmd = *path.back();
  std::string out;
  // The long form falls back to `about` when there is no long_about.
  const std::string& about = long_form && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage(path) + "\n";

  std::vector<Entry> commands;
  for (const auto& c : cmd.subcommands) {
    if (!c.hidden) commands.push_back({c.name, c.about, {}});
  }
  if (has_help_subcommand(cmd)) commands.push_back({"help", std::string(kHelpAbout), {}});
  section(out, "Commands", commands, false);

  std::vector<Entry> positionals, options;
  for (const Arg* a : args_in_scope(path)) {
    if (a->hidden) continue;
    const std::string& text = long_form && !a->long_help.empty() ? a->long_help : a->help;
    // Arguments keep args_in_scope order, so own arguments are listed before inherited globals.
    Entry e{a->is_positional() ? positional_left(*a) : option_left(*a), text, notes_of(*a)};
    (a->is_positional() ? positionals : options).push_back(std::move(e));
  }
  // With no longer text anywhere in scope, -h and --help print the same page, so the hint is left
  // out.
  const bool more = any_long_text(path);
  options.push_back({"-h, --help",
                     !more ? "Print help"
                     : long_form ? "Print help (see a summary with '-h')"
                                 : "Print help (see more with '--help')",
                     {}});
  if (!version_in_scope(path).empty()) options.push_back({"-V, --version", "Print version", {}});
  section(out, "Arguments", positionals, long_form);
  section(out, "Options", options, long_form);
  return out;
}

std::string version_text(Path path) {
  const std::string& name = path.front()->name;
  const std::string v = version_in_scope(path);
  // An unnamed root (one whose input has no name in front) prints only the version.
  return name.empty() ? v + "\n" : fmt::format("{} {}\n", name, v);
}

Error make_error(Path path, ErrorKind kind, std::string message, std::string detail) {
  Error e;
  e.kind = kind;
  e.text = fmt::format("error: {}\n", message);
  if (!detail.empty()) {
    e.text += detail;
    // A newline is added when detail lacks one, so a blank line always separates it from the
    // usage.
    if (detail.back() != '\n') e.text += '\n';
  }
  e.text += fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n", usage(path));
  e.message = std::move(message);
  return e;
}

std::string quoted(std::string_view value) {
  std::string out = "'";
  // The text is made valid UTF-8 first, so each step moves through well-formed text; value_or
  // covers a step that yields no scalar.
  const std::string text = support::unicode::lossy_utf8(value);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = support::unicode::next(std::string_view(text).substr(i));
    const char32_t c = step.scalar.value_or(U'\uFFFD');
    // C0 controls, DEL, C1 controls and the Unicode line and paragraph separators, any of which
    // would break or split the line.
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029;
    if (control) {
      // debug_char gives '\n' or '\u{1b}' with its apostrophes; keep what is between them.
      const std::string shown = support::display::debug_char(c);
      // Only the part between debug_char's surrounding apostrophes is kept, as this function adds
      // its own.
      out += shown.substr(1, shown.size() - 2);
    } else {
      out.append(text, i, step.len);
    }
    i += step.len;
  }
  return out + "'";
}

std::string quoted_argument(std::string_view word) {
  // Withholding runs before quoting, so the escaping also applies to the withheld text.
  return help::quoted(guard::secrets::withhold(word));
}

std::string arg_display(const Arg& a) {
  if (a.is_positional()) return positional_left(a);
  // An option with only a short form is named as "-b".
  if (a.long_name.empty()) return fmt::format("-{}", a.short_name);
  return a.takes_value() ? fmt::format("--{} <{}>", a.long_name, a.value_name) : "--" + a.long_name;
}

}  // namespace lorimet::cli::help
