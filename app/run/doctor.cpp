#include "app/run/doctor.hpp"

#include "app/cli/command.hpp"
#include "app/daemon/client/daemon.hpp"
#include "app/doctor/report.hpp"
#include "app/persist/datadir.hpp"
#include "app/persist/lock.hpp"
#include "app/run/context.hpp"
#include "app/run/op.hpp"
#include "support/fill.hpp"

namespace lorimet::run {

namespace {

using support::json::Value;

constexpr std::string_view kFlagsBlock = "\nFlags\n  {}  {} worth a look; `lorimet flags` lists them\n";
constexpr std::string_view kVerboseHint = "\n`lorimet doctor --verbose` has the full report.\n";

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
  const auto dir = data_dir(globals.data_dir);
  if (!dir) return std::nullopt;
  // A free lock: the probe removes a left-over endpoint file, and nothing is sent.
  const auto owner = persist::lock::owner(*dir);
  if (!owner || !owner->port) return std::nullopt;
  const auto daemon = daemon::client::Daemon::create(*owner);
  if (!daemon) return std::nullopt;
  const auto ns = session_namespace(std::nullopt);
  if (!ns) return std::nullopt;
  const cli::Command flags{cli::Command::Flags{}};
  auto answer = daemon->post_all_within("/cli", cli_body(globals.branch, flags, ns->name), limit);
  if (!answer || answer->status != 200) return std::nullopt;
  return doctor_flags(ns->name, answer->value);
}

std::expected<void, std::string> run_doctor(support::stdout_lock::Locked& out,
                                            const cli::GlobalArgs& globals, bool verbose,
                                            const style::Style& style,
                                            std::chrono::milliseconds limit) {
  // The report shows this process's policy: a daemon that may still run under the one from
  // before a change just made is given the moment it takes to stop first.
  if (const auto here = persist::datadir::here()) doctor::await_policy_in_force(here->path);
  const std::optional<Value> flags = flag_query(globals, limit);
  std::string text;
  if (globals.json) {
    Value report = doctor::json();
    if (flags) report["flags"] = *flags;
    text = support::json::compact(report) + "\n";
  } else {
    text = verbose ? doctor::text(style) : doctor::short_(style);
    if (flags)
      text += support::fill(kFlagsBlock, (*flags)["namespace"].get<std::string>(),
                            (*flags)["count"].get<std::uint64_t>());
    if (!verbose) text += kVerboseHint;
  }
  return print(out, text);
}

}  // namespace lorimet::run
