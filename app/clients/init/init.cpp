/*
 * Plans and applies this program's registration with each chosen client. plan loads the registry
 * through select, fills in the home directory, and has plan_one choose one Action per client. The
 * choices are NotInstalled when the client is not detected, Registered when it already is, Run or
 * Replace through the client's own command, Manual, an Edit of its config file through
 * through_file, or Skip with a reason. apply dispatches on that action: run_add and run_replace
 * run the client's command under a time limit behind a spinner, and write_edit writes the planned
 * file edit after checking the working-directory boundary again. Any other action applies as a
 * success with nothing done.
 */
#include "app/clients/init/init.hpp"

#include <algorithm>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/clients/init/inside.hpp"
#include "app/clients/writer/writer.hpp"
#include "app/launch/path_search.hpp"
#include "app/registry/registry.hpp"
#include "app/style/spinner.hpp"
#include "app/style/style.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"

namespace lorimet::clients::init {

namespace fs = std::filesystem;

namespace {

// Output kept of each stream of a client's command.
constexpr std::size_t kOutputBytes = 1024 * 1024;

// Passed to outside_refusal as the name of the boundary a project path must stay within.
constexpr std::string_view kWorkingDirectory = "the working directory";

// Merges the lambdas in apply into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The working directory, or the reason it cannot be read.
std::expected<fs::path, std::string> working_dir() {
  // The error_code overload turns a failure into a message via os_error_text instead of an
  // exception.
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return std::unexpected(support::os_error_text(ec.value()));
  return here;
}

bool something_at(const std::string& path) {
  // Any filesystem error while checking counts as nothing there.
  std::error_code ec;
  return fs::exists(path, ec);
}

// A registration read from a project-scope file names it relative to the working directory.
clients::Checked absolute(clients::Checked checked) {
  // Only a Read with a non-empty relative path is rewritten; "a/b.json" becomes the working
  // directory joined with it. If the working directory cannot be read, the path stays relative.
  if (auto* read = std::get_if<clients::Read>(&checked)) {
    if (!read->path.empty() && fs::path(read->path).is_relative()) {
      if (auto here = working_dir()) read->path = style::path(*here / read->path);
    }
  }
  return checked;
}

// Registration through the client's configuration file (the file step of planning).
void through_file(ClientPlan& p, const Client& client, Scope scope, const std::string& home,
                  const launch::Launch& launch) {
  // With no config file, project scope is skipped outright; user scope is skipped and reported as
  // project scope.
  if (!client.file) {
    if (scope == Scope::Project) {
      p.action = Skip{"Lorimet will not write this client's config"};
    } else {
      p.action = Skip{"this client has no config file Lorimet can write"};
      p.scope = Scope::Project;
    }
    return;
  }
  const registry::ClientFile& file = *client.file;
  if (scope == Scope::Project && !file.project) {
    p.action = Skip{"Lorimet will not write this client's config"};
    return;
  }
  // A user-scope request for a client whose file has no user location falls back to project scope.
  const Scope effective = scope == Scope::User && !file.user ? Scope::Project : scope;
  p.scope = effective;
  const std::optional<std::string> relative = file.path_here(effective, home);
  if (!relative) {
    p.action = Skip{"Lorimet does not write this client's configuration for this scope"};
    return;
  }
  fs::path path = *relative;
  // Project paths are made absolute against the working directory and refused if they lead outside
  // it.
  if (effective == Scope::Project) {
    const auto here = working_dir();
    if (!here) {
      p.action = Skip{fmt::format("cannot read the working directory: {}", here.error())};
      return;
    }
    path = *here / path;
    if (leads_outside(*here, path)) {
      p.action = Skip{outside_refusal(style::path(path), kWorkingDirectory)};
      return;
    }
  }
  auto planned = clients::edit::plan(file, path, launch);
  if (!planned) {
    p.action = Skip{std::move(planned.error())};
    return;
  }
  // An edit that changes nothing means the entry is already in the file, so nothing is written.
  if (planned->change == clients::edit::Change::Unchanged) {
    p.action = Registered{clients::Read{style::path(path)}};
    return;
  }
  p.action = Edit{std::move(*planned)};
}

std::expected<support::process::Result, std::string> run_command(
    const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  support::process::Options options;
  // argv[0] is the resolved program path; each stream keeps at most the last kOutputBytes.
  options.argv.push_back(program.native());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeout = limit;
  options.tail_bytes = kOutputBytes;
  return support::process::run(options);
}

// The progress line shown while a client's commands run; silent unless a person watches.
style::Spinner registering(std::string_view display) {
  // When the preferences cannot be read, Never and Nobody make the spinner silent.
  const style::Preferences prefs = style::PREFERENCES.read().value_or(
      style::Preferences{style::ColorChoice::Never, style::Channel::Nobody});
  return style::Spinner::begin(prefs.choice, prefs.channel,
                               fmt::format("registering Lorimet with {}", display), false);
}

using Outcome = std::expected<Applied, std::string>;

Outcome run_add(const ClientPlan& plan, const Run& run, std::chrono::milliseconds limit) {
  // Messages show the command by its binary name, not the resolved path.
  const std::string shown = fmt::format("{} {}", run.binary, fmt::join(run.args, " "));
  std::expected<support::process::Result, std::string> result;
  {
    const style::Spinner line = registering(plan.display);
    result = run_command(run.program, run.args, limit);
  }
  if (!result) {
    return std::unexpected(
        fmt::format("cannot run `{}` ({}): {}", run.binary, style::path(run.program), result.error()));
  }
  if (result->timed_out) {
    return std::unexpected(fmt::format("`{}` failed: it did not finish within {} and was stopped",
                                       shown, clients::seconds_text(limit)));
  }
  if (!result->success()) {
    // Standard error is preferred; standard output is used only when standard error is blank after
    // trimming.
    std::string detail = support::unicode::trim_white_space(result->stderr_tail);
    if (detail.empty()) detail = support::unicode::trim_white_space(result->stdout_tail);
    return std::unexpected(fmt::format("`{}` failed: {}", shown, detail));
  }
  return Applied{};
}

// The removal and the addition both always run under one spinner; the removal's result only
// matters when the addition fails.
Outcome run_replace(const ClientPlan& plan, const Replace& replace, std::chrono::milliseconds limit) {
  const std::string shown = fmt::format("{} {}", replace.binary, fmt::join(replace.add_args, " "));
  std::expected<support::process::Result, std::string> removed;
  std::expected<support::process::Result, std::string> added;
  {
    const style::Spinner line = registering(plan.display);
    removed = run_command(replace.program, replace.remove_args, limit);
    added = run_command(replace.program, replace.add_args, limit);
  }
  std::string error;
  if (!added) {
    error = fmt::format("`{}` could not be run: {}", shown, added.error());
  } else if (added->timed_out) {
    error = fmt::format("`{}` failed: it did not finish within {} and was stopped", shown,
                        clients::seconds_text(limit));
  } else if (!added->success()) {
    error = fmt::format("`{}` failed: {}", shown,
                        support::unicode::trim_white_space(added->stderr_tail));
  } else {
    return Applied{};
  }
  // A successful removal followed by a failed addition leaves the client without any registration,
  // hence the extra instruction.
  if (removed && !removed->timed_out && removed->success()) {
    error += fmt::format(
        "; the old registration was removed first, so run `lorimet init --client {}` again once "
        "this is fixed",
        plan.id);
  }
  return std::unexpected(std::move(error));
}

Outcome write_edit(const ClientPlan& plan, const Edit& edit) {
  // The working directory is read again here rather than taken from planning, and the path is
  // refused if it now leads outside it.
  if (plan.scope == Scope::Project) {
    const auto here = working_dir();
    if (!here) return std::unexpected(fmt::format("cannot read the working directory: {}", here.error()));
    if (leads_outside(*here, edit.edit.path))
      return std::unexpected(outside_refusal(style::path(edit.edit.path), kWorkingDirectory));
  }
  auto written = clients::edit::apply(edit.edit);
  if (!written) return std::unexpected(std::move(written.error()));
  Applied applied;
  // A backup path and an unsynced warning are both passed back for the caller to report.
  if (written->backup) applied.backup = style::path(*written->backup);
  if (written->unsynced) {
    applied.unsynced = fmt::format("{} was written, but {}{}", style::path(edit.edit.path),
                                   clients::writer::kUnsynced, *written->unsynced);
  }
  return applied;
}

}  // namespace

bool changes(const Action& action) {
  // Only these three actions alter anything; Registered, Skip, Manual and NotInstalled do not.
  return std::holds_alternative<Run>(action) || std::holds_alternative<Replace>(action) ||
         std::holds_alternative<Edit>(action);
}

std::expected<std::vector<Client>, std::string> select(const std::vector<std::string>& names) {
  auto loaded = registry::load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // No names means every registry client, in registry order.
  if (names.empty()) return std::move(*loaded);
  const auto known = [&](std::string_view name) {
    return std::any_of(loaded->begin(), loaded->end(), [&](const Client& c) { return c.id == name; });
  };
  // Every name is checked before any is used; the first unknown one fails with the full id list.
  for (const std::string& name : names) {
    if (!known(name)) {
      std::vector<std::string_view> ids;
      for (const Client& c : *loaded) ids.push_back(c.id);
      return std::unexpected(
          fmt::format("no client named `{}`; known clients: {}", name, fmt::join(ids, ", ")));
    }
  }
  std::vector<Client> out;
  // Output follows registry order, not the order of `names`, and a repeated name yields its client
  // once.
  for (Client& c : *loaded)
    if (std::find(names.begin(), names.end(), c.id) != names.end()) out.push_back(std::move(c));
  return out;
}

bool is_installed(const Client& client, std::string_view home) {
  // Any one sign is enough: the client's command on PATH, a config file at either scope, or one of
  // its detection directories.
  if (client.cli && launch::which(client.cli->binary)) return true;
  if (client.file) {
    for (Scope scope : {Scope::User, Scope::Project}) {
      const std::optional<std::string> path = client.file->path_here(scope, home);
      if (path && something_at(*path)) return true;
    }
  }
  for (const std::string& dir : client.detect_dirs_here(registry::Vars::here(home))) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
  }
  return false;
}

ClientPlan plan_one(const Client& client, Scope scope, const std::optional<std::string>& home,
                    const launch::Launch& launch) {
  // Starts as NotInstalled at the requested scope and is returned unchanged when the client is not
  // detected.
  ClientPlan p{client.id, client.display, std::nullopt, NotInstalled{}, scope};
  if (!home) {
    p.action = Skip{"cannot find your home directory"};
    return p;
  }
  if (!is_installed(client, *home)) return p;
  auto [answer, checked] = clients::registration(client, scope, *home, launch);
  if (std::holds_alternative<clients::Registered>(answer)) {
    p.action = Registered{absolute(std::move(checked))};
    return p;
  }
  if (std::holds_alternative<clients::SwitchedOff>(answer)) {
    // Only the file says so, and the file is where it is switched back on.
    through_file(p, client, scope, *home, launch);
    return p;
  }
  // Another copy's entry is replaced whether or not the client could tell where it points:
  // adding over it would fail on the name that is already taken.
  const auto* another = std::get_if<clients::AnotherCopy>(&answer);
  // The other copy's target, or nullopt when there is no other copy or its target is unknown.
  const std::optional<std::string> previous = another ? another->target : std::nullopt;

  if (client.cli) {
    const registry::ClientCli& cli = *client.cli;
    // The client's command is used only when it is on PATH and has tokens for the requested scope.
    if (const std::optional<fs::path> program = launch::which(cli.binary)) {
      const auto& tokens = cli.scope_tokens(scope);
      if (tokens) {
        std::vector<std::string> add = registry::ClientCli::expand(cli.add, *tokens, launch);
        // Without another copy, a plain add; with one but no remove command, the person must
        // remove it.
        if (!another) {
          p.action = Run{cli.binary, *program, std::move(add)};
        } else if (!cli.remove) {
          p.action = Manual{fmt::format("remove the `lorimet` server from {} yourself, then run "
                                        "`lorimet init` again",
                                        client.display),
                            previous};
        } else {
          // The removal arguments are expanded with a default launch::Launch, so launch values
          // play no part in them.
          p.action = Replace{cli.binary, *program,
                             registry::ClientCli::expand(*cli.remove, *tokens, launch::Launch{}),
                             std::move(add), previous};
        }
        return p;
      }
      p.note = fmt::format("`{} mcp add` has no {} scope, so this goes through the config file instead",
                           cli.binary, scope.name());
    } else if (!client.file || !client.file->user) {
      p.note = fmt::format(
          "`{0}` is not on PATH, and Lorimet will not edit this client's user config because it "
          "also holds session credentials — registering for this project instead. Install the "
          "`{0}` command and re-run for user scope.",
          cli.binary);
    } else {
      p.note = fmt::format("`{}` is not on PATH, so this goes through the config file instead",
                           cli.binary);
    }
  }
  // Every path that does not return above ends in the config-file route, keeping any note set on
  // the way.
  through_file(p, client, scope, *home, launch);
  return p;
}

std::expected<std::vector<ClientPlan>, std::string> plan(Scope scope,
                                                         const std::vector<std::string>& names,
                                                         std::optional<std::string> home,
                                                         const launch::Launch& launch) {
  auto chosen = select(names);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // The home directory is looked up only when the caller gave none; if that fails too, plan_one
  // skips every client.
  if (!home) home = registry::home_dir();
  std::vector<ClientPlan> plans;
  plans.reserve(chosen->size());
  for (const Client& client : *chosen) plans.push_back(plan_one(client, scope, home, launch));
  return plans;
}

std::expected<Applied, std::string> apply(const ClientPlan& plan, std::chrono::milliseconds limit) {
  // Actions other than Run, Replace and Edit apply as an empty success.
  return std::visit(
      Overloaded{
          [&](const Run& run) { return run_add(plan, run, limit); },
          [&](const Replace& replace) { return run_replace(plan, replace, limit); },
          [&](const Edit& edit) { return write_edit(plan, edit); },
          [](const auto&) -> Outcome { return Applied{}; },
      },
      plan.action);
}

}  // namespace lorimet::clients::init
