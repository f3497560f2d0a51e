#pragma once
// Machine policy: what an administrator imposes on every user and process of the machine.
//
// Two TOML files take part: the machine file (/etc/lorimet/policy.toml) and the optional file
// named by LORIMET_POLICY_FILE. Where both set a key the machine file wins. A file that cannot
// be read or understood makes the whole policy an Error for the life of the process: every
// feature is then refused and every command but `doctor` stops (fail closed).
//
//   current()                 the process's policy (loaded once) or its Error
//   allows(f) / refusal(f)    what guarded features ask before they run
//   changed_source()          whether the files changed since (a daemon restarts under them)
//   stops_command(name)       what the command runner asks before it runs a command
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/env.hpp"
#include "support/json.hpp"

namespace lorimet::guard::policy {

// A feature the policy can switch off; the order is the order of every list and report.
enum class Feature { Brain, Race, Autopilot, MaintenanceTasks, Sampling, SecretOverrides };
inline constexpr std::array<Feature, 6> kFeatures = {
    Feature::Brain,    Feature::Race,     Feature::Autopilot,
    Feature::MaintenanceTasks, Feature::Sampling, Feature::SecretOverrides};

std::string_view key(Feature f);           // "brain", "maintenance_tasks", ...
std::string_view display_name(Feature f);  // "the Brain", "maintenance tasks", ...
std::string_view verb(Feature f);          // "are" when the display name ends in s, else "is"

// Which file set a value.
enum class Origin { Machine, Extra };

// One policy file as written; an absent key says nothing.
struct File {
  std::optional<bool> brain;
  std::optional<bool> race;
  std::optional<bool> autopilot;
  std::optional<bool> maintenance_tasks;
  std::optional<bool> sampling;
  std::optional<bool> secret_overrides;
  std::optional<std::string> data_dir;

  std::optional<bool> get(Feature f) const;
  bool operator==(const File&) const = default;
};

struct Pin {
  std::string path;  // as written in the file
  Origin origin = Origin::Machine;
  bool operator==(const Pin&) const = default;
};

// The combined policy in force.
struct Policy {
  std::vector<std::pair<Feature, Origin>> switched_off;  // in Feature order, each at most once
  std::optional<std::string> machine_file;  // where the machine file is (present or not)
  std::optional<std::string> extra_file;    // the extra file, when it existed and was read
  // What LORIMET_POLICY_FILE named when that file did not exist: no extra file takes part, and
  // a report can say which path was looked for.
  std::optional<std::string> missing_extra_file;
  std::optional<Pin> data_dir;
  bool machine_file_present = false;

  bool allows(Feature f) const;
  std::string refusal(Feature f) const;
  std::string summary() const;
  support::json::Value to_json() const;
  bool operator==(const Policy&) const = default;
};

// A policy file that could not be read or parsed.
struct Error {
  std::string path;
  std::string detail;

  std::string text() const;
  bool operator==(const Error&) const = default;
};

using Outcome = std::expected<Policy, Error>;

// The file's text; nullopt when it does not exist.
[[nodiscard]]
std::expected<std::optional<std::string>, Error> read(const std::filesystem::path& path);
[[nodiscard]] std::expected<File, Error> parse(std::string_view path, std::string_view text);
Policy combine(std::optional<std::string> machine_path, std::optional<File> machine,
               std::optional<std::pair<std::string, File>> extra);

enum class Family { MacOs, Windows, Other };
inline constexpr Family kThisFamily = Family::Other;

// Where the machine file is for a family; nullopt when no base directory can be found.
std::optional<std::string> machine_file_path(Family family, const support::env::Env& env);
// Reads, parses and combines the machine file of `family` and the extra file.
[[nodiscard]] Outcome load(Family family, const support::env::Env& env);
// The same with the machine file's location given.
[[nodiscard]]
Outcome load_from(std::optional<std::string> machine_file, const support::env::Env& env);

// The process's policy: loaded at the first call (this system's family, the real
// environment) and kept, an error included.
const Outcome& outcome();
[[nodiscard]] std::expected<std::reference_wrapper<const Policy>, Error> current();

bool allows(Feature f);
std::string refusal(Feature f);

// A policy file as the file system shows it, to notice that it changed: there or not (or why it
// cannot be looked at), which file it is, how long, and when it was last written and changed.
// Any difference between two looks means the file may say something else now.
struct Stamp {
  int error = 0;  // 0: looked at; ENOENT: not there; another errno: cannot be looked at
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;   // status change (a write, a rename, a chmod), since the epoch

  static Stamp of(const std::string& path);
  bool operator==(const Stamp&) const = default;
};

// A file the process's policy was read from (the machine file, and the one LORIMET_POLICY_FILE
// names, whether each existed or not), with its stamp from just before it was read: a change
// after the stamp shows at the next look even when the read already saw it.
struct Source {
  std::string path;
  Stamp stamp;
};
// Loads the policy when it is not loaded yet.
const std::vector<Source>& sources();
// The first source that no longer looks as it did when the policy was read (it appeared, went,
// was replaced or written): the process's policy may no longer be what the files say. nullopt
// while they all look the same.
std::optional<std::string> changed_source();

// The error that stops a command: every command but "doctor" stops while the policy is an
// Error. nullopt when the command may run.
std::optional<Error> stops_command(std::string_view command);

// The text with its first character upper-cased (full Unicode mapping).
std::string first_upper(std::string_view text);

namespace for_tests {
// Makes the process's policy read its machine file from `path` (nullopt: no machine file).
// Only has an effect before the policy is first loaded; returns whether it took effect.
bool set_machine_file(std::optional<std::string> path);
}  // namespace for_tests

}  // namespace lorimet::guard::policy
