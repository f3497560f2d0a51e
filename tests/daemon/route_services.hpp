#pragma once
// Test helper: the daemon's services for calling a route directly, with a blocking "pool" that
// runs each job at once on the calling thread (or refuses every job, as a stopping daemon's
// pool does).
#include <functional>
#include <memory>
#include <optional>

#include "app/daemon/http.hpp"
#include "app/daemon/serve.hpp"

namespace lorimet_test {

inline lorimet::daemon::Services route_services(bool pool_takes_jobs = true) {
  return lorimet::daemon::Services{
      .db = lorimet::core::db::Db::build("main"),
      .store = nullptr,
      .events = std::make_shared<lorimet::events::Events>(),
      .shared = lorimet::tools::Shared::in_memory(),
      .port = 4321,
      .session_timeout = 1,
      .stop = {},
      .blocking =
          [pool_takes_jobs](std::function<void()> job) {
            if (!pool_takes_jobs) return false;
            job();
            return true;
          },
  };
}

// Calls a route and returns its answer (the jobs run inline, so it is there on return).
template <class Route>
lorimet::daemon::Response answer_of(Route&& route, lorimet::daemon::Request request) {
  std::optional<lorimet::daemon::Response> got;
  route(std::move(request), lorimet::daemon::Respond([&](lorimet::daemon::Response r) { got = std::move(r); }));
  return got ? std::move(*got) : lorimet::daemon::text(0, "no answer\n");
}

}  // namespace lorimet_test
