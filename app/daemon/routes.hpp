#pragma once
// The daemon's own routes, as `lorimet serve` runs them: each slot of Routes filled by the
// route that serves it. daemon::run serves these unless Settings.routes gives others (tests).
#include "app/daemon/guard.hpp"
#include "app/daemon/serve.hpp"

namespace lorimet::daemon {

Routes standard_routes(const Services& services);

}  // namespace lorimet::daemon
