#include "app/cli/command.hpp"

#include <cmath>

#include "core/error.hpp"

namespace lorimet::cli {

// clang-format off
const std::string_view kCommandNames[Command::kVariants] = {
    "Put", "Get", "Del", "Ls", "Search", "Fork", "Merge", "Discard", "Find", "Task", "Plan",
    "Facts", "Maintain", "Flags", "Lessons", "Stats", "Branches", "Log", "At", "Diff", "Run",
    "Mcp", "Tools", "Call", "Init", "Autopilot", "Doctor", "CrashWriter", "Serve", "Stop",
    "Completions", "Watch", "Brain", "Demo"};
const std::string_view kSubcommandWords[Command::kVariants] = {
    "put", "get", "del", "ls", "search", "fork", "merge", "discard", "find", "task", "plan",
    "facts", "maintain", "flags", "lessons", "stats", "branches", "log", "at", "diff", "run",
    "mcp", "tools", "call", "init", "autopilot", "doctor", "crash-writer", "serve", "stop",
    "completions", "watch", "brain", "demo"};
// clang-format on
static_assert(std::variant_size_v<Command::Variant> == Command::kVariants);

std::string_view Command::variant_name() const { return kCommandNames[index()]; }
std::string_view Command::subcommand() const { return kSubcommandWords[index()]; }

std::optional<std::string> unsendable(const Command& c) {
  if (const auto* put = c.get_if<Command::Put>())
    if (put->importance && !std::isfinite(*put->importance))
      return lorimet::core::error::Error{lorimet::core::error::Error::BadImportance{*put->importance}}
          .to_string();
  return std::nullopt;
}

}  // namespace lorimet::cli
