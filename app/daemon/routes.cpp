#include "app/daemon/routes.hpp"

#include "app/daemon/cli_route.hpp"

namespace lorimet::serve {

Routes standard_routes(const Services& services) {
  Routes routes;
  // Each route sets its own slot below; a slot left empty answers 503, not built yet.
  (void)services;
  routes.cli = run_cli{services};
  return routes;
}

}  // namespace lorimet::serve
