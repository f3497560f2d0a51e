#include "app/daemon/routes.hpp"

#include "app/daemon/cli_route.hpp"
#include "app/daemon/mcp_http.hpp"

namespace lorimet::serve {

Routes standard_routes(const Services& services) {
  Routes routes;
  // Each route sets its own slot below; a slot left empty answers 503, not built yet.
  routes.cli = run_cli{services};
  routes.mcp = mcp_route(services);
  return routes;
}

}  // namespace lorimet::serve
