#include "app/run/call.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

#include "app/board/plans/acceptance.hpp"
#include "app/guard/secrets.hpp"
#include "app/proxy/local_steps.hpp"
#include "app/run/context.hpp"
#include "app/tools/readers.hpp"
#include "app/tools/session.hpp"
#include "app/tools/table.hpp"
#include "core/db.hpp"
#include "support/json_read.hpp"

namespace lorimet::run {

namespace {

using support::json::Value;

// The structured content of a daemon's answer (null when it has none).
Value structured(const Value& answer) {
  if (answer.is_object())
    if (auto it = answer.find("structuredContent"); it != answer.end()) return *it;
  return nullptr;
}

// Why the tool failed when the answer says it did (`isError` true): the `error` of its
// structured content, else a general text.
std::optional<std::string> tool_failure(const Value& answer, const Value& content) {
  if (!answer.is_object()) return std::nullopt;
  auto flag = answer.find("isError");
  if (flag == answer.end() || !flag->is_boolean() || !flag->get<bool>()) return std::nullopt;
  if (content.is_object())
    if (auto error = content.find("error"); error != content.end() && error->is_string())
      return error->get<std::string>();
  return std::string("the tool reported an error");
}

std::expected<Value, std::string> parse_arguments(std::string_view text) {
  auto parsed = support::json_read::parse(text);
  if (!parsed)
    return std::unexpected(fmt::format("`arguments` is not valid JSON: {}", parsed.error().text()));
  if (!parsed->is_object())
    return std::unexpected(fmt::format("`arguments` must be a JSON object, got {}",
                                       support::json::compact(*parsed)));
  return std::move(*parsed);
}

std::expected<Value, std::string> call_ephemeral(std::string_view tool, const Value& arguments,
                                                 const std::string& namespace_,
                                                 const std::string& branch) {
  auto session =
      tools::dispatch::Session::create(lorimet::core::db::Db::build(std::string(proxy::kStartBranch)));
  session->set_namespace(namespace_);
  if (auto on = start_on(*session, branch); !on) return std::unexpected(std::move(on.error()));
  auto result = session->call(tool, arguments);
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

// An allow_secret override given to a tool that takes one, when this process's machine policy
// forbids overrides: the policy's refusal, before anything is sent (the daemon may run under
// another policy).
std::optional<std::string> forbidden_override(std::string_view tool, const Value& arguments) {
  if (!tools::dispatch::string_member(arguments, "allow_secret")) return std::nullopt;
  const auto def = tools::find(tool);
  if (!def) return std::nullopt;
  const auto properties = def->input_schema.find("properties");
  if (properties == def->input_schema.end() || !properties->contains("allow_secret"))
    return std::nullopt;
  if (auto refused = guard::secrets::Allow::refused_here()) return refused->text();
  return std::nullopt;
}

std::expected<Value, std::string> call_shared(std::string_view tool, Value arguments,
                                              const cli::GlobalArgs& globals,
                                              style::ColorChoice choice,
                                              const std::string& namespace_) {
  if (auto refused = forbidden_override(tool, arguments)) return std::unexpected(std::move(*refused));
  auto dir = data_dir(globals.data_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto endpoint = daemon_for(*dir, choice);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  const std::filesystem::path root = project_root();
  // One cache for the command: a file hashed for the put is not read again by the check.
  upkeep::facts::Hasher hasher;
  proxy::add_source_hashes(tool, arguments, root, hasher);
  proxy::Hello hello{namespace_, std::string(kCliClient), std::string(kCallSession)};
  return call_through_daemon(std::move(arguments), *endpoint, hello, globals.branch, tool,
                             namespace_, root, hasher);
}

}  // namespace

std::expected<Value, std::string> call_through_daemon(Value arguments,
                                                      const persist::lock::Endpoint& endpoint,
                                                      const proxy::Hello& hello,
                                                      std::string_view branch,
                                                      std::string_view tool,
                                                      std::string_view namespace_,
                                                      const std::filesystem::path& root,
                                                      upkeep::facts::Hasher& hasher) {
  auto connected = proxy::Upstream::connect(endpoint, hello);
  if (!connected) return std::unexpected(connected.error().display());
  proxy::Upstream& session = **connected;

  // The session goes to --branch before anything runs on it, so that nothing meant for that
  // branch runs on the one it started on.
  if (branch != proxy::kStartBranch) {
    Value name = Value::object();
    name["name"] = std::string(branch);
    auto checked_out = session.call_tool("lorimet_checkout", std::move(name));
    if (!checked_out) {
      session.close();
      return std::unexpected(checked_out.error().display());
    }
    if (auto refused = tool_failure(*checked_out, structured(*checked_out))) {
      session.close();
      return std::unexpected(std::move(*refused));
    }
  }

  if (auto done = proxy::pending_done(tool, arguments, namespace_)) {
    Value lookup = Value::object();
    lookup["key"] = done->key;
    // A lookup that fails or finds no record leaves the done to the daemon's own judgement.
    if (auto answer = session.call_tool("lorimet_get", std::move(lookup)))
      if (auto record = proxy::task_record(*answer))
        if (auto refused =
                proxy::apply_prepared(board::plans::prepare_done(root, done->id, *record), arguments)) {
          session.close();
          return std::unexpected(std::move(*refused));
        }
  }

  auto answer = session.call_tool(tool, std::move(arguments));
  if (!answer) {
    session.close();
    return std::unexpected(answer.error().display());
  }
  Value value = structured(*answer);

  const upkeep::facts::Checked checked = upkeep::facts::check(value, root, hasher);
  if (!checked.checks.empty())
    session.report(proxy::fact_report(kCliClient, namespace_, checked));
  session.close();

  if (auto failed = tool_failure(*answer, value)) return std::unexpected(std::move(*failed));
  return value;
}

std::expected<void, std::string> run_call(support::stdout_lock::Locked& out,
                                          std::string_view tool, std::string_view arguments,
                                          const cli::GlobalArgs& globals,
                                          style::ColorChoice choice) {
  auto args = parse_arguments(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  auto ns = session_namespace(std::nullopt);
  if (!ns) return std::unexpected(std::move(ns.error()));
  auto value = globals.ephemeral ? call_ephemeral(tool, *args, ns->name, globals.branch)
                                 : call_shared(tool, std::move(*args), globals, choice, ns->name);
  if (!value) return std::unexpected(std::move(value.error()));
  std::string text;
  try {
    text = support::json::pretty(*value);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot render the result: {}", e.what()));
  }
  text += '\n';
  return print(out, text);
}

}  // namespace lorimet::run
