#pragma once
// The program's command tree and the parse entry points: `Cli` for the program's argument
// vector, `ScriptLine` for one line of a batch script. Both hold their option set and one
// `Command`; the subcommands, actions and readers are in app/cli/tree.cpp.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/cli/command.hpp"
#include "app/cli/grammar.hpp"
#include "app/cli/matches.hpp"
#include "app/cli/options.hpp"
#include "app/cli/parse_error.hpp"

namespace lorimet::cli {

// Numeric defaults of the grammar, given to the parser as the text a person would type. They
// are rendered once per process, the first time any tree is built, and every build after that
// reuses the same texts.
inline constexpr std::uint64_t kDefaultK = 10;  // `search --k` and `find --k`
inline constexpr std::uint64_t kDefaultLease = 300;
inline constexpr std::uint64_t kDefaultCrashLimit = 100000;
inline constexpr std::uint64_t kDefaultPort = 0;
inline constexpr std::uint64_t kDefaultSessionTimeout = 1800;

struct NumericDefaults {
  std::string k, lease, crash_limit, port, session_timeout;
};
const NumericDefaults& numeric_defaults();

inline constexpr const char* kProgramAbout =
    "Branchable memory for coding agents, shared by every AI tool on your machine: fork, merge, "
    "rewind, and hand work from one agent to another.";
inline constexpr const char* kScriptLineAbout =
    "One line of a batch script: a subcommand with no program name in front";

// The program's parsed command line.
struct Cli {
  GlobalArgs globals;
  Command subcommand;

  // `args` is the program's argument vector, its name first; the file-name part of that name
  // names the program in usage texts. Help and version requests come back as errors of their
  // own kinds, as does the help shown for a bare `lorimet`.
  [[nodiscard]] static std::expected<Cli, Error> parse(std::vector<std::string> args);
  // The whole program command, assembled and not parsed (for completion scripts).
  static grammar::Command command();
  // Adds the program's options, subcommands and settings to `cmd`.
  static grammar::Command assemble(grammar::Command cmd);
  [[nodiscard]] static std::expected<Cli, Error> from_matches(Matches& m);

  bool operator==(const Cli&) const = default;
};

// One parsed line of a batch script: no program name in front, only `-b`/`--branch` around.
struct ScriptLine {
  ScriptGlobalArgs globals;
  Command subcommand;

  [[nodiscard]] static std::expected<ScriptLine, Error> parse(std::span<const std::string> words);
  static grammar::Command command();
  static grammar::Command assemble(grammar::Command cmd);
  [[nodiscard]] static std::expected<ScriptLine, Error> from_matches(Matches& m);

  bool operator==(const ScriptLine&) const = default;
};

}  // namespace lorimet::cli
