#pragma once
// What `lorimet init --project` does in one repository: the clients it writes for, one plan per
// file (the instruction files' block; with autopilot, autopilot's project file and each
// client's hook settings), and carrying a plan out. Planning only reads; the caller shows the
// plans and carries out the ones that write.
//
//   auto plan = repository::plan(root, {.autopilot = true});
//   for (const repository::Item& item : plan->items) if (writes(item.plan.action)) repository::apply(item);
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/clients/project_file.hpp"
#include "app/launch/launch.hpp"
#include "app/registry/records.hpp"

namespace lorimet::clients::init::repository {

// What is asked for.
struct Choice {
  std::vector<std::string> clients;  // --client, repeatable
  bool all = false;        // every registry client, installed or not
  bool remove = false;     // take out what was written
  bool autopilot = false;  // the autopilot file and hooks as well (with remove: only those)
  // The command the hooks run (with --data-dir, the option too); launch::resolve() when none.
  std::optional<launch::Launch> launch = std::nullopt;
};

// How the clients written for were chosen.
enum class Chosen { All, Named, Installed };

// One file of the run: its plan, and whether it is autopilot's project file.
struct Item {
  clients::project::FilePlan plan;
  bool autopilot_file = false;  // deleted on removal, written with a backup when replaced
};

struct Plan {
  std::vector<registry::Client> chosen;  // in registry order
  Chosen how = Chosen::Installed;
  // The instruction files first (none when only autopilot is taken out), then with autopilot
  // its project file, then each chosen client's hook settings.
  std::vector<Item> items;
  // With autopilot: the display names of the chosen clients whose hook system is unverified
  // (no hook settings are planned for them).
  std::vector<std::string> unverified;
};

// Everything `choice` asks of the repository at `root`, or the first failure: the clients
// (clients::init::select's failures; "no clients to write for: none of the registry's clients
// is installed here. Name them with --client ({ids}), or use --all." when none is chosen), the
// instruction files' plans (project::plan's failures), then with autopilot the policy's refusal
// (unless removing), autopilot's project file ("{file} is a link that leads outside the
// repository, so Lorimet will not edit it", "cannot read {file}: {why}") and each client's hook
// settings (the same refusal for a settings file; the hook plan's failures).
[[nodiscard]]
std::expected<Plan, std::string> plan(const std::filesystem::path& root, const Choice& choice);

// Carries one item out: the path of its backup, when one was made. Autopilot's project file is
// deleted on removal, if it is still what was planned from ("{path} changed since Lorimet read
// it; run this again", "cannot remove {path}: {why}"), and written with a backup otherwise;
// every other file goes through project::apply without a backup.
[[nodiscard]]
std::expected<std::optional<std::filesystem::path>, std::string> apply(const Item& item);

// Whether carrying the item out leaves an instruction file with nothing but white space.
bool left_empty(const Item& item);

}  // namespace lorimet::clients::init::repository
