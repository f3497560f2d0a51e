// The two top-level commands and their parse entries.
#include <filesystem>

#include "app/cli/help.hpp"
#include "app/cli/matcher.hpp"
#include "app/cli/tree.hpp"
#include "support/version.hpp"

namespace lorimet::cli {

namespace {

// A failure of the reading (which the grammar makes unreachable) is rendered like the
// parser's own errors, against a freshly assembled top-level command.
Error rendered(const grammar::Command& root, Error e) {
  const grammar::Command* path[] = {&root};
  return help::make_error(help::Path(path), e.kind, std::move(e.message));
}

// The options first, then the chosen subcommand; nothing of a half-read value is kept.
template <class Top, class Globals>
std::expected<Top, Error> read_top(Matches& m) {
  auto globals = Globals::from_matches(m);
  if (!globals) return std::unexpected(std::move(globals.error()));
  auto command = Command::from_matches(m);
  if (!command) return std::unexpected(std::move(command.error()));
  return Top{std::move(*globals), std::move(*command)};
}

template <class Top>
std::expected<Top, Error> parse_with(const grammar::Command& root,
                                     std::span<const std::string> words) {
  auto m = match(root, words);
  if (!m) return std::unexpected(std::move(m.error()));
  auto top = Top::from_matches(*m);
  if (!top) return std::unexpected(rendered(root, std::move(top.error())));
  return top;
}

}  // namespace

grammar::Command Cli::assemble(grammar::Command cmd) {
  cmd.add_group({"Cli", {}});
  GlobalArgs::add_options(cmd);
  Command::add_subcommands(cmd);
  cmd.subcommand_required = true;
  cmd.help_on_empty = true;
  cmd.about = kProgramAbout;
  cmd.long_about.clear();
  cmd.version = std::string(support::kVersion);
  cmd.propagate_version = true;
  return cmd;
}

grammar::Command Cli::command() { return assemble(grammar::Command("lorimet")); }

std::expected<Cli, Error> Cli::from_matches(Matches& m) { return read_top<Cli, GlobalArgs>(m); }

std::expected<Cli, Error> Cli::parse(std::vector<std::string> args) {
  grammar::Command root = command();
  if (!args.empty()) {
    const std::string name = std::filesystem::path(args.front()).filename().string();
    if (!name.empty()) root.name = name;
  }
  return parse_with<Cli>(root, args);
}

grammar::Command ScriptLine::assemble(grammar::Command cmd) {
  cmd.add_group({"ScriptLine", {}});
  ScriptGlobalArgs::add_options(cmd);
  Command::add_subcommands(cmd);
  cmd.subcommand_required = true;
  cmd.help_on_empty = true;
  cmd.about = kScriptLineAbout;
  cmd.long_about.clear();
  cmd.no_program_name = true;
  return cmd;
}

grammar::Command ScriptLine::command() { return assemble(grammar::Command("")); }

std::expected<ScriptLine, Error> ScriptLine::from_matches(Matches& m) {
  return read_top<ScriptLine, ScriptGlobalArgs>(m);
}

std::expected<ScriptLine, Error> ScriptLine::parse(std::span<const std::string> words) {
  // A script runs this for every line: the tree is built once per process (it never changes)
  // and only read after that, from any thread.
  static const grammar::Command root = command();
  return parse_with<ScriptLine>(root, words);
}

}  // namespace lorimet::cli
