// One client hook event from start to end: where it happens, whether autopilot is on there,
// which daemon to tell, and what to tell it.
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/autopilot_hook/hook.hpp"
#include "app/autopilot/rules/rules.hpp"
#include "app/daemon/client/daemon.hpp"
#include "app/daemon/client/lifecycle.hpp"
#include "app/guard/policy.hpp"
#include "app/guard/secrets.hpp"
#include "app/persist/datadir.hpp"
#include "app/persist/namespace.hpp"
#include "app/registry/records.hpp"
#include "support/env.hpp"

namespace lorimet::autopilot_hook {
namespace {

namespace json = support::json;

// The outcomes, in the order of the steps that give them.
constexpr std::string_view kUnreadable = "the event could not be read";
constexpr std::string_view kOtherEvent = "not an event autopilot acts on";
constexpr std::string_view kNoDirectory = "no working directory";
constexpr std::string_view kNoRepository = "not in a repository";
constexpr std::string_view kNotOn = "autopilot is not switched on here";
constexpr std::string_view kForksOff = "automatic forks are off here";
constexpr std::string_view kPolicyOff = "the machine policy switches autopilot off";
constexpr std::string_view kNoNamespace = "no usable namespace";
constexpr std::string_view kNoDataDir = "no data directory";
constexpr std::string_view kNoDaemon = "no daemon is running";
constexpr std::string_view kBadEndpoint = "the endpoint file is unusable";
constexpr std::string_view kNotWatched = "not a tool autopilot watches";
constexpr std::string_view kNoCommand = "no command";
constexpr std::string_view kRulesBroken = "the project's rules do not compile";
constexpr std::string_view kNotRisky = "not risky";
constexpr std::string_view kNoFile = "no file";
constexpr std::string_view kNotSettled = "not a tool autopilot settles by";
constexpr std::string_view kNoneOpenHere = "no fork is open for this action";
constexpr std::string_view kNothingOpen = "nothing is open";
constexpr std::string_view kUntold = "the daemon could not be told";

bool shell_tool(const std::optional<std::string>& tool) {
  return tool == "Bash" || tool == "PowerShell";
}
bool edit_tool(const std::optional<std::string>& tool) {
  return tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
}

// A reply member as compact JSON; a missing one as null.
std::string member(const json::Value& reply, std::string_view name) {
  if (reply.is_object())
    if (const auto it = reply.find(name); it != reply.end()) return json::compact(*it);
  return "null";
}

// The entries of an `open` reply, when it lists any.
const json::Value* open_entries(const std::optional<json::Value>& reply) {
  if (!reply || !reply->is_object()) return nullptr;
  const auto it = reply->find("open");
  if (it == reply->end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// Where the event happened, and who to tell about it.
struct Place {
  std::filesystem::path root;
  autopilot::config::Config settings;
  std::string ns;
  daemon::client::Daemon daemon;
};

class Run {
 public:
  Run(std::string_view client, const Input& input, Place place)
      : client_(client), in_(input), place_(std::move(place)) {}

  std::string dispatch() {
    if (in_.event == "Stop") return at_stop();
    if (in_.event == "PreToolUse") {
      if (shell_tool(in_.tool)) return before_command();
      if (edit_tool(in_.tool)) return before_edit();
      return std::string(kNotWatched);
    }
    if (shell_tool(in_.tool)) return after_command();
    return std::string(kNotSettled);
  }

 private:
  std::string before_command() {
    if (!in_.command) return std::string(kNoCommand);
    // A project pattern that does not compile is left out (`autopilot status` names it); the
    // other patterns and the built-in rules still fork.
    const auto rules =
        autopilot::rules::RuleSet::in_force(place_.settings.extra_rules, place_.settings.ignore_rules);
    if (!rules) return std::string(kRulesBroken);
    const autopilot::rules::Rule* rule = rules->set.matches(*in_.command);
    if (rule == nullptr) return std::string(kNotRisky);
    json::Value body = head("fork", in_.tool_use_id);
    body["rule"] = rule->name;
    // Only the withheld form leaves the hook: the daemon records it, and it is all it needs.
    body["command"] = guard::secrets::withhold(*in_.command);
    const auto reply = post(body);
    return reply ? fmt::format("forked {}", member(*reply, "forked")) : std::string(kUntold);
  }

  std::string before_edit() {
    if (!in_.file) return std::string(kNoFile);
    json::Value body = head("edit", in_.tool_use_id);
    body["file"] = file_key(place_.root, *in_.file);
    body["max_files"] = place_.settings.max_files;
    const auto reply = post(body);
    return reply ? fmt::format("edit noted; forked {}", member(*reply, "forked"))
                 : std::string(kUntold);
  }

  std::string after_command() {
    const auto open = post(head("open", in_.tool_use_id));
    const json::Value* entries = open_entries(open);
    if (entries == nullptr) return std::string(kNoneOpenHere);
    std::optional<Verdict> verdict = Verdict::by_check(place_.root, place_.settings);
    if (!verdict) verdict = Verdict::by_outcome(in_);
    const auto settled = settle(*verdict, in_.tool_use_id);
    if (!settled) return std::string(kUntold);
    return fmt::format("settled {} as {}: {}", entries->size(), verdict->outcome,
                       member(*settled, "settled"));
  }

  std::string at_stop() {
    const auto open = post(head("open", std::nullopt));
    if (open_entries(open) == nullptr) {
      // Stop ends the agent's edit sweep even where no fork was opened for it, so the daemon
      // hears of it; nothing was at stake, so no check runs.
      if (open) (void)settle(Verdict::none(), std::nullopt);
      return std::string(kNothingOpen);
    }
    const Verdict verdict = Verdict::by_check(place_.root, place_.settings).value_or(Verdict::none());
    const auto settled = settle(verdict, std::nullopt);
    if (!settled) return std::string(kUntold);
    return fmt::format("settled at stop as {}: {}", verdict.outcome, member(*settled, "settled"));
  }

  std::optional<json::Value> settle(const Verdict& verdict,
                                    const std::optional<std::string>& tool_use_id) {
    json::Value body = head("settle", tool_use_id);
    verdict.fields(body);
    // The check command and the step's last line of output are recorded too.
    for (std::string_view field : {"check", "last_line"})
      if (json::Value& text = body[field]; text.is_string())
        text = guard::secrets::withhold(text.get_ref<const std::string&>());
    return post(body);
  }

  json::Value head(std::string_view action, const std::optional<std::string>& tool_use_id) const {
    json::Value body = json::Value::object();
    body["action"] = action;
    body["client"] = client_;
    body["namespace"] = place_.ns;
    body["tool_use_id"] = tool_use_id ? json::Value(*tool_use_id) : json::Value(nullptr);
    return body;
  }

  // The reply of a 200 answer with a JSON body; nothing for every other result.
  std::optional<json::Value> post(const json::Value& body) const {
    auto answer = place_.daemon.post_all_within("/autopilot", body, kPostLimit);
    if (!answer || answer->status != 200) return std::nullopt;
    return std::move(answer->value);
  }

  std::string_view client_;
  const Input& in_;
  Place place_;
};

// The hook dialect the events are read in (Input::parse): the only one there is.
constexpr registry::hooks::Shape kDialect = registry::hooks::Shape::ClaudeCode;

std::optional<std::filesystem::path> working_directory(const Input& in) {
  if (in.cwd) return std::filesystem::path(*in.cwd);
  const std::string variable(registry::hooks::project_dir_variable(kDialect));
  if (const char* project = std::getenv(variable.c_str())) return std::filesystem::path(project);
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return here;
}

std::string run_event(std::string_view client, std::string_view text,
                      const std::optional<std::filesystem::path>& data_dir) {
  const std::optional<Input> in = Input::parse(text);
  if (!in) return std::string(kUnreadable);
  if (in->event != "Stop" && in->event != "PreToolUse" && in->event != "PostToolUse" &&
      in->event != "PostToolUseFailure")
    return std::string(kOtherEvent);
  const auto cwd = working_directory(*in);
  if (!cwd) return std::string(kNoDirectory);
  auto root = persist::namespace_::repository_root(*cwd);
  if (!root) return std::string(kNoRepository);
  autopilot::config::Read read = autopilot::config::read(*root);
  auto* settings = std::get_if<autopilot::config::Config>(&read);
  if (settings == nullptr) return std::string(kNotOn);
  if (!settings->enabled || !settings->before_risky) return std::string(kForksOff);
  if (!guard::policy::allows(guard::policy::Feature::Autopilot)) return std::string(kPolicyOff);
  const std::optional<std::string> env_ns = support::env::text("LORIMET_NAMESPACE");
  auto ns = persist::namespace_::resolve(std::nullopt, env_ns, *cwd);
  if (!ns) return std::string(kNoNamespace);
  const auto dir = persist::datadir::choose(data_dir);
  if (!dir) return std::string(kNoDataDir);
  const auto owner = daemon::client::usable(dir->path);
  if (!owner || !*owner || !(*owner)->port) return std::string(kNoDaemon);
  auto connection = daemon::client::Daemon::create(**owner);
  if (!connection) return std::string(kBadEndpoint);
  Run run(client, *in,
          Place{std::move(*root), std::move(*settings), std::move(ns->name), std::move(*connection)});
  return run.dispatch();
}

}  // namespace

std::string run(std::string_view client, std::string_view input,
                const std::optional<std::filesystem::path>& data_dir) {
  try {
    return run_event(client, input, data_dir);
  } catch (const std::exception& e) {
    return fmt::format("the hook stopped: {}", e.what());
  } catch (...) {
    return "the hook stopped";
  }
}

}  // namespace lorimet::autopilot_hook
