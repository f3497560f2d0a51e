#include "app/daemon/routes.hpp"

#include "app/daemon/autopilot_route.hpp"
#include "app/daemon/brain_route.hpp"
#include "app/daemon/cli_route.hpp"
#include "app/daemon/mcp_http.hpp"
#include "app/daemon/report_route.hpp"

namespace lorimet::daemon {

Routes standard_routes(const Services& services) {
  // Every slot is named: one added to Routes and left out here is a missing initializer, which
  // the warning-free build refuses.
  return Routes{
      .static_asset = brain_static_asset,
      .brain = brain_route(services, brain::handle),
      .cli = run_cli{services},
      .report = [shared = services.shared, events = services.events](Request&& request, Respond respond) {
        respond(take_report(shared->sidecar, events.get(), request));
      },
      .autopilot = [services](Request&& request, Respond respond) {
        run_autopilot(services, autopilot_engine(services), std::move(request), std::move(respond));
      },
      .mcp = mcp_route(services),
  };
}

}  // namespace lorimet::daemon
