#include "app/daemon/routes.hpp"

#include "app/daemon/autopilot_route.hpp"
#include "app/daemon/brain_route.hpp"
#include "app/daemon/cli_route.hpp"
#include "app/daemon/mcp_http.hpp"
#include "app/daemon/report_route.hpp"

namespace lorimet::daemon {

Routes standard_routes(const Services& services) {
  Routes routes;
  // Each route sets its own slot below; a slot left empty answers 503, not built yet.
  routes.cli = run_cli{services};
  routes.mcp = mcp_route(services);
  routes.report = [shared = services.shared, events = services.events](Request&& request, Respond respond) {
    respond(take_report(shared->sidecar, events.get(), request));
  };
  routes.autopilot = [services](Request&& request, Respond respond) {
    run_autopilot(services, autopilot_engine(services), std::move(request), std::move(respond));
  };
  routes.brain = brain_route(services, brain::handle);
  routes.static_asset = brain_static_asset;
  return routes;
}

}  // namespace lorimet::daemon
