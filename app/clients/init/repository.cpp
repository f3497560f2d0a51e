/*
 * Plans and carries out `init --project` for a repository. `choose` picks the clients: all of
 * them, the named ones, or by default those installed here. `plan` gathers one item per
 * instruction file those clients read and, with autopilot, the autopilot file and each client's
 * hook settings. Planning stops at the first failure and returns no items. `apply` carries out one
 * item; the autopilot file is deleted rather than edited on removal, and it is the only item
 * written with a backup.
 */
#include "app/clients/init/repository.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/autopilot/config/config.hpp"
#include "app/clients/hooks/hooks.hpp"
#include "app/clients/init/init.hpp"
#include "app/clients/init/inside.hpp"
#include "app/clients/init/project.hpp"
#include "app/clients/instruction_files.hpp"
#include "app/clients/writer/writer.hpp"
#include "app/guard/policy.hpp"
#include "app/launch/resolve.hpp"
#include "app/registry/registry.hpp"
#include "app/style/style.hpp"
#include "support/fs.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::clients::init::repository {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

namespace {

// The clients `choice` names, and how they were chosen.
std::expected<std::pair<std::vector<registry::Client>, Chosen>, std::string> choose(const Choice& choice) {
  // `select` is always called, so unknown names fail even with `--all`; with no names it returns
  // every client.
  auto selected = select(choice.clients);
  if (!selected) return Failure(std::move(selected.error()));
  std::vector<registry::Client> chosen;
  Chosen how = Chosen::Installed;
  // The `--all` and named branches keep `select`'s list unchanged and differ only in what `how`
  // records.
  if (choice.all) {
    chosen = std::move(*selected);
    how = Chosen::All;
  } else if (!choice.clients.empty()) {
    chosen = std::move(*selected);
    how = Chosen::Named;
  } else {
    // With the home directory unknown, no client counts as installed, and the error below follows.
    if (const std::optional<std::string> home = registry::home_dir())
      for (registry::Client& c : *selected)
        if (is_installed(c, *home)) chosen.push_back(std::move(c));
  }
  if (chosen.empty()) {
    return Failure(fmt::format(
        "no clients to write for: none of the registry's clients is installed here. Name them "
        "with --client ({}), or use --all.",
        fmt::join(registry::ids(), ", ")));
  }
  return std::pair{std::move(chosen), how};
}

// The instruction files the chosen clients read, each with the display names of its readers.
std::vector<clients::InstructionFile> files_read_by(const std::vector<registry::Client>& chosen) {
  // Reader ids are replaced by the chosen clients' display names; an id matching none of them
  // stays as it is.
  std::vector<clients::InstructionFile> files = clients::instruction_files(chosen);
  for (auto& [file, readers] : files) {
    for (std::string& reader : readers) {
      const auto c = std::find_if(chosen.begin(), chosen.end(),
                                  [&](const registry::Client& x) { return x.id == reader; });
      if (c != chosen.end()) reader = c->display;
    }
  }
  return files;
}

// Autopilot's project file is a repository file like the instruction files: read only as a
// regular file, never through a link that leads out of the repository. One that cannot be used
// is replaced by the template and its old bytes kept in a backup.
std::expected<Item, std::string> autopilot_plan(const fs::path& root, bool remove) {
  Item item;
  clients::project::FilePlan& p = item.plan;
  item.autopilot_file = true;
  p.file = std::string(autopilot::config::kFileName);
  p.path = root / autopilot::config::kFileName;
  p.clients = {"every client"};
  if (leads_outside(root, p.path)) return Failure(outside_refusal(p.file, kRepository));
  auto bytes = clients::writer::read(p.path);
  if (!bytes) return Failure(fmt::format("cannot read {}: {}", p.file, bytes.error()));
  p.old_text = std::move(*bytes);
  // On removal an existing file is planned as RemoveBlock, which `apply` carries out as a
  // deletion, without its contents being looked at; a missing file is NoBlock.
  if (remove) {
    p.action = p.old_text ? clients::project::Action::RemoveBlock : clients::project::Action::NoBlock;
    return item;
  }
  if (!p.old_text) {
    p.action = clients::project::Action::Create;
    p.new_text = autopilot::config::template_(std::nullopt);
    return item;
  }
  // Text that is not UTF-8 counts as unusable without being parsed.
  const autopilot::config::Read read =
      support::unicode::valid_utf8(*p.old_text)
          ? autopilot::config::resolve(p.path, *p.old_text)
          : autopilot::config::Read{autopilot::config::Unusable{}};
  // A file that resolves to a configuration is kept byte for byte; anything else is replaced by
  // the template, and `apply` backs up the old bytes because the item is marked as the autopilot
  // file.
  if (std::holds_alternative<autopilot::config::Config>(read)) {
    p.action = clients::project::Action::UpToDate;
    p.new_text = *p.old_text;
  } else {
    p.action = clients::project::Action::UpdateBlock;
    p.new_text = autopilot::config::template_(std::nullopt);
  }
  return item;
}

// Autopilot's file and each chosen client's hook settings, added to `plan`.
std::expected<void, std::string> plan_autopilot(const fs::path& root, bool remove,
                                                const std::optional<launch::Launch>& given, Plan& plan) {
  // The policy is consulted only when adding; removal is always allowed.
  if (!remove && !guard::policy::allows(guard::policy::Feature::Autopilot))
    return Failure(guard::policy::refusal(guard::policy::Feature::Autopilot));
  auto file = autopilot_plan(root, remove);
  if (!file) return Failure(std::move(file.error()));
  plan.items.push_back(std::move(*file));
  // The launch command is resolved once and shared by every hook plan.
  const launch::Launch launch = given ? *given : launch::resolve();
  for (const registry::Client& c : plan.chosen) {
    // A client with no hook settings gets no item and is listed as unverified instead.
    if (!c.hooks) {
      plan.unverified.push_back(c.display);
      continue;
    }
    const std::string& settings = c.hooks->project_local;
    fs::path path = root;
    for (std::string_view part : support::fs::path_components(settings)) path /= fs::path(part);
    // Checked before `hooks::plan` reads the settings file, so a link leading out of the
    // repository is never read.
    if (leads_outside(root, path)) return Failure(outside_refusal(settings, kRepository));
    auto hook = clients::hooks::plan(root, settings, c.display, launch, c.id, remove);
    if (!hook) return Failure(std::move(hook.error()));
    // Hook items are not marked as the autopilot file, so they are written without a backup.
    plan.items.push_back({std::move(*hook), false});
  }
  return {};
}

// Deletes the autopilot file, if it is still what was planned from.
std::expected<void, std::string> delete_planned(const clients::project::FilePlan& plan) {
  // Rechecks the link, then reads the file again; a failed read or bytes other than the planned
  // ones refuse the deletion. `unlink` removes a link itself rather than its target.
  if (leads_outside(project::root_of(plan), plan.path)) return Failure(outside_refusal(plan.file, kRepository));
  auto now = clients::writer::read(plan.path);
  if (!now || *now != plan.old_text)
    return Failure(fmt::format("{} changed since Lorimet read it; run this again", style::path(plan.path)));
  if (::unlink(plan.path.c_str()) != 0)
    return Failure(fmt::format("cannot remove {}: {}", style::path(plan.path), support::os_error_text(errno)));
  return {};
}

}  // namespace

std::expected<Plan, std::string> plan(const fs::path& root, const Choice& choice) {
  auto chosen = choose(choice);
  if (!chosen) return Failure(std::move(chosen.error()));
  Plan out;
  out.chosen = std::move(chosen->first);
  out.how = chosen->second;
  // Removing autopilot leaves the instruction files alone; otherwise their items come first, ahead
  // of the autopilot file and hook items.
  if (!(choice.autopilot && choice.remove)) {
    auto planned = project::plan(files_read_by(out.chosen), root, choice.remove);
    if (!planned) return Failure(std::move(planned.error()));
    for (auto& p : *planned) out.items.push_back({std::move(p), false});
  }
  if (choice.autopilot)
    if (auto planned = plan_autopilot(root, choice.remove, choice.launch, out); !planned)
      return Failure(std::move(planned.error()));
  return out;
}

std::expected<std::optional<fs::path>, std::string> apply(const Item& item) {
  if (item.autopilot_file && item.plan.action == clients::project::Action::RemoveBlock) {
    if (auto deleted = delete_planned(item.plan); !deleted) return Failure(std::move(deleted.error()));
    return std::nullopt;
  }
  return project::apply(item.plan, item.autopilot_file);
}

// True for a removal from an instruction or hook file that leaves only white space; the autopilot
// file is excluded because removal deletes it.
bool left_empty(const Item& item) {
  return !item.autopilot_file && item.plan.action == clients::project::Action::RemoveBlock &&
         support::unicode::trim_white_space(item.plan.new_text).empty();
}

}  // namespace lorimet::clients::init::repository
