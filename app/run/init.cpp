/*
 * Carries out both forms of `lorimet init`. run_init registers the MCP launch command with each
 * client plan from clients::init, and run_init_project applies the file plans of the repository
 * planner. Each walks its plans in order, carries out those that change something unless it is a
 * dry run, and gathers per-plan failures instead of stopping. Words maps a client action to its
 * verbs, detail and method for table_row, and the FileOutcome helpers do the same for files.
 * Output is either text printed plan by plan with closing lines, or one compact JSON document
 * printed at the end.
 */
#include "app/run/init.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/autopilot/config/config.hpp"
#include "app/clients/init/init.hpp"
#include "app/clients/init/repository.hpp"
#include "app/launch/resolve.hpp"
#include "app/registry/registry.hpp"
#include "app/persist/namespace.hpp"
#include "app/run/context.hpp"
#include "support/json.hpp"
#include "support/line_diff.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::run {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;
using support::json::Value;
using Out = support::stdout_lock::Locked;

// Merges the lambdas into one visitor with every call operator in scope, so std::visit picks the
// overload for the held alternative; aggregate deduction builds it from the lambdas alone.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// An absent text becomes JSON null, so the key is present in every object either way.
Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

Value text_list(const std::vector<std::string>& items) {
  Value list = Value::array();
  for (const std::string& s : items) list.push_back(s);
  return list;
}

// ---- lorimet init ------------------------------------------------------------------------

// The verb column: as wide as the longest verb, "already registered".
constexpr std::size_t kVerbWidth = 18;

// How one plan is reported: its words in each form, what it shows, and how it registers.
struct Words {
  // present, dry and past are the verb for a real run, a dry run and a plan that was carried out;
  // the table shows past only after a successful apply, while JSON's action always takes present
  // or dry.
  std::string present;
  std::string dry;
  std::string past;
  // Shown after the verb and as JSON detail; it may be empty, and table_row then trims the
  // padding.
  std::string detail;
  std::string_view method;
};

// Every action alternative has a branch, and plans that register nothing (Manual, NotInstalled,
// Skip) still get words, so the table lists each client.
Words words_for(const clients::init::Action& action) {
  return std::visit(
      Overloaded{
          [](const clients::init::Run& r) {
            return Words{"run", "would run", "ran",
                         fmt::format("{} {}", style::path(r.program), fmt::join(r.args, " ")),
                         "client command"};
          },
          [](const clients::init::Replace& r) {
            return Words{"repoint", "would repoint", "repointed",
                         fmt::format("was {}; now {} {}", r.previous.value_or("another Lorimet"),
                                     style::path(r.program), fmt::join(r.add_args, " ")),
                         "client command"};
          },
          [](const clients::init::Edit& e) {
            const std::string detail = style::path(e.edit.path);
            // Add and SwitchOn have their own verbs; any other change falls through to update.
            switch (e.edit.change) {
              case clients::edit::Change::Add:
                return Words{"add", "would add", "added", detail, "config file"};
              case clients::edit::Change::SwitchOn:
                return Words{"switch on", "would switch on", "switched on", detail, "config file"};
              default: break;
            }
            return Words{"update", "would update", "updated", detail, "config file"};
          },
          [](const clients::init::Registered& r) {
            // The detail says how an existing registration was confirmed: the status command
            // asked, the file read, or nothing when it was not checked.
            std::string detail = std::visit(
                Overloaded{
                    [](const clients::Asked& a) { return fmt::format("`{}` says so", a.command); },
                    [](const clients::Read& a) { return a.path; },
                    [](const clients::NotChecked&) { return std::string(); },
                },
                r.checked);
            return Words{"already registered", "already registered", "already registered",
                         std::move(detail), "config file"};
          },
          [](const clients::init::Manual& m) {
            // previous falls back to "another Lorimet"; with a message m this gives "at another
            // Lorimet; m".
            return Words{"points elsewhere", "points elsewhere", "points elsewhere",
                         fmt::format("at {}; {}", m.previous.value_or("another Lorimet"), m.message),
                         "none"};
          },
          [](const clients::init::NotInstalled&) {
            return Words{"not installed", "not installed", "not installed", "", "none"};
          },
          [](const clients::init::Skip& s) {
            return Words{"skipped", "skipped", "skipped", s.reason, "none"};
          },
      },
      action);
}

// Why a plan leaves its client without this Lorimet although the client was found, or none.
std::optional<std::string> not_registered_because(const clients::init::Action& action) {
  // Only Skip and Manual count as found but left out; NotInstalled gives nullopt here.
  if (const auto* skip = std::get_if<clients::init::Skip>(&action)) return skip->reason;
  if (std::holds_alternative<clients::init::Manual>(action)) return fmt::format("points {}", words_for(action).detail);
  return std::nullopt;
}

// One row of the table: the name padded to the longest name shown, the verb to the longest
// verb; nothing after the last word.
std::string table_row(std::string_view display, std::size_t name_width, std::string_view verb,
                      std::string_view detail) {
  // With an empty detail the row would end in the verb's padding and a space; the loop below trims
  // those.
  std::string row = fmt::format("  {} {} {}", support::unicode::padded(display, name_width),
                                support::unicode::padded(verb, kVerbWidth), detail);
  while (row.ends_with(' ')) row.pop_back();
  return row + "\n";
}

// A dry run still asks each installed client's status command: that only reads.
constexpr std::string_view kDryRunClosing =
    "\nNo `mcp add` was run and nothing was written: this was a dry run. Only the installed "
    "clients' own status commands were asked, which only read.\n";

// Used only when every plan is NotInstalled in a real run; a dry run always gets kDryRunClosing
// instead.
constexpr std::string_view kNoClients =
    "\nNo MCP clients were found on this machine, so nothing was registered.\nInstall one of the "
    "clients above and run `lorimet init` again. Any other client that speaks MCP works too: "
    "configure it to run `lorimet mcp`.\n";

// ---- lorimet init --project --------------------------------------------------------------

namespace repo = clients::init::repository;

// The lines of a diff without their endings.
std::vector<std::string> diff_lines(std::string_view diff) {
  std::vector<std::string> out;
  // Endings are taken off \n first, then \r, so both LF and CRLF lines come out bare before being
  // indented.
  for (std::string_view line : support::line_diff::lines(diff)) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

std::string_view chosen_text(repo::Chosen how) {
  switch (how) {
    case repo::Chosen::All: return "every client in the registry";
    case repo::Chosen::Named: return "the clients named";
    // Installed breaks out of the switch to the final return, which also covers any value not
    // listed.
    case repo::Chosen::Installed: break;
  }
  return "the clients installed on this machine";
}

// The first line: what is written or taken out, where and for whom.
std::string project_heading(const style::Style& style, const ProjectOptions& options, const fs::path& root,
                            repo::Chosen how) {
  // remove with autopilot takes out only autopilot; e.g. autopilot and remove give "removing
  // autopilot", and neither flag gives "the Lorimet block".
  const std::string_view mode = options.autopilot && options.remove ? "removing autopilot"
                                : options.autopilot                 ? "the Lorimet block and autopilot"
                                : options.remove                    ? "removing the Lorimet block"
                                                                    : "the Lorimet block";
  // Only --autopilot and --dry-run are echoed as flags; e.g. with both set and no remove the line
  // reads "lorimet init --project --autopilot --dry-run: the Lorimet block and autopilot in
  // <root>, for <who>".
  return fmt::format("lorimet init --project{}{}: {} in {}, for {}\n", options.autopilot ? " --autopilot" : "",
                     options.dry_run ? " --dry-run" : "", mode, style.safe(style::path(root), true),
                     chosen_text(how));
}

// What became of one file: the word shown for it, and its backup or the error.
struct FileOutcome {
  std::string word;
  std::optional<std::string> backup;
  std::optional<std::string> error;
};

// Carries the item out unless this is a dry run or it writes nothing.
FileOutcome carry_out(const repo::Item& item, bool dry_run) {
  const clients::project::FilePlan& plan = item.plan;
  // The word starts as the planned or done word for the action and becomes "failed" only if
  // applying fails.
  FileOutcome outcome{std::string(dry_run ? clients::project::planned_word(plan.action)
                                          : clients::project::done_word(plan.action)),
                      std::nullopt, std::nullopt};
  // Dry runs and plans that write nothing return here, with no backup and no error.
  if (dry_run || !clients::project::writes(plan.action)) return outcome;
  auto applied = repo::apply(item);
  // apply gives an optional path: a backup is reported only when one was made.
  if (applied && *applied) outcome.backup = style::path(**applied);
  if (!applied) {
    outcome.error = std::move(applied.error());
    outcome.word = "failed";
  }
  return outcome;
}

Value file_object(const repo::Item& item, const FileOutcome& outcome, bool dry_run) {
  const clients::project::FilePlan& plan = item.plan;
  Value o = Value::object();
  o["file"] = plan.file;
  o["clients"] = text_list(plan.clients);
  o["change"] = outcome.word;
  // The diff is filled in only in a dry run; after a real run it is null.
  o["diff"] = dry_run ? Value(plan.diff()) : Value(nullptr);
  o["left_empty"] = repo::left_empty(item);
  o["error"] = text_or_null(outcome.error);
  // Only the autopilot file's object carries a backup key, null when no backup was made.
  if (item.autopilot_file) o["backup"] = text_or_null(outcome.backup);
  return o;
}

// The file's row, then its diff in a dry run, a note when it is left empty, its backup and
// its error.
std::string file_text(const style::Style& style, const repo::Item& item, const FileOutcome& outcome,
                      bool dry_run) {
  const auto safe = [&](std::string_view text) { return style.safe(text, true); };
  const clients::project::FilePlan& plan = item.plan;
  // Name and word are left-aligned in 12 and 14 columns; longer ones push the rest right rather
  // than being cut.
  std::string text = fmt::format("  {:<12} {:<14} read by {}\n", plan.file, outcome.word,
                                 fmt::join(plan.clients, ", "));
  // Each diff line is made safe and indented six spaces; plans that write nothing show no diff
  // even in a dry run.
  if (dry_run && clients::project::writes(plan.action))
    for (const std::string& line : diff_lines(plan.diff())) text += fmt::format("      {}\n", safe(line));
  // The note appears only after a real run; a dry run's JSON still reports left_empty.
  if (!dry_run && repo::left_empty(item))
    text += fmt::format("      note: {} now holds nothing else; delete it if you do not need it\n",
                        plan.file);
  if (outcome.backup) text += fmt::format("      backup: {}\n", safe(*outcome.backup));
  if (outcome.error) text += fmt::format("      error: {}\n", safe(*outcome.error));
  return text;
}

Value project_document(const fs::path& root, const ProjectOptions& options, const repo::Plan& plan,
                       Value files) {
  Value doc = Value::object();
  doc["root"] = style::path(root);
  doc["dry_run"] = options.dry_run;
  doc["remove"] = options.remove;
  doc["autopilot"] = options.autopilot;
  std::vector<std::string> ids;
  for (const registry::Client& c : plan.chosen) ids.push_back(c.id);
  doc["chosen"] = text_list(ids);
  // unverified_hooks is null unless --autopilot was given.
  doc["unverified_hooks"] = options.autopilot ? text_list(plan.unverified) : Value(nullptr);
  doc["files"] = std::move(files);
  return doc;
}

// The closing lines: the clients left without automatic forks, then what was done.
std::string project_closing(const ProjectOptions& options, const std::vector<std::string>& unverified) {
  std::string text;
  // The unverified-hook note applies only when autopilot is being installed, not removed.
  if (options.autopilot && !options.remove && !unverified.empty()) {
    text += fmt::format(
        "  automatic forks are off for {}: the hook system of each is unverified. Memory still "
        "follows the git branch for every client.\n",
        fmt::join(unverified, ", "));
  }
  // The dry-run sentence wins over the other three regardless of remove or autopilot.
  if (options.dry_run) {
    text += "Nothing was written (--dry-run).\n";
  } else if (options.autopilot && options.remove) {
    text +=
        "Autopilot is uninstalled here: the file is gone and only Lorimet's hook entries were "
        "taken out. The Lorimet block stays; `lorimet init --project --remove` takes that out.\n";
  } else if (options.autopilot) {
    text += fmt::format(
        "Only the lines between the Lorimet markers and Lorimet's own hook entries were "
        "touched. {} is yours to edit: the check command goes there. Nothing was committed; the "
        "hooks file is personal and stays out of git. `lorimet autopilot status` reports what is "
        "in force, `lorimet autopilot off` switches it off.\n",
        autopilot::config::kFileName);
  } else {
    text +=
        "Only the lines between the Lorimet markers were touched. Nothing was committed; review "
        "and commit the files as you would any other change.\n";
  }
  return text;
}

}  // namespace

std::expected<void, std::string> run_init(Out& out, const style::Style& style, bool dry_run,
                                          const std::vector<std::string>& names,
                                          std::string_view scope_text, bool json,
                                          const std::optional<std::string>& data_dir) {
  // The scope is checked before the launch is resolved or any client is planned, so a bad --scope
  // fails with nothing printed.
  const std::optional<registry::Scope> scope = registry::Scope::parse(scope_text);
  if (!scope) return Failure(fmt::format("unknown scope `{}`", scope_text));
  auto resolved = launch_for(data_dir);
  if (!resolved) return Failure(std::move(resolved.error()));
  const launch::Launch launch = std::move(*resolved);
  auto plans = clients::init::plan(*scope, names, std::nullopt, launch);
  if (!plans) return Failure(std::move(plans.error()));

  const auto safe = [&](std::string_view text) { return style.safe(text, true); };
  // Width in Unicode scalars, not bytes, over every plan, so all rows share one name column.
  std::size_t name_width = 0;
  for (const clients::init::ClientPlan& plan : *plans)
    name_width = std::max(name_width, support::unicode::scalar_count(plan.display));
  std::vector<std::string> failures;
  // "{display}: {why}" for each client found that this run leaves without this Lorimet.
  std::vector<std::string> skipped;
  std::size_t registered = 0;
  std::size_t attempted = 0;
  Value objects = Value::array();
  for (const clients::init::ClientPlan& plan : *plans) {
    // A client found but left out is both listed in the closing lines and counted as a failure.
    if (const std::optional<std::string> why = not_registered_because(plan.action)) {
      skipped.push_back(fmt::format("{}: {}", plan.display, *why));
      failures.push_back(skipped.back());
    } else if (!names.empty() && std::holds_alternative<clients::init::NotInstalled>(plan.action)) {
      // A client asked for by name that cannot be registered fails the command too.
      failures.push_back(fmt::format("{}: not installed", plan.display));
    }
    const Words words = words_for(plan.action);
    // shown starts as this verb and changes only when apply runs: past on success, "failed" on
    // error.
    std::string verb = dry_run ? words.dry : words.present;
    std::optional<std::string> backup;
    std::optional<std::string> error;
    // Written, but perhaps not for good: the client has the entry, and the command still fails so
    // that a script learns of a disk that cannot sync a folder.
    std::optional<std::string> warning;
    std::string shown = verb;
    // attempted counts every apply tried, and registered the ones that succeeded; the closing text
    // picks between them.
    if (!dry_run && clients::init::changes(plan.action)) {
      ++attempted;
      auto done = clients::init::apply(plan);
      if (done) {
        ++registered;
        backup = std::move(done->backup);
        shown = words.past;
        // An unsynced entry still counts as registered, but its text becomes a warning row and a
        // failure.
        if (done->unsynced) {
          warning = std::move(done->unsynced);
          failures.push_back(fmt::format("{}: {}", plan.display, *warning));
        }
      } else {
        error = std::move(done.error());
        failures.push_back(fmt::format("{}: {}", plan.display, *error));
        shown = "failed";
      }
    }
    // In JSON mode nothing is printed per client; the objects wait for the one document at the
    // end.
    if (json) {
      Value o = Value::object();
      o["id"] = plan.id;
      o["client"] = plan.display;
      o["scope"] = std::string(plan.scope.name());
      o["method"] = std::string(words.method);
      o["action"] = verb;
      o["detail"] = words.detail;
      o["note"] = text_or_null(plan.note);
      o["backup"] = text_or_null(backup);
      // A hard error takes the error field; otherwise an unsynced warning does, or null.
      o["error"] = text_or_null(error ? error : warning);
      objects.push_back(std::move(o));
      continue;
    }
    std::string text = table_row(plan.display, name_width, shown, safe(words.detail));
    if (plan.note) text += fmt::format("      note: {}\n", safe(*plan.note));
    if (error) text += fmt::format("      error: {}\n", safe(*error));
    if (warning) text += fmt::format("      warning: {}\n", safe(*warning));
    if (backup) text += fmt::format("      backup: {}\n", safe(*backup));
    // In a dry run, config-file edits also print their diff, made safe, below the row.
    if (dry_run)
      if (const auto* edit = std::get_if<clients::init::Edit>(&plan.action)) text += safe(edit->edit.diff());
    // Each client's text is printed as soon as it is done; a failed print returns at once,
    // skipping later clients and the closing lines.
    if (auto printed = print(out, text); !printed) return printed;
  }

  std::expected<void, std::string> printed;
  if (json) {
    Value doc = Value::object();
    doc["scope"] = std::string(scope->name());
    doc["dry_run"] = dry_run;
    doc["command"] = launch.program_text();
    // The JSON carries the launch command three ways: the program alone, the display line with
    // mcp, and the argv list.
    doc["command_line"] = launch.display({"mcp"});
    doc["command_argv"] = text_list(launch.argv({"mcp"}));
    doc["clients"] = std::move(objects);
    printed = print(out, support::json::compact(doc) + "\n");
  } else {
    std::string text;
    // The closings are tried in order, so a dry run always gets the dry-run text even when no
    // client is installed.
    if (dry_run) {
      text = kDryRunClosing;
    } else if (std::all_of(plans->begin(), plans->end(), [](const clients::init::ClientPlan& p) {
                 return std::holds_alternative<clients::init::NotInstalled>(p.action);
               })) {
      text = kNoClients;
    } else if (registered > 0) {
      text = fmt::format("\nRegistered with {} client(s). Restart them to pick up the tools.\n",
                         registered);
    } else if (attempted > 0) {
      text = "\nNothing was registered: every step that was tried failed.\n";
    } else if (skipped.empty()) {
      text = "\nNothing to change: every client found already has this Lorimet.\n";
    } else {
      // Only skipped clients and no attempts: a blank line, then the skipped list below.
      text = "\n";
    }
    // The skipped list follows whichever closing was chosen, one safe line per client.
    if (!skipped.empty()) {
      text += fmt::format("Skipped {} client(s); Lorimet is not registered with them:\n", skipped.size());
      for (const std::string& why : skipped) text += fmt::format("  {}\n", safe(why));
    }
    printed = print(out, text);
  }
  if (!printed) return printed;
  // Failures are joined with "; ", e.g. "A: not installed; B: <error>", and returned only after
  // the full report was printed.
  if (!failures.empty()) return Failure(fmt::format("{}", fmt::join(failures, "; ")));
  return {};
}

std::expected<void, std::string> run_init_project(Out& out, const style::Style& style,
                                                  const ProjectOptions& options, bool json) {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  // The working directory is read with an error code, so a failure becomes a message rather than
  // an exception.
  if (ec) return Failure(fmt::format("cannot read the working directory: {}", support::os_error_text(ec.value())));
  // Files are planned at the repository root found above the working directory, not at the working
  // directory itself.
  const std::optional<fs::path> found = persist::namespace_::repository_root(here);
  if (!found) {
    return Failure(fmt::format(
        "{} is not inside a repository (no `.git` above it). Run this from the repository whose "
        "instruction files should carry the block.",
        style::path(here)));
  }
  const fs::path& root = *found;
  auto launch = launch_for(options.data_dir);
  if (!launch) return Failure(std::move(launch.error()));
  auto planned =
      repo::plan(root, {options.clients, options.all, options.remove, options.autopilot, std::move(*launch)});
  if (!planned) return Failure(std::move(planned.error()));

  // The heading is text-only; JSON gets all its fields in the final document.
  if (!json)
    if (auto printed = print(out, project_heading(style, options, root, planned->how)); !printed) return printed;
  std::vector<std::string> failures;
  Value objects = Value::array();
  for (const repo::Item& item : planned->items) {
    // Every item is carried out, even after another one failed; its error only joins the failure
    // list.
    const FileOutcome outcome = carry_out(item, options.dry_run);
    if (outcome.error) failures.push_back(fmt::format("{}: {}", item.plan.file, *outcome.error));
    if (json) {
      objects.push_back(file_object(item, outcome, options.dry_run));
      continue;
    }
    if (auto printed = print(out, file_text(style, item, outcome, options.dry_run)); !printed) return printed;
  }
  // JSON prints the whole document once here; text prints the closing lines after all file rows.
  const auto printed =
      json ? print(out, support::json::compact(project_document(root, options, *planned, std::move(objects))) + "\n")
           : print(out, project_closing(options, planned->unverified));
  if (!printed) return printed;
  if (!failures.empty()) return Failure(fmt::format("{}", fmt::join(failures, "; ")));
  return {};
}

}  // namespace lorimet::run
