#include "app/run/run.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/autopilot/config/config.hpp"
#include "app/autopilot_hook/hook.hpp"
#include "app/demo/demo.hpp"
#include "app/guard/policy.hpp"
#include "app/run/autopilot.hpp"
#include "app/run/call.hpp"
#include "app/run/context.hpp"
#include "app/run/directory_commands.hpp"
#include "app/run/doctor.hpp"
#include "app/run/emit.hpp"
#include "app/run/init.hpp"
#include "app/run/mcp.hpp"
#include "app/run/op.hpp"
#include "app/run/plan_commands.hpp"
#include "app/run/script.hpp"
#include "app/run/utility.hpp"
#include "app/run/watch.hpp"
#include "core/db.hpp"
#include "support/exception_text.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/stderr.hpp"
#include "support/stdout.hpp"
#include "support/unicode.hpp"

namespace lorimet::run {

namespace {

using cli::Command;
using Status = exec::Result<void>;

Status fail(std::string text) { return std::unexpected(exec::ExecError::message(std::move(text))); }

// A handler's outcome with a failure message as the runner's failure.
Status status_of(std::expected<void, std::string> done) {
  if (!done) return fail(std::move(done.error()));
  return {};
}

// A failure the handler has already reported on standard error itself: the empty message.
Status failed_and_reported() { return fail(std::string()); }

// What a handler gets: the parsed command line, standard output (locked for the local and
// data roads; none for the commands that own their streams), the colour choice and the style.
struct Call {
  const cli::Cli& cli;
  support::stdout_lock::Locked* out;
  style::ColorChoice choice;
  const style::Style& style;
};

using Handler = Status (*)(Call&);

// A data command in process, on a fresh in-memory store that nothing outlives.
Status ephemeral(Call& call) {
  const bool json = call.cli.globals.json;
  auto db = lorimet::core::db::Db::build("main");
  Command copy = call.cli.subcommand.clone();
  if (auto prepared = prepare_here(copy); !prepared) return fail(std::move(prepared.error()));
  const exec::Context context = local_context();
  auto outcome = exec::execute_in(db, call.cli.globals.branch, copy, context);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return status_of(finish(*call.out, copy, *outcome, json, call.style));
}

Status data_road(Call& call) {
  if (call.cli.globals.ephemeral) return ephemeral(call);
  return status_of(
      run_op(*call.out, call.cli.subcommand, call.cli.globals, call.choice, call.style));
}

// `plan write` and `plan show` are data commands; the other plan actions are local.
Status plan_road(Call& call) {
  const auto& action = call.cli.subcommand.get_if<Command::Plan>()->action;
  if (action.is<cli::PlanAction::Write>() || action.is<cli::PlanAction::Show>())
    return data_road(call);
  const auto& plan = *call.cli.subcommand.get_if<Command::Plan>();
  const auto& globals = call.cli.globals;
  const auto path = [](const std::optional<std::string>& file) {
    return file ? std::optional<std::filesystem::path>(*file) : std::nullopt;
  };
  std::expected<void, std::string> done;
  if (const auto* check = action.get_if<cli::PlanAction::Check>())
    done = run_plan_check(*call.out, path(check->file), plan.allow_secret, globals.json);
  else if (const auto* fresh = action.get_if<cli::PlanAction::New>())
    done = run_plan_new(*call.out, globals, fresh->template_, path(fresh->file), fresh->force);
  else
    done = run_plan_templates(*call.out, globals);
  return status_of(std::move(done));
}

// A batch script on a throwaway in-memory store.
Status script_road(Call& call) {
  const auto& run = *call.cli.subcommand.get_if<Command::Run>();
  const auto& globals = call.cli.globals;
  return status_of(run_script(*call.out, run.script, globals.branch, globals.json, call.style));
}

// Standard input for the hook runner: at most the first kHookInputLimit bytes; what was read
// before a failure counts; text that is not UTF-8 counts as empty.
std::string hook_input() {
  std::string text;
  (void)support::fs::read_fd(0, text, kHookInputLimit);
  if (!support::unicode::valid_utf8(text)) text.clear();
  return text;
}

// A client's hook hands its event to the hook runner: nothing is printed, whatever the
// outcome, and it always ends 0. The other actions are a person's.
Status autopilot_road(Call& call) {
  const auto& action = call.cli.subcommand.get_if<Command::Autopilot>()->action;
  const auto* hook = action.get_if<cli::AutopilotAction::Hook>();
  if (hook == nullptr) return status_of(run_autopilot(*call.out, action, call.cli.globals, call.style));
  std::optional<std::filesystem::path> data_dir;
  if (call.cli.globals.data_dir) data_dir = *call.cli.globals.data_dir;
  (void)autopilot_hook::run(hook->client, hook_input(), data_dir);
  return {};
}

// `lorimet doctor`: the report, and the flag count of a daemon already running.
Status doctor_road(Call& call) {
  const auto& doctor = *call.cli.subcommand.get_if<Command::Doctor>();
  return status_of(run_doctor(*call.out, call.cli.globals, doctor.verbose, call.style));
}

// `lorimet call`: one tool, through the daemon or in memory.
Status call_road(Call& call) {
  const auto& c = *call.cli.subcommand.get_if<Command::Call>();
  if (auto done = run_call(*call.out, c.tool, c.arguments, c.namespace_, call.cli.globals,
                           call.choice);
      !done)
    return fail(std::move(done.error()));
  return {};
}

// `lorimet mcp`: it owns the standard streams and reports its own failures.
Status mcp_road(Call& call) {
  const auto& mcp = *call.cli.subcommand.get_if<Command::Mcp>();
  return run_mcp(call.cli.globals, mcp) == 0 ? Status{} : failed_and_reported();
}

// `lorimet watch`: follows the daemon's events until the count, the reader or a failure ends it.
Status watch_road(Call& call) {
  const auto& watch = *call.cli.subcommand.get_if<Command::Watch>();
  if (auto done = run_watch(*call.out, call.cli.globals, watch.count, call.style); !done)
    return fail(std::move(done.error()));
  return {};
}

// `lorimet init`: registration with the clients, or with --project one repository's files.
Status init_road(Call& call) {
  const auto& init = *call.cli.subcommand.get_if<Command::Init>();
  const bool json = call.cli.globals.json;
  const auto& data_dir = call.cli.globals.data_dir;
  if (!init.project)
    return status_of(
        run_init(*call.out, call.style, init.dry_run, init.client, init.scope, json, data_dir));
  return status_of(run_init_project(
      *call.out, call.style,
      ProjectOptions{init.client, init.dry_run, init.all, init.remove, init.autopilot, data_dir},
      json));
}

Status serve_road(Call& call) {
  return status_of(run_serve(call.cli.globals, *call.cli.subcommand.get_if<Command::Serve>()));
}

Status stop_road(Call& call) { return status_of(run_stop(call.cli.globals)); }

Status crash_writer_road(Call& call) {
  return status_of(
      run_crash_writer(call.cli.globals, *call.cli.subcommand.get_if<Command::CrashWriter>()));
}

Status tools_road(Call& call) {
  return status_of(run_tools(*call.out, call.cli.subcommand.get_if<Command::Tools>()->format));
}

Status completions_road(Call& call) {
  return status_of(
      run_completions(*call.out, call.cli.subcommand.get_if<Command::Completions>()->shell));
}

Status brain_road(Call& call) {
  const bool no_open = call.cli.subcommand.get_if<Command::Brain>()->no_open;
  return status_of(run_brain(*call.out, call.cli.globals, no_open, call.choice));
}

// `lorimet demo`: standard output unlocked but for each line, so that nothing holds it through
// the demo's final wait.
Status demo_road(Call& call) {
  const auto& d = *call.cli.subcommand.get_if<Command::Demo>();
  const demo::Writer out = [](std::string_view text) -> std::expected<void, std::string> {
    std::lock_guard lock(support::stdout_lock::mutex());
    if (auto done = support::stdout_lock::write_all(1, text); !done)
      return std::unexpected(io_err(support::os_error_text(done.error())));
    return {};
  };
  return status_of(demo::run(out, demo::Options{d.no_open, d.fast, d.exit, d.agents}, call.style));
}

// The handler of each subcommand, by its type. By default a store operation takes the data
// road; every other command names its own handler below, or the build fails.
template <class T>
constexpr Handler kHandler = cli::Row<T>::road == cli::Road::Data ? data_road : nullptr;
template <> constexpr Handler kHandler<Command::Plan> = plan_road;
template <> constexpr Handler kHandler<Command::Run> = script_road;
template <> constexpr Handler kHandler<Command::Mcp> = mcp_road;
template <> constexpr Handler kHandler<Command::Call> = call_road;
template <> constexpr Handler kHandler<Command::Init> = init_road;
template <> constexpr Handler kHandler<Command::Autopilot> = autopilot_road;
template <> constexpr Handler kHandler<Command::Doctor> = doctor_road;
template <> constexpr Handler kHandler<Command::CrashWriter> = crash_writer_road;
template <> constexpr Handler kHandler<Command::Serve> = serve_road;
template <> constexpr Handler kHandler<Command::Stop> = stop_road;
template <> constexpr Handler kHandler<Command::Watch> = watch_road;
template <> constexpr Handler kHandler<Command::Tools> = tools_road;
template <> constexpr Handler kHandler<Command::Completions> = completions_road;
template <> constexpr Handler kHandler<Command::Brain> = brain_road;
template <> constexpr Handler kHandler<Command::Demo> = demo_road;

// The handlers in the variant order of `Command`.
template <class... Alts>
constexpr std::array<Handler, sizeof...(Alts)> handlers(std::variant<Alts...>*) {
  return {kHandler<Alts>...};
}
constexpr auto kHandlers = handlers(static_cast<Command::Variant*>(nullptr));
static_assert(std::ranges::none_of(kHandlers, [](Handler h) { return h == nullptr; }),
              "a subcommand that is not a store operation has no handler in kHandlers");

// `--ephemeral` on a command that only acts on the data directory's shared daemon (serving,
// stopping, watching or showing it): refused before anything runs, saying what the command
// would be and what to do instead. nullopt for every other command line.
std::optional<std::string> shared_only(const cli::Cli& cli) {
  if (!cli.globals.ephemeral) return std::nullopt;
  // The command, what it would be with a store of its own, and what to do instead.
  static constexpr struct {
    std::string_view command, would, instead;
  } kRefused[] = {
      {"serve", "be a daemon with nothing to share",
       ", or use `lorimet mcp --ephemeral` for a private, in-memory session"},
      {"brain", "show a store with nothing in it",
       ", or use `lorimet demo` for a throwaway store with a session to watch"},
      {"stop", "stop nothing: a throwaway store has no daemon",
       " to stop the data directory's daemon"},
      {"watch", "follow a store that nothing writes to",
       " to follow the data directory's daemon"},
  };
  const std::string_view command = cli.subcommand.subcommand();
  for (const auto& r : kRefused)
    if (r.command == command)
      return fmt::format("`lorimet {} --ephemeral` would {}. Drop --ephemeral{}.", command, r.would,
                         r.instead);
  return std::nullopt;
}

// What a subcommand does with --data-dir: nullopt when it works in the directory the option
// names, else why the option is refused. A command that uses no data directory refuses it
// rather than drop it without a word.
using DataDirRule = std::optional<std::string> (*)(const Command&);

std::optional<std::string> in_the_directory(const Command&) { return std::nullopt; }

std::string nothing_to_choose(std::string_view command, std::string_view does,
                              std::string_view instead = {}) {
  return fmt::format("`lorimet {}` {}, so --data-dir has nothing to choose. Drop --data-dir{}.",
                     command, does, instead);
}

std::optional<std::string> script_rule(const Command&) {
  return nothing_to_choose("run", "runs its script on a throwaway store in memory",
                           ", or run each line as a command of its own to work in a data directory");
}
std::optional<std::string> tools_rule(const Command&) {
  return nothing_to_choose("tools", "prints the memory tools, which no data directory holds");
}
std::optional<std::string> completions_rule(const Command&) {
  return nothing_to_choose("completions", "prints a shell's completion script");
}
std::optional<std::string> demo_rule(const Command&) {
  return nothing_to_choose("demo", "runs on a throwaway store of its own");
}
// `plan write` and `plan show` go to the directory's daemon, `plan new` and `plan templates`
// read its user templates; `plan check` reads the plan file alone.
std::optional<std::string> plan_rule(const Command& c) {
  if (!c.get_if<Command::Plan>()->action.is<cli::PlanAction::Check>()) return std::nullopt;
  return nothing_to_choose("plan check", "checks the plan file alone");
}
// Registration writes the option into what each client runs, and so do the autopilot hooks
// `init --project --autopilot` installs; the instruction block names no directory.
std::optional<std::string> init_rule(const Command& c) {
  const auto& init = *c.get_if<Command::Init>();
  if (!init.project || (init.autopilot && !init.remove)) return std::nullopt;
  if (init.autopilot)
    return nothing_to_choose("init --project --autopilot --remove",
                             "takes out Lorimet's hook entries whatever directory they name");
  if (init.remove)
    return nothing_to_choose("init --project --remove",
                             "takes out the Lorimet block, which names no data directory");
  return nothing_to_choose("init --project", "writes the Lorimet block, which names no data directory",
                           ", or add --autopilot, whose hooks run with it");
}
// A client's hook tells the directory's daemon; `status` asks it; the other actions read the
// repository's file or the rules alone.
std::optional<std::string> autopilot_rule(const Command& c) {
  const auto& action = c.get_if<Command::Autopilot>()->action;
  if (action.is<cli::AutopilotAction::Hook>() || action.is<cli::AutopilotAction::Status>())
    return std::nullopt;
  if (action.is<cli::AutopilotAction::Rules>())
    return nothing_to_choose("autopilot rules", "lists the built-in rules");
  if (action.is<cli::AutopilotAction::Check>())
    return nothing_to_choose("autopilot check", "matches a command against the rules");
  const std::string_view word = action.is<cli::AutopilotAction::On>() ? "on" : "off";
  return nothing_to_choose(fmt::format("autopilot {}", word),
                           fmt::format("switches the repository's {} {}", autopilot::config::kFileName, word));
}

// The rule of each subcommand, by its type. A store operation works in the directory; every
// other command names its rule below, or the build fails.
template <class T>
constexpr DataDirRule kDataDirRule = cli::Row<T>::road == cli::Road::Data ? in_the_directory : nullptr;
template <> constexpr DataDirRule kDataDirRule<Command::Plan> = plan_rule;
template <> constexpr DataDirRule kDataDirRule<Command::Run> = script_rule;
template <> constexpr DataDirRule kDataDirRule<Command::Mcp> = in_the_directory;
template <> constexpr DataDirRule kDataDirRule<Command::Tools> = tools_rule;
template <> constexpr DataDirRule kDataDirRule<Command::Call> = in_the_directory;
template <> constexpr DataDirRule kDataDirRule<Command::Init> = init_rule;
template <> constexpr DataDirRule kDataDirRule<Command::Autopilot> = autopilot_rule;
template <> constexpr DataDirRule kDataDirRule<Command::Doctor> = in_the_directory;
template <> constexpr DataDirRule kDataDirRule<Command::CrashWriter> = in_the_directory;
template <> constexpr DataDirRule kDataDirRule<Command::Serve> = in_the_directory;
template <> constexpr DataDirRule kDataDirRule<Command::Stop> = in_the_directory;
template <> constexpr DataDirRule kDataDirRule<Command::Completions> = completions_rule;
template <> constexpr DataDirRule kDataDirRule<Command::Watch> = in_the_directory;
template <> constexpr DataDirRule kDataDirRule<Command::Brain> = in_the_directory;
template <> constexpr DataDirRule kDataDirRule<Command::Demo> = demo_rule;

template <class... Alts>
constexpr std::array<DataDirRule, sizeof...(Alts)> data_dir_rules(std::variant<Alts...>*) {
  return {kDataDirRule<Alts>...};
}
constexpr auto kDataDirRules = data_dir_rules(static_cast<Command::Variant*>(nullptr));
static_assert(std::ranges::none_of(kDataDirRules, [](DataDirRule r) { return r == nullptr; }),
              "a subcommand that is not a store operation has no rule for --data-dir");

// --data-dir given to a command that does not take it, or beside --ephemeral, whose store is in
// memory: why it is refused. nullopt without --data-dir, or where it is taken.
std::optional<std::string> data_dir_refused(const cli::Cli& cli) {
  if (!cli.globals.data_dir) return std::nullopt;
  if (cli.globals.ephemeral)
    return std::string(
        "--ephemeral keeps the store in memory, so --data-dir has nothing to choose. Drop one of "
        "the two.");
  return kDataDirRules[cli.subcommand.index()](cli.subcommand);
}

// The failure line, under the standard-error lock; a failed write is ignored.
void report(std::string_view text, bool json) { support::stderr_lock::write(failure_line(text, json)); }

std::string exception_text(const std::exception_ptr& e) {
  return support::exception_text(e, "internal error: ", "an unknown exception");
}

Status dispatch(const cli::Cli& cli, style::ColorChoice choice) {
  if (auto refused = shared_only(cli)) return fail(std::move(*refused));
  if (auto refused = data_dir_refused(cli)) return fail(std::move(*refused));
  const Handler handler = kHandlers[cli.subcommand.index()];
  const bool json = cli.globals.json;
  if (cli.subcommand.road() == cli::Road::OwnStreams) {
    // The demo builds its style as the others do, without holding standard output.
    const style::Style st = style::Style::make(style::Surroundings::here(), choice, json);
    Call call{cli, nullptr, choice, st};
    return handler(call);
  }
  support::stdout_lock::Locked out;
  const style::Style st = style::Style::make(style::Surroundings::here(), choice, json);
  Call call{cli, &out, choice, st};
  return handler(call);
}

}  // namespace

style::Channel channel_for(const cli::Cli& cli) {
  const Command& c = cli.subcommand;
  if (c.is<Command::Mcp>() || c.is<Command::Serve>() || c.is<Command::CrashWriter>())
    return style::Channel::Nobody;
  return cli.globals.json ? style::Channel::Program : style::Channel::Person;
}

bool is_hook(const Command& command) {
  const auto* ap = command.get_if<Command::Autopilot>();
  return ap != nullptr && ap->action.is<cli::AutopilotAction::Hook>();
}

std::string failure_line(std::string_view text, bool json) {
  if (!json) return fmt::format("lorimet: {}\n", text);
  support::json::Value v = support::json::Value::object();
  v["error"] = std::string(text);
  return support::json::compact(v) + "\n";
}

std::uint8_t run(cli::Cli cli) {
  const style::ColorChoice choice = style::color_choice(cli.globals.color);
  style::PREFERENCES.fill({choice, channel_for(cli)});
  const bool json = cli.globals.json;
  const bool hook = is_hook(cli.subcommand);
  try {
    // A machine policy that cannot be read stops every command but `doctor`, which reports
    // it. A client's hook is spared too: it must stay silent, and autopilot is off anyway.
    if (!hook)
      if (auto stop = guard::policy::stops_command(cli.subcommand.subcommand())) {
        report(stop->text(), json);
        return 1;
      }
    Status status = dispatch(cli, choice);
    if (status || hook) return 0;
    if (const std::string text = status.error().text(); !text.empty()) report(text, json);
  } catch (...) {
    if (hook) return 0;
    report(exception_text(std::current_exception()), json);
  }
  return 1;
}

bool ends_on_stop_signals(const std::vector<std::string>& argv) {
  try {
    const auto parsed = cli::Cli::parse(argv);
    if (!parsed) return false;
    const Command& c = parsed->subcommand;
    return c.is<Command::Serve>() || c.is<Command::Demo>() || c.is<Command::Watch>();
  } catch (...) {
    return false;  // the run reports it
  }
}

std::uint8_t from_argv(const std::vector<std::string>& argv) {
  try {
    auto parsed = cli::Cli::parse(argv);
    if (parsed) return run(std::move(*parsed));
    const cli::Error& e = parsed.error();
    std::string text = e.text;
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (e.is_help_or_version()) {
      support::stdout_lock::Locked out;
      (void)out.write(text);  // help on a closed output: there is nothing else to tell
      return 0;
    }
    support::stderr_lock::write(text);
    return 1;
  } catch (...) {
    report(exception_text(std::current_exception()), false);
    return 1;
  }
}

}  // namespace lorimet::run
