#include "app/daemon/sessions.hpp"

namespace lorimet::daemon {

SessionFactory session_factory(const Services& services) {
  return [db = services.db, events = services.events, shared = services.shared] {
    auto session = tools::dispatch::Session::create(db);
    session->events = events;
    session->shared = shared;
    // Weakly: a session that ends is dropped from the directory, never kept alive by it.
    shared->sessions.add(session);
    return std::make_shared<mcp::LorimetServer>(std::move(session));
  };
}

}  // namespace lorimet::daemon
