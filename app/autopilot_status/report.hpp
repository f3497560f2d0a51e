#pragma once
// What autopilot has in force for one repository: a snapshot taken when asked (nothing is cached
// and nothing is written), rendered three ways for `lorimet autopilot status` and `doctor`.
//
//   status::report(root, data dir)  gathers the namespace, the hook state of every registry
//                                   client with a hooks table, the project file, the machine
//                                   policy and, only when a daemon already owns the data
//                                   directory, that daemon's view of the namespace. Never fails
//                                   and never starts a daemon; blocks at most 5 seconds.
//   Report::summary()               the one-line state, as JSON carries it
//   Report::summary(style)          the same, safe to print on the terminal `style` describes
//   Report::lines(style)            the text form, one element per line, without line ends
//   Report::to_json()               the JSON form, keys in a fixed order
//   Report::skipped_rules()         the project patterns left out: they do not compile, or come
//                                   after the first 50
//
// Texts that come from outside (the project file's message and check command, the daemon's
// answer, client names, the root's path) reach the terminal only through `Style::safe` in the
// text forms; the JSON form keeps every value as it is. The texts themselves: texts.hpp.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/autopilot/config/config.hpp"
#include "app/autopilot/rules/rules.hpp"
#include "app/clients/hooks/hooks.hpp"
#include "app/style/style.hpp"
#include "support/json.hpp"

namespace lorimet::autopilot_status {

// One registry client that has a hooks table, and whether autopilot's hooks are in its
// project settings file.
struct ClientHooksState {
  std::string display;  // the client's display name
  std::string id;       // its registry id
  std::string file;     // the hooks table's `project_local` as the registry writes it
  clients::hooks::State hooks = clients::hooks::State::NotInstalled;

  // Installed and partly installed hooks both count as in place.
  bool in_place() const { return hooks != clients::hooks::State::NotInstalled; }
  bool operator==(const ClientHooksState&) const = default;
};

struct Report {
  std::filesystem::path root;                   // the repository root the caller named
  std::string namespace_;                       // the namespace the daemon is asked about
  std::vector<ClientHooksState> clients;        // registry order
  std::vector<std::string> unverified_clients;  // display names of clients without hooks
  autopilot::config::Read file;                            // the project file
  // The daemon's whole answer to the `status` action; present only when a daemon was asked
  // and answered with status 200 (any JSON value, an object or not).
  std::optional<support::json::Value> daemon;
  bool policy_allows = true;  // whether the machine policy leaves autopilot on

  // The project file when it is usable, else none.
  const autopilot::config::Config* config() const;
  // Whether memory follows the git branch / forks before risky steps, all switches considered:
  // the policy, a usable and enabled file, its half, and (for forks) a client's hooks in place.
  bool follows_git() const;
  bool forks_before_risky() const;

  // The project patterns the hook leaves out, in file order: those that do not compile, then
  // those beyond the limit of 50; none without a usable file.
  std::vector<autopilot::rules::Skipped> skipped_rules() const;

  std::string summary() const;
  std::string summary(const style::Style& out) const;
  std::vector<std::string> lines(const style::Style& out) const;
  support::json::Value to_json() const;
};

// Skipped project patterns as JSON, as `file.skipped_rules` holds them (and `autopilot check
// --json` beside its answer): one {"pattern", "error"} object each, in order.
support::json::Value skipped_json(const std::vector<autopilot::rules::Skipped>& skipped);

// Whether an orphan of the daemon's answer says its branch is merged into main already: its
// discard is then the only advice, with no alternative before it. Anything but
// `"merged": true` reads as not merged.
bool orphan_merged(const support::json::Value& orphan);

// The report for the repository at `root`, with the data directory chosen from `data_dir`
// (the --data-dir value, or none) as every command chooses it.
Report report(const std::filesystem::path& root, const std::optional<std::filesystem::path>& data_dir);

}  // namespace lorimet::autopilot_status
