#include "app/daemon/autopilot_route.hpp"

#include <fmt/format.h>

#include "app/daemon/blocking_job.hpp"
#include "app/guard/policy.hpp"
#include "support/json_read.hpp"

namespace lorimet::daemon {

namespace json = support::json;

AutopilotEngine autopilot_engine(const Services& services) {
  return [db = services.db, shared = services.shared, events = services.events](const json::Value& request) {
    autopilot_engine::Engine engine{db, shared, events};
    return engine.handle(request);
  };
}

void run_autopilot(const Services& services, AutopilotEngine engine, Request&& request,
                   Respond respond) {
  // The method first: a GET is told so even while the policy has autopilot off.
  if (request.method != "POST") return respond(text(405, std::string(autopilot_texts::kPostOnly)));
  if (!guard::policy::allows(guard::policy::Feature::Autopilot))
    return respond(json_error(403, guard::policy::refusal(guard::policy::Feature::Autopilot)));
  if (auto why = unreadable_body(request))
    return respond(json_error(400, fmt::format(fmt::runtime(body_texts::kUnread), *why)));
  // Read on the pool too: a large body is no reason to hold up the connections of an I/O thread.
  on_blocking_pool(
      services,
      [engine = std::move(engine), body = std::move(request.body)]() -> Response {
        auto value = support::json_read::parse(body);
        if (!value) return json_error(400, fmt::format(fmt::runtime(body_texts::kUnparsed), value.error().text()));
        auto reply = engine(*value);
        if (reply) return json_response(200, *reply);
        // HTTP has no status outside 100 to 999: such a code is read as the request's fault.
        const unsigned code = reply.error().code;
        return json_error(code >= 100 && code <= 999 ? code : 400, std::move(reply.error().message));
      },
      autopilot_texts::kUnfinished, std::move(respond));
}

}  // namespace lorimet::daemon
