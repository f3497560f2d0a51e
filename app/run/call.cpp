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
  const NextDaemon next = [&](const std::optional<persist::lock::Endpoint>& refused) {
    return daemon_for(*dir, choice, refused);
  };
  return call_through_daemon(std::move(arguments), *endpoint, hello, globals.branch, tool,
                             namespace_, root, hasher, next);
}

// Why one session's part of a call ended without a result, and whether none of it reached a
// daemon that acts on it (the connection was refused, or a stopping daemon refused it unrun),
// so that it may all go to the next daemon; `refused` is then the record of the stopping
// daemon, which is not asked again. A session the daemon forgot is not such a case: a call
// that meets one fails.
struct Ended {
  std::string text;
  bool resend = false;
  std::optional<persist::lock::Endpoint> refused;
};

// A failure that ends the call: the daemon may have acted, or it answered.
Ended final_failure(std::string text) { return Ended{std::move(text), false, std::nullopt}; }

Ended ended_by(const proxy::UpstreamError& error, const persist::lock::Endpoint& at) {
  const auto* lost = error.as<proxy::UpstreamError::Unreachable>();
  Ended out{error.display(), lost && lost->delivery == proxy::Delivery::NotDelivered, std::nullopt};
  if (error.not_run()) out.refused = at;
  return out;
}

// One session with the daemon at `at`: opened, put on `branch`, the acceptance run of a done
// (once: its outcome stays in `arguments`), the call, the fact check and its report, the close.
std::expected<Value, Ended> call_on(Value& arguments, const persist::lock::Endpoint& at,
                                    const proxy::Hello& hello, std::string_view branch,
                                    std::string_view tool, std::string_view namespace_,
                                    const std::filesystem::path& root,
                                    upkeep::facts::Hasher& hasher) {
  auto connected = proxy::Upstream::connect(at, hello);
  if (!connected) {
    // Opening a session writes nothing: one whose daemon died under it goes to the next.
    Ended ended = ended_by(connected.error(), at);
    if (connected.error().unanswered() && !connected.error().timed_out()) {
      ended.resend = true;
      ended.refused = at;  // its record may name it for a moment yet
    }
    return std::unexpected(std::move(ended));
  }
  proxy::Upstream& session = **connected;
  // Every way out of a session that was opened closes it.
  struct Closing {
    proxy::Upstream& session;
    ~Closing() { session.close(); }
  } closing{session};

  // The session goes to --branch before anything runs on it, so that nothing meant for that
  // branch runs on the one it started on.
  if (branch != proxy::kStartBranch) {
    Value name = Value::object();
    name["name"] = std::string(branch);
    auto checked_out = session.call_tool("lorimet_checkout", std::move(name));
    if (!checked_out) return std::unexpected(ended_by(checked_out.error(), at));
    if (auto refused = tool_failure(*checked_out, structured(*checked_out)))
      return std::unexpected(final_failure(std::move(*refused)));
  }

  if (auto done = proxy::pending_done(tool, arguments, namespace_)) {
    Value lookup = Value::object();
    lookup["key"] = done->key;
    // A lookup that fails or finds no record leaves the done to the daemon's own judgement; one
    // the daemon did nothing with goes, with the call, to the next daemon.
    auto answer = session.call_tool("lorimet_get", std::move(lookup));
    if (!answer)
      if (Ended ended = ended_by(answer.error(), at); ended.resend)
        return std::unexpected(std::move(ended));
    if (answer)
      if (auto record = proxy::task_record(*answer))
        if (auto refused =
                proxy::apply_prepared(board::plans::prepare_done(root, done->id, *record), arguments))
          return std::unexpected(final_failure(std::move(*refused)));
  }

  auto answer = session.call_tool(tool, arguments);
  if (!answer) {
    // A read whose daemon died under it goes to the next; a write may have been carried out.
    Ended ended = ended_by(answer.error(), at);
    const bool reads = tools::writes_nothing(tool);
    if (answer.error().unanswered() && reads && !answer.error().timed_out()) {
      ended.resend = true;
      ended.refused = at;  // its record may name it for a moment yet
    }
    if (answer.error().unanswered() && !reads) ended.text = proxy::may_have_run(std::move(ended.text));
    return std::unexpected(std::move(ended));
  }
  Value value = structured(*answer);

  const upkeep::facts::Checked checked = upkeep::facts::check(value, root, hasher);
  if (!checked.checks.empty())
    session.report(proxy::fact_report(kCliClient, namespace_, checked));

  if (auto failed = tool_failure(*answer, value))
    return std::unexpected(final_failure(std::move(*failed)));
  return value;
}

}  // namespace

std::expected<Value, std::string> call_through_daemon(Value arguments,
                                                      const persist::lock::Endpoint& endpoint,
                                                      const proxy::Hello& hello,
                                                      std::string_view branch,
                                                      std::string_view tool,
                                                      std::string_view namespace_,
                                                      const std::filesystem::path& root,
                                                      upkeep::facts::Hasher& hasher,
                                                      const NextDaemon& next) {
  auto got = call_on(arguments, endpoint, hello, branch, tool, namespace_, root, hasher);
  if (got) return std::move(*got);
  if (!got.error().resend) return std::unexpected(std::move(got.error().text));
  // The daemon did nothing with any of it: the whole call goes once more, to the daemon that
  // takes over when this one refused it as it stopped.
  auto at = next(got.error().refused);
  if (!at) return std::unexpected(std::move(at.error()));
  got = call_on(arguments, *at, hello, branch, tool, namespace_, root, hasher);
  if (!got) return std::unexpected(std::move(got.error().text));
  return std::move(*got);
}

std::expected<void, std::string> run_call(support::stdout_lock::Locked& out,
                                          std::string_view tool, std::string_view arguments,
                                          const std::optional<std::string>& namespace_,
                                          const cli::GlobalArgs& globals,
                                          style::ColorChoice choice) {
  auto args = parse_arguments(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  auto ns = session_namespace(namespace_);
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
