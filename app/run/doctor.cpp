#include "app/run/doctor.hpp"

#include "app/cli/command.hpp"
#include "app/daemon/client/daemon.hpp"
#include "app/doctor/report.hpp"
#include "app/persist/datadir.hpp"
#include "app/persist/lock.hpp"
#include "app/run/context.hpp"
#include "app/run/op.hpp"
#include "support/fill.hpp"
#include "support/json_lenient.hpp"

namespace lorimet::run {

namespace {

using support::json::Value;

constexpr std::string_view kFlagsBlock = "\nFlags\n  {}  {} worth a look; `lorimet flags` lists them\n";
constexpr std::string_view kVerboseHint = "\n`lorimet doctor --verbose` has the full report.\n";
constexpr std::string_view kUnsavedBlock =
    "\nBookkeeping\n  not saved: {}; briefings, lesson and usage counts are lost when the daemon "
    "stops, until that file can be written\n";

// The answer to one command from the daemon that owns the data directory: none at the first
// step that cannot be taken (see flag_query).
std::optional<Value> ask_owner(const cli::GlobalArgs& globals, const cli::Command& command,
                               const std::optional<std::string>& ns,
                               std::chrono::milliseconds limit) {
  const auto dir = data_dir(globals.data_dir);
  if (!dir) return std::nullopt;
  // A free lock: the probe removes a left-over endpoint file, and nothing is sent.
  const auto owner = persist::lock::owner(*dir);
  if (!owner || !owner->port) return std::nullopt;
  const auto daemon = daemon::client::Daemon::create(*owner);
  if (!daemon) return std::nullopt;
  auto answer = daemon->post_all_within("/cli", cli_body(globals.branch, command, ns), limit);
  if (!answer || answer->status != 200) return std::nullopt;
  return std::move(answer->value);
}

}  // namespace

Value doctor_flags(std::string_view ns, const Value& answer) {
  std::size_t count = 0;
  if (answer.is_object())
    if (const auto json = answer.find("json"); json != answer.end() && json->is_object())
      if (const auto flags = json->find("flags"); flags != json->end() && flags->is_array())
        count = flags->size();
  Value summary = Value::object();
  summary["namespace"] = std::string(ns);
  summary["count"] = count;
  return summary;
}

std::optional<Value> flag_query(const cli::GlobalArgs& globals, std::chrono::milliseconds limit) {
  const auto ns = session_namespace(std::nullopt);
  if (!ns) return std::nullopt;
  const auto answer = ask_owner(globals, cli::Command{cli::Command::Flags{}}, ns->name, limit);
  if (!answer) return std::nullopt;
  return doctor_flags(ns->name, *answer);
}

std::optional<std::string> unsaved_query(const cli::GlobalArgs& globals,
                                         std::chrono::milliseconds limit) {
  const auto answer =
      ask_owner(globals, cli::Command{cli::Command::Stats{}}, std::nullopt, limit);
  if (!answer) return std::nullopt;
  namespace lj = support::json::lenient;
  const auto unsaved = lj::text_if(lj::member(lj::member(*answer, "json"), "unsaved"));
  if (!unsaved) return std::nullopt;
  return std::string(*unsaved);
}

std::expected<void, std::string> run_doctor(support::stdout_lock::Locked& out,
                                            const cli::GlobalArgs& globals, bool verbose,
                                            const style::Style& style,
                                            std::chrono::milliseconds limit) {
  // The report shows this process's policy: a daemon that may still run under the one from
  // before a change just made is given the moment it takes to stop first.
  std::optional<std::filesystem::path> requested;
  if (globals.data_dir) requested = *globals.data_dir;
  if (const auto here = persist::datadir::choose(requested))
    doctor::await_policy_in_force(here->path);
  const std::optional<Value> flags = flag_query(globals, limit);
  // A daemon that did not answer the first question is not waited for twice.
  const std::optional<std::string> unsaved =
      flags ? unsaved_query(globals, limit) : std::nullopt;
  std::string text;
  if (globals.json) {
    Value report = doctor::json(requested);
    if (flags) report["flags"] = *flags;
    if (unsaved) report["unsaved"] = *unsaved;
    text = support::json::compact(report) + "\n";
  } else {
    text = verbose ? doctor::text(style, requested) : doctor::short_(style, requested);
    if (flags)
      text += support::fill(kFlagsBlock, (*flags)["namespace"].get<std::string>(),
                            (*flags)["count"].get<std::uint64_t>());
    if (unsaved) text += style.safe(support::fill(kUnsavedBlock, *unsaved), true);
    if (!verbose) text += kVerboseHint;
  }
  return print(out, text);
}

}  // namespace lorimet::run
