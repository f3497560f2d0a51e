/*
 * Flattens the grammar tree into the completion Model and hands it to the writer for the requested
 * shell. add_nodes walks the commands depth-first, keeping the chain of commands from the root in
 * a shared path vector, and emits one Node per command. It takes scope from help (arguments in
 * scope, inherited globals, whether -V answers, whether a `help` subcommand exists), so the
 * scripts offer what the matcher accepts. Hidden options still add to value_options and hidden
 * subcommands still get a children entry, so a shell walker can step over them without ever
 * offering them.
 */
#include "app/cli/completions.hpp"

#include <fmt/format.h>

#include "app/cli/completion_model.hpp"
#include "app/cli/help.hpp"

namespace lorimet::cli::completions {

using grammar::Arg;
using grammar::Command;
using grammar::Kind;

namespace {

void add_nodes(Model& m, std::vector<const Command*>& path) {
  const Command& cmd = *path.back();
  // The index is taken before the push, so the node's id `n{index}` is its position in m.nodes;
  // this pre-order walk makes the root n0.
  const std::size_t index = m.nodes.size();
  m.nodes.push_back(Node{fmt::format("n{}", index), {}, {}, {}, {}, {}});
  {
    // The reference lives only inside this block because the recursive calls below push more nodes
    // and may reallocate the vector; the child loop indexes m.nodes afresh instead.
    Node& n = m.nodes[index];
    for (const Arg* a : help::args_in_scope(help::Path(path))) {
      if (a->is_positional()) {
        if (!a->hidden) {
          // A hidden positional takes no slot, so positions count visible ones only; kinds other
          // than words get an empty list, which the model reads as free text.
          n.positional_values.push_back(a->kind == Kind::words ? a->words : std::vector<std::string>{});
        }
        continue;
      }
      Option o;
      if (!a->long_name.empty()) o.long_name = "--" + a->long_name;
      if (a->short_name) o.short_name = std::string("-") + a->short_name;
      o.help = one_line(a->help);
      o.takes_value = a->takes_value();
      if (a->kind == Kind::words) o.values = a->words;
      // Recorded before the hidden check, so a hidden value-taking option still tells the walker
      // that the next word is its value and not a command word.
      if (o.takes_value) {
        if (!o.long_name.empty()) n.value_options.push_back(o.long_name);
        if (!o.short_name.empty()) n.value_options.push_back(o.short_name);
      }
      if (!a->hidden) n.options.push_back(std::move(o));
    }
    // -h and --help are always offered, as the matcher answers them whenever no argument in scope
    // claims the name.
    n.options.push_back({"--help", "-h", "Print help", false, {}});
    if (!help::version_in_scope(help::Path(path)).empty()) {
      n.options.push_back({"--version", "-V", "Print version", false, {}});
    }
    for (const auto& c : cmd.subcommands) {
      if (!c.hidden) n.subcommands.push_back({c.name, one_line(c.about)});
    }
    if (help::has_help_subcommand(cmd)) {
      n.subcommands.push_back({"help", "Print this message or the help of the given subcommand(s)"});
    }
  }
  for (const auto& c : cmd.subcommands) {
    // m.nodes.size() here is exactly the index the recursive call will give the child; e.g. root
    // children a and b, with a having one child: a = n1, its child = n2, b = n3.
    m.nodes[index].children.emplace_back(c.name, fmt::format("n{}", m.nodes.size()));
    // The shared path is extended for the call and restored after it, so args_in_scope and
    // version_in_scope see exactly the ancestors of each child.
    path.push_back(&c);
    add_nodes(m, path);
    path.pop_back();
  }
}

}  // namespace

std::string identifier(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // Only ASCII ranges pass, and the test is per byte, so a two-byte UTF-8 letter becomes two
    // underscores.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Tabs and carriage returns are replaced too; each byte maps to one byte, so the length never
    // changes.
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

Model build_model(const Command& root) {
  Model m;
  m.program = root.name;
  std::vector<const Command*> path{&root};
  add_nodes(m, path);
  return m;
}

std::optional<Shell> shell_from_name(std::string_view name) {
  if (name == "bash") return Shell::bash;
  if (name == "zsh") return Shell::zsh;
  if (name == "fish") return Shell::fish;
  if (name == "powershell") return Shell::powershell;
  if (name == "elvish") return Shell::elvish;
  return std::nullopt;
}

std::string generate(Shell shell, const Command& root) {
  const Model m = build_model(root);
  switch (shell) {
    case Shell::bash: return bash_script(m);
    case Shell::zsh: return zsh_script(m);
    case Shell::fish: return fish_script(m);
    case Shell::powershell: return powershell_script(m);
    case Shell::elvish: return elvish_script(m);
  }
  // Reached only for a Shell value outside the enumerators.
  return {};
}

}  // namespace lorimet::cli::completions
