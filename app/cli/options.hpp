#pragma once
// The three option sets that belong to no single subcommand: the global options of the
// program, the one per-line option of a batch script, and the persistence options of the
// long-running subcommands. Each registers its group and options on a command and reads
// itself back from that command's matches.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/cli/grammar.hpp"
#include "app/cli/matches.hpp"
#include "app/cli/parse_error.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"

namespace lorimet::cli {

struct GlobalArgs {
  std::string branch = "main";
  bool json = false;
  std::string color = "auto";
  bool ephemeral = false;
  std::optional<std::string> data_dir;

  // Registers the group "GlobalArgs" and the five options, all global.
  static grammar::Command& add_options(grammar::Command& cmd);
  [[nodiscard]] static std::expected<GlobalArgs, Error> from_matches(Matches& m);
  bool operator==(const GlobalArgs&) const = default;
};

struct ScriptGlobalArgs {
  std::optional<std::string> branch;

  static grammar::Command& add_options(grammar::Command& cmd);
  [[nodiscard]] static std::expected<ScriptGlobalArgs, Error> from_matches(Matches& m);
  bool operator==(const ScriptGlobalArgs&) const = default;
};

// The smallest half-life a memory budget takes, in commits. Below about 1/1022 the score of an
// entry last used one commit ago already falls under the smallest normal double, and scores
// soon stop telling entries apart at all.
inline constexpr double kMinHalfLife = 0.001;

struct PersistArgs {
  bool ephemeral = false;                 // no option: set by the runner from the globals
  std::optional<std::string> data_dir;    // no option: likewise
  std::string fsync = "always";
  std::uint64_t retention = 10000;
  std::optional<std::uint64_t> memory_budget;
  double half_life = 1000.0;
  std::uint64_t idle_timeout = 600;

  static grammar::Command& add_options(grammar::Command& cmd);
  [[nodiscard]] static std::expected<PersistArgs, Error> from_matches(Matches& m);
  // The wire form (app/cli/wire.cpp): an object of the seven fields in this order.
  support::json::Value to_json() const;
  [[nodiscard]]
  static std::expected<PersistArgs, support::json_read::Error> from_json(
      support::json_read::Reader& r);
  bool operator==(const PersistArgs&) const = default;
  // Why the settings cannot open a store (a half-life that is not a finite number of at least
  // kMinHalfLife), or nothing. The grammar refuses such values as it reads them; this holds
  // settings that came another way (the wire form) to the same rule.
  std::optional<std::string> refusal() const;
};

}  // namespace lorimet::cli
