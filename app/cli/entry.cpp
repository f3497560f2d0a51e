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

}  // namespace

grammar::Command Cli::assemble(grammar::Command cmd) {
  cmd.add_group({"Cli", {}});
  GlobalArgs::add_options(cmd);
  Command::add_subcommands(cmd);
  cmd.subcommand_required = true;
  cmd.help_on_empty = true;
  cmd.about = kProgramAbout;
  cmd.long_about.clear();
  cmd.version = std::string(kVersion);
  cmd.propagate_version = true;
  return cmd;
}

grammar::Command Cli::command() { return assemble(grammar::Command("lorimet")); }

std::expected<Cli, Error> Cli::from_matches(Matches& m) {
  auto globals = GlobalArgs::from_matches(m);
  if (!globals) return std::unexpected(std::move(globals.error()));
  auto command = Command::from_matches(m);
  if (!command) return std::unexpected(std::move(command.error()));
  return Cli{std::move(*globals), std::move(*command)};
}

std::expected<Cli, Error> Cli::parse(std::vector<std::string> args) {
  grammar::Command root = command();
  if (!args.empty()) {
    const std::string name = std::filesystem::path(args.front()).filename().string();
    if (!name.empty()) root.name = name;
  }
  auto m = match(root, args);
  if (!m) return std::unexpected(std::move(m.error()));
  auto cli = from_matches(*m);
  if (!cli) return std::unexpected(rendered(root, std::move(cli.error())));
  return cli;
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
  auto globals = ScriptGlobalArgs::from_matches(m);
  if (!globals) return std::unexpected(std::move(globals.error()));
  auto command = Command::from_matches(m);
  if (!command) return std::unexpected(std::move(command.error()));
  return ScriptLine{std::move(*globals), std::move(*command)};
}

std::expected<ScriptLine, Error> ScriptLine::parse(std::span<const std::string> words) {
  // A script runs this for every line: the tree is built once per process (it never changes)
  // and only read after that, from any thread.
  static const grammar::Command root = command();
  auto m = match(root, words);
  if (!m) return std::unexpected(std::move(m.error()));
  auto line = from_matches(*m);
  if (!line) return std::unexpected(rendered(root, std::move(line.error())));
  return line;
}

}  // namespace lorimet::cli
