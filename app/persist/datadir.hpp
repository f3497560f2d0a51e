#pragma once
// Which data directory a process works in, first rule that applies:
//   1. the machine policy's pin
//   2. --data-dir, else LORIMET_DATA_DIR
//   3. ./.lorimet when it is a directory
//   4. the per-user directory: $XDG_DATA_HOME/lorimet, else ~/.local/share/lorimet
// Nothing here creates, locks or checks the chosen directory.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/guard/policy.hpp"
#include "support/env.hpp"

namespace lorimet::persist::datadir {

using Env = support::env::Env;
using RealEnv = support::env::RealEnv;

enum class Source { Policy, Option, Environment, Project, PerUser };
std::string_view text(Source s);  // "policy", "option", "environment", "project", "per-user"

struct DataDir {
  std::filesystem::path path;  // as obtained: may be relative, need not exist
  Source source = Source::PerUser;
};

// Why no data directory could be chosen.
struct Nowhere {
  bool operator==(const Nowhere&) const = default;
};
struct PerUserForbidden {
  std::filesystem::path path;  // the per-user path that would have been chosen
  bool operator==(const PerUserForbidden&) const = default;
};
struct Pinned {
  std::string pinned;
  std::string requested;
  bool operator==(const Pinned&) const = default;
};
struct PolicyUnreadable {
  guard::policy::Error error;
  bool operator==(const PolicyUnreadable&) const = default;
};

struct NoDataDir {
  std::variant<Nowhere, PerUserForbidden, Pinned, PolicyUnreadable> reason;
  std::string text() const;
  bool operator==(const NoDataDir&) const = default;
};

using Choice = std::expected<DataDir, NoDataDir>;

// The directory in force for a process given no --data-dir.
[[nodiscard]] Choice here();
// The same with the optional --data-dir value; a request that contradicts the pin is refused.
[[nodiscard]] Choice choose(const std::optional<std::filesystem::path>& requested);

// Both decisions with every input given (the process's policy, environment and working
// directory are what here() and choose() pass).
[[nodiscard]]
Choice here_with(const guard::policy::Outcome& policy, const Env& env, const std::filesystem::path& cwd);
[[nodiscard]]
Choice choose_with(const guard::policy::Outcome& policy, const Env& env, const std::filesystem::path& cwd,
                   const std::optional<std::filesystem::path>& requested);

// The per-user data directory, or nullopt when no home directory is known.
std::optional<std::filesystem::path> per_user_dir(const Env& env);

// Path equality without the file system: equal bytes, or equal component sequences (root
// counts, repeated and trailing separators and inner `.` ignored, `..` kept, case kept).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace lorimet::persist::datadir
