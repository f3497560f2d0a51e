#pragma once
// The daemon side of the autopilot engine for one /autopilot request: made from the store
// handle, the daemon's shared state and its event bus, it answers one request body (fork,
// settle, follow or report) with a JSON reply or a status code and a message.
//
// The engine itself is not built yet: until it is, every request is answered 503.
#include <expected>
#include <memory>
#include <string>

#include "app/events/events.hpp"
#include "app/tools/shared.hpp"
#include "core/db.hpp"
#include "support/json.hpp"

namespace lorimet::autopilot::engine {

// A request the engine refused or could not carry out: the HTTP status it chose and why.
struct Failure {
  unsigned code = 500;
  std::string message;
};

struct Context {
  lorimet::core::db::Db db;
  std::shared_ptr<shared::Shared> shared;
  std::shared_ptr<events::Events> events;

  // Answers one request. May block (store changes, sidecar writes): run it on a blocking pool.
  std::expected<support::json::Value, Failure> handle(const support::json::Value& request) const;
};

}  // namespace lorimet::autopilot::engine
