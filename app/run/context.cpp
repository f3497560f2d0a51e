/*
 * Helpers that the command runners share: the working directory, data directory, namespace and
 * project root; opening the store; finding or starting the daemon; reading plan files; printing.
 * working_directory underlies most of them, and project_root falls back from the repository root
 * to the working directory itself. read_plan builds on locate_plan and project_root to tell
 * whether a plan lies inside the project. Every failure comes back as text for the runner to
 * print, and output errors all pass through io_err.
 */
#include "app/run/context.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "app/launch/resolve.hpp"
#include "app/daemon/client/lifecycle.hpp"
#include "app/guard/secrets.hpp"
#include "app/persist/datadir.hpp"
#include "app/persist/wal.hpp"
#include "app/style/spinner.hpp"
#include "app/tools/coordination.hpp"
#include "support/env.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::run {

namespace {

// The plan file's name, joined to the project root by locate_plan when no file is given.
constexpr const char* kPlanFile = "lorimet-plan.toml";

// The working directory, or the errno of the failure.
std::expected<std::filesystem::path, int> working_directory() {
  // getcwd starts with a 4096-byte buffer and doubles it on ERANGE, so a 5000-byte path fails once
  // and then fits in 8192; c_str() stops at the terminating NUL, so the unused zero bytes never
  // reach the path.
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::filesystem::path(buf.c_str());
    // Only ERANGE is retried; any other errno ends the loop and is returned as is.
    if (errno != ERANGE) return std::unexpected(errno);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// The given option becomes the requested path; persist::datadir::choose decides, and only the
// chosen path is kept, not where it came from.
std::expected<std::filesystem::path, std::string> data_dir(const std::optional<std::string>& given) {
  std::optional<std::filesystem::path> requested;
  if (given) requested = std::filesystem::path(*given);
  auto choice = persist::datadir::choose(requested);
  if (!choice) return std::unexpected(choice.error().text());
  return choice->path;
}

// Without a given directory the resolved launch comes back unchanged; with one, its data directory
// is replaced only when choose reports that the option was the source.
std::expected<launch::Launch, std::string> launch_for(const std::optional<std::string>& given) {
  launch::Launch launch = launch::resolve();
  if (!given) return launch;
  auto choice = persist::datadir::choose(std::filesystem::path(*given));
  if (!choice) return std::unexpected(choice.error().text());
  if (choice->source == persist::datadir::Source::Option)
    launch = launch::with_data_dir(std::move(launch), choice->path);
  return launch;
}

namespace {

std::expected<persist::namespace_::Resolved, std::string> namespace_in(
    const std::optional<std::string>& given, const std::filesystem::path& cwd) {
  // The flag, the LORIMET_NAMESPACE variable and the working directory all go to resolve, which
  // decides between them; the views point into `given` and `env_value`, which outlive the call.
  const auto env_value = support::env::text("LORIMET_NAMESPACE");
  std::optional<std::string_view> flag, env;
  if (given) flag = *given;
  if (env_value) env = *env_value;
  return persist::namespace_::resolve(flag, env, cwd);
}

}  // namespace

// The errno from working_directory becomes readable text here.
std::expected<std::filesystem::path, std::string> working_dir() {
  auto cwd = working_directory();
  if (!cwd)
    return std::unexpected(
        fmt::format("cannot read the working directory: {}", support::os_error_text(cwd.error())));
  return std::move(*cwd);
}

std::expected<persist::namespace_::Resolved, std::string> session_namespace(
    const std::optional<std::string>& given) {
  auto cwd = working_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  return namespace_in(given, *cwd);
}

// Unlike session_namespace, an unreadable working directory is not an error here: the answer is
// simply no namespace. A namespace that fails to resolve still fails.
std::expected<std::optional<std::string>, std::string> request_namespace() {
  const auto cwd = working_directory();
  if (!cwd) return std::optional<std::string>{};
  auto ns = namespace_in(std::nullopt, *cwd);
  if (!ns) return std::unexpected(std::move(ns.error()));
  return std::optional<std::string>(std::move(ns->name));
}

// The repository root above the working directory, else the working directory, else an empty path
// when it cannot be read.
std::filesystem::path project_root() {
  const auto cwd = working_directory();
  if (!cwd) return {};
  if (auto root = persist::namespace_::repository_root(*cwd)) return *root;
  return *cwd;
}

// No checkout runs when the session is already on `branch`; otherwise lorimet_checkout is
// dispatched, and its error text ends the command before any tool runs, as for a branch that does
// not exist.
std::expected<void, std::string> start_on(tools::dispatch::Session& session,
                                          const std::string& branch) {
  if (branch == session.branch()) return {};
  support::json::Value arguments = support::json::Value::object();
  arguments["name"] = branch;
  auto checked_out = session.dispatch("lorimet_checkout", arguments);
  if (!checked_out) return std::unexpected(checked_out.error().text());
  return {};
}

// The global --ephemeral and --data-dir always replace the command's own values in the copy that
// is returned.
cli::PersistArgs merged_persist(const cli::GlobalArgs& globals, cli::PersistArgs persist) {
  persist.ephemeral = globals.ephemeral;
  persist.data_dir = globals.data_dir;
  return persist;
}

namespace {

// The budget bounds the memory agents store; what the system keeps for coordination (tasks,
// handoff notes) is neither counted nor evicted.
void set_budget(lorimet::core::db::Db& db, const cli::PersistArgs& args) {
  // Without a memory budget nothing is set.
  if (args.memory_budget) db.set_budget(*args.memory_budget, args.half_life, tools::coordination_key);
}

}  // namespace

// The arguments' own refusal is checked before anything is opened. The ephemeral road builds a
// store on "main" with no persistent store behind it; otherwise the directory is --data-dir, or
// the one persist::datadir::here finds.
std::expected<OpenedStore, std::string> open_database(const cli::PersistArgs& args) {
  if (auto refused = args.refusal()) return std::unexpected(std::move(*refused));
  if (args.ephemeral) {
    OpenedStore out{lorimet::core::db::Db::build("main"), nullptr,
                    "in memory only; nothing will be kept", std::nullopt};
    set_budget(out.db, args);
    return out;
  }
  std::filesystem::path dir;
  if (args.data_dir) {
    dir = *args.data_dir;
  } else {
    auto here = persist::datadir::here();
    if (!here) return std::unexpected(here.error().text());
    dir = here->path;
  }
  const auto fsync = persist::wal::FsyncPolicy::parse(args.fsync);
  // The fsync policy is parsed before the store opens, so a misspelt policy fails by name with
  // nothing touched.
  if (!fsync) return std::unexpected(fmt::format("unknown fsync policy `{}`", args.fsync));
  persist::Options options;
  options.fsync = *fsync;
  options.retention = args.retention;
  auto opened = persist::Store::open(dir, options);
  if (!opened) return std::unexpected(opened.error().message());
  set_budget(opened->db, args);
  std::string description = fmt::format("data directory {}", shown(dir));
  // A recovery note appears only when at least one record came from the snapshot or the log.
  if (opened->snapshot_records > 0 || opened->log_records > 0)
    description += fmt::format("; recovered {} change(s) from the snapshot and {} from the log",
                               opened->snapshot_records, opened->log_records);
  // A damaged set-aside replaces the torn-record note and shows the torn text, or nothing when
  // there is none; the torn note stands alone only when nothing was set aside as damaged.
  if (const auto cut = opened->set_aside(); cut && cut->damaged())
    description += fmt::format("; the log is damaged ({}): {}", opened->torn.value_or(""), cut->text());
  else if (opened->torn)
    description += fmt::format("; discarded an incomplete final record ({})", *opened->torn);
  if (opened->held_damage)
    description += fmt::format("; {}, in the part of the log the snapshot already holds: nothing "
                               "was lost or set aside",
                               *opened->held_damage);
  if (opened->answers_set_aside)
    description += fmt::format(
        "; the answers the snapshot kept for the next fold were set aside ({}), so that fold "
        "searches every pair of branches again",
        *opened->answers_set_aside);
  // This note appears only when the retention used in the last fold differs from this one. With 5
  // folded and 0 now, the store folds no more; with 5 folded and 3 now, later folds keep 3.
  if (opened->folded_retention && *opened->folded_retention != args.retention)
    description += args.retention == 0
                       ? fmt::format("; the history was folded with retention {}, and this store folds no more",
                                     *opened->folded_retention)
                       : fmt::format("; the history was folded with retention {}, and folds from now on keep {}",
                                     *opened->folded_retention, args.retention);
  return OpenedStore{std::move(opened->db), std::move(opened->store), std::move(description),
                     std::move(opened->privacy)};
}

std::expected<persist::lock::Endpoint, std::string> daemon_for(
    const std::filesystem::path& dir, style::ColorChoice choice,
    const std::optional<persist::lock::Endpoint>& refused) {
  // A daemon that refused a request unrun is waited out before anything is said: most often
  // the one that takes over serves by then.
  auto seen = refused ? daemon::client::passed_by(*refused, dir, std::chrono::steady_clock::now())
                      : daemon::client::usable(dir);
  // With `refused`, passed_by waits at most until the refused daemon has passed; otherwise usable
  // looks for a running daemon. Either can fail with text.
  if (!seen) return std::unexpected(seen.error().text());
  // An owner without a port is a daemon still starting: wait for it below like a new one.
  if (*seen && (*seen)->port) return **seen;
  // This placeholder is always overwritten inside the block below; it only gives `started` a value
  // before then.
  std::expected<persist::lock::Endpoint, daemon::client::DaemonError> started =
      std::unexpected(daemon::client::DaemonError{daemon::client::CannotStart{"not tried"}});
  {
    // A person reads this line even under --json; it ends (and its thread is joined) with
    // this block whatever the outcome.
    // A daemon found stopping (its record keeps the token, without a port) is waited out first.
    const bool stopping = *seen && (*seen)->token;
    auto line = style::Spinner::begin(
        choice, style::Channel::Person,
        stopping ? fmt::format("waiting for the Lorimet daemon (process {}) to finish stopping", (*seen)->pid)
                 : std::string("starting the Lorimet daemon and reading the store"),
        true);
    const daemon::client::Progress progress = [&line](const daemon::client::Waiting& waiting) {
      line.update(daemon::client::still_starting_text(waiting));
    };
    // With `refused`, ensure_instead_of is used so that the daemon which refused the call unrun is
    // not the one returned.
    started = refused ? daemon::client::ensure_instead_of(*refused, dir, launch::resolve(), 600,
                                                          progress)
                      : daemon::client::ensure_reporting(dir, launch::resolve(), 600, progress);
  }
  if (!started) return std::unexpected(started.error().text());
  return *started;
}

// Normalizes a path by its text alone, without touching the filesystem: "/" restarts at the root,
// "." and empty parts are dropped, and ".." removes the last part but never climbs above the root.
// "/a/b/../c/./d" becomes "/a/c/d", and a trailing slash leaves no empty part.
std::filesystem::path lexical(const std::filesystem::path& p) {
  std::filesystem::path out;
  for (const auto& part : p) {
    if (part == "/") {
      out = "/";
    } else if (part == "." || part.empty()) {
      continue;
    } else if (part == "..") {
      if (!out.empty() && out != "/") out = out.parent_path();
    } else {
      out /= part;
    }
  }
  return out;
}

// With no file, the default name under the project root. A given file is joined to the working
// directory, or to an empty path when that cannot be read, so an absolute file keeps its own root;
// then it is normalized.
std::filesystem::path locate_plan(const std::optional<std::filesystem::path>& file) {
  if (!file) return project_root() / kPlanFile;
  const auto cwd = working_directory();
  return lexical(cwd.value_or(std::filesystem::path()) / *file);
}

std::expected<ReadPlan, std::string> read_plan(const std::optional<std::filesystem::path>& file,
                                               const std::optional<std::string>& allow_secret) {
  const std::filesystem::path root = project_root();
  const std::filesystem::path path = locate_plan(file);
  ReadPlan out;
  // The path below the project root, compared component by component.
  {
    // The path is inside the project only when every root component matches. Root /repo and path
    // /repo/plans/a.toml give "plans/a.toml"; a path equal to the root, or an empty root, leaves
    // `relative` unset.
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end() && p != path.end() && *r == *p; ++r, ++p) {}
    if (r == root.end() && !root.empty()) {
      std::string rel;
      for (; p != path.end(); ++p) {
        if (!rel.empty()) rel += '/';
        rel += shown(*p);
      }
      if (!rel.empty()) out.relative = rel;
    }
  }
  out.shown = out.relative ? *out.relative : shown(path);
  auto text = board::plans::read_file(path);
  if (!text) {
    // The template hint is added only when the default location was read; an explicitly named file
    // fails with its bare error.
    if (file) return std::unexpected(text.error());
    return std::unexpected(text.error() +
                           "; write one, or start from a template with `lorimet plan new "
                           "--template <name>`");
  }
  std::optional<std::string_view> allow_text;
  if (allow_secret) allow_text = *allow_secret;
  auto allow = guard::secrets::Allow::parse(allow_text);
  if (!allow) return std::unexpected(allow.error().text());
  // The secret check runs on the raw text before it is parsed, with the override from
  // --allow-secret if one was given.
  if (auto refused = guard::secrets::check(fmt::format("plan file {}", out.shown), *text, *allow))
    return std::unexpected(refused->text());
  auto tasks = board::plans::parse(*text);
  if (!tasks) return std::unexpected(fmt::format("{}: {}", out.shown, tasks.error()));
  // A plan outside the project may still be used, but not if any task has acceptance commands.
  if (!out.relative)
    for (const auto& t : *tasks)
      if (t.accept)
        return std::unexpected(fmt::format(
            "{} is outside this project ({}), and it has acceptance commands, which run only from "
            "a plan file in the project; move it inside",
            out.shown, style::path(root)));
  out.tasks = std::move(*tasks);
  return out;
}

// When no namespace can be resolved, "default" is used rather than failing.
exec::Context local_context() {
  exec::Context context;
  auto ns = session_namespace(std::nullopt);
  context.namespace_ = ns ? ns->name : "default";
  context.shared = tools::Shared::in_memory();
  context.project_root = project_root();
  return context;
}

// Only `plan write` is touched: the plan file is read here, and its tasks and project-relative
// path are stored in the command. Every other command passes through unchanged.
std::expected<void, std::string> prepare_here(cli::Command& command) {
  auto* plan = command.get_if<cli::Command::Plan>();
  if (plan == nullptr) return {};
  auto* write = plan->action.get_if<cli::PlanAction::Write>();
  if (write == nullptr) return {};
  std::optional<std::filesystem::path> file;
  if (write->file) file = std::filesystem::path(*write->file);
  auto read = read_plan(file, plan->allow_secret);
  if (!read) return std::unexpected(std::move(read.error()));
  write->tasks = std::move(read->tasks);
  write->plan_file = std::move(read->relative);
  return {};
}

std::string io_err(const std::string& error_text) {
  return fmt::format("cannot write output: {}", error_text);
}

// A failed write to standard output comes back as text prefixed by io_err.
std::expected<void, std::string> print(support::stdout_lock::Locked& out, std::string_view text) {
  if (auto written = out.write(text); !written) return std::unexpected(io_err(written.error()));
  return {};
}

// The value is written as compact JSON on one line, followed by a newline.
std::expected<void, std::string> print_json(support::stdout_lock::Locked& out,
                                            const support::json::Value& value) {
  return print(out, support::json::compact(value) + "\n");
}

// Paths are shown as lossy UTF-8 of their native bytes, so any path can be printed.
std::string shown(const std::filesystem::path& p) { return support::unicode::lossy_utf8(p.native()); }

}  // namespace lorimet::run
