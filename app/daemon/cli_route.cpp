#include "app/daemon/cli_route.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/daemon/blocking_job.hpp"
#include "app/events/events.hpp"
#include "app/persist/namespace.hpp"

namespace lorimet::daemon {

namespace jr = support::json_read;
namespace json = support::json;

namespace {

const jr::Record<run_cli::Call>& call_record() {
  static const jr::Record<run_cli::Call> r{
      "Call",
      {jr::required("branch", &run_cli::Call::branch),
       jr::required("command", &run_cli::Call::command,
                    [](jr::Reader& reader, cli::Command& out) -> jr::Status {
                      auto c = cli::Command::from_json(reader);
                      if (!c) return std::unexpected(std::move(c.error()));
                      out = std::move(*c);
                      return {};
                    }),
       // Absent or null is none; the array form still needs its element.
       jr::positional("namespace", &run_cli::Call::namespace_)}};
  return r;
}

// One admitted command on its way: what the job and, should the job not finish, the failure
// need to answer it.
struct Job {
  Services services;
  run_cli::Execute execute;
  run_cli::Call call;
  exec::Target target;
  std::string namespace_;  // the one the command runs in

  exec::Result<exec::Outcome> run() const {
    const exec::Context context{
        .namespace_ = namespace_,
        .writer = std::string(cli_texts::kClient),
        .project_root = std::nullopt,
        .shared = services.shared,
    };
    return execute(services.db, call.branch, call.command, context);
  }

  // Publishes the event and gives the answer to send after it: a watcher sees the event no
  // later than the client its answer.
  Response finish(const exec::Result<exec::Outcome>& result) const {
    const std::optional<std::string_view> sent =
        call.namespace_ ? std::optional<std::string_view>(*call.namespace_) : std::nullopt;
    auto event = events::Event::about(cli_texts::kClient, sent);
    event.operation = std::string(call.command.subcommand());
    event.key = target.target;
    event.branch = target.branch;
    event.ok = result.has_value();
    if (!result) event.error = result.error().text();
    const std::optional<std::string> error = event.error;
    services.events->publish(std::move(event));

    if (!result) return json_error(422, *error);
    json::Value body = json::Value::object();
    body["text"] = result->lines;
    body["json"] = result->json;
    return json_response(200, body);
  }
};

}  // namespace

std::expected<run_cli::Call, jr::Error> run_cli::read(std::string_view body) {
  jr::Reader reader(body);
  Call call;
  if (auto s = jr::read_record(reader, call, call_record()); !s)
    return std::unexpected(reader.fix(std::move(s.error())));
  if (auto s = reader.finish(); !s) return std::unexpected(std::move(s.error()));
  return call;
}

void run_cli::operator()(Request&& request, Respond respond) const {
  // The body, whole. The server stops reading past its own limit; the route's holds too.
  if (auto why = unreadable_body(request))
    return respond(json_error(400, fmt::format(fmt::runtime(body_texts::kUnread), *why)));

  // The call: the command, its branch and namespace.
  auto call = read(request.body);
  if (!call) return respond(json_error(400, fmt::format(fmt::runtime(body_texts::kUnparsed), call.error().text())));

  // Only the store's operations run here; local commands are refused.
  if (!call->command.is_data_command())
    return respond(json_error(400, fmt::format(fmt::runtime(cli_texts::kLocal), call->command.subcommand())));

  // What the event names, and the namespace the command runs in.
  auto target = exec::target(call->command, call->branch);
  std::string chosen(persist::namespace_::kFallback);
  if (call->namespace_ && !persist::namespace_::validate(*call->namespace_)) chosen = *call->namespace_;

  // On the blocking pool; the job publishes, then answers. A job that throws is a failed
  // operation, told to the bus and the client alike; one the pool no longer takes (the daemon
  // is stopping) never ran and is answered so, for its client to send to the next daemon.
  auto job = std::make_shared<const Job>(Job{services, execute, std::move(*call), std::move(target),
                                             std::move(chosen)});
  on_blocking_pool(
      services, [job] { return job->finish(job->run()); },
      [job](std::string_view why) {
        return job->finish(std::unexpected(
            exec::ExecError::message(fmt::format(fmt::runtime(cli_texts::kUnfinished), why))));
      },
      std::move(respond));
}

}  // namespace lorimet::daemon
