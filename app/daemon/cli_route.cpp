#include "app/daemon/cli_route.hpp"

#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/daemon/blocking_job.hpp"
#include "app/daemon/client/daemon.hpp"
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

// {"text":[...],"json":...} (either member left out when not wanted), written straight from
// the result: each part is let go once written, so the answer is never held twice.
std::string answer_text(exec::Outcome&& outcome, const run_cli::Parts& parts) {
  std::string out = "{";
  if (parts.text) {
    std::size_t size = 16;
    for (const std::string& line : outcome.lines) size += line.size() + 3;
    out.reserve(size);
    out += "\"text\":[";
    for (std::size_t i = 0; i < outcome.lines.size(); ++i) {
      if (i > 0) out += ',';
      json::append_string(out, outcome.lines[i]);
      std::string().swap(outcome.lines[i]);
    }
    out += ']';
  }
  outcome.lines = {};
  if (parts.json) {
    if (parts.text) out += ',';
    out += "\"json\":";
    json::append_compact(out, outcome.json);
  }
  outcome.json = json::Value();
  out += '}';
  return out;
}

// One admitted command on its way: what the job and, should the job not finish, the failure
// need to answer it.
struct Job {
  Services services;
  run_cli::Execute execute;
  run_cli::Call call;
  run_cli::Parts parts;
  exec::Target target;
  std::string namespace_;  // the one the command runs in

  exec::Result<exec::Outcome> run() const {
    const exec::Context context{
        .namespace_ = namespace_,
        .writer = std::string(cli_texts::kClient),
        .project_root = std::nullopt,
        .shared = services.shared,
        .cut = parts.cut,
    };
    return execute(services.db, call.branch, call.command, context);
  }

  // Publishes the event and gives the answer to send after it: a watcher sees the event no
  // later than the client its answer.
  Response finish(exec::Result<exec::Outcome>&& result) const {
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
    std::string body = answer_text(std::move(*result), parts);
    // More than a client reads is not sent: it would cost the daemon the memory and the client
    // a read it throws away.
    if (body.size() > kRouteBodyLimit) return json_error(422, client::Daemon::too_large_for_command());
    Response r = text(200, std::move(body));
    r.set("content-type", "application/json");
    return r;
  }
};

}  // namespace

run_cli::Parts run_cli::parts(std::string_view query) {
  Parts parts;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (name == "answer" && value == "text") parts = Parts{.text = true, .json = false, .cut = parts.cut};
    if (name == "answer" && value == "json") parts = Parts{.text = false, .json = true, .cut = parts.cut};
    if (name == "cut") {
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) parts.cut = n;
    }
  }
  return parts;
}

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
  auto job = std::make_shared<const Job>(Job{services, execute, std::move(*call), parts(request.query()),
                                             std::move(target), std::move(chosen)});
  // A listing's answer carries its keys and values once in each part asked for whole: one over
  // what the command reads is refused before it is built.
  Asking asking;
  asking.copies = job->parts.cut ? 0 : unsigned{job->parts.text} + unsigned{job->parts.json};
  asking.too_large = client::Daemon::too_large_for_command();
  on_blocking_pool(
      services, [job] { return job->finish(job->run()); },
      [job](std::string_view why) {
        return job->finish(std::unexpected(
            exec::ExecError::message(fmt::format(fmt::runtime(cli_texts::kUnfinished), why))));
      },
      std::move(respond), nullptr, std::move(asking));
}

}  // namespace lorimet::daemon
