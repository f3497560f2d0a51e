#pragma once
// /autopilot: the client-hook runner and the stdio proxy ask the autopilot engine to fork,
// settle, follow or report. POST only; refused 403 while the machine policy has autopilot off
// (the body is then not looked at); the body is any JSON value, handed whole to the engine on
// the blocking pool, and its reply comes back unchanged.
#include <expected>
#include <functional>
#include <string_view>

#include "app/autopilot_engine/engine.hpp"
#include "app/daemon/http.hpp"
#include "app/daemon/serve.hpp"
#include "support/json.hpp"

namespace lorimet::daemon {

namespace autopilot_texts {
inline constexpr std::string_view kPostOnly = "autopilot takes POST\n";
// A body that cannot be read or parsed: body_texts (app/daemon/http.hpp).
// Placeholder: why the job failed.
inline constexpr std::string_view kUnfinished = "the request did not finish: {}";
}  // namespace autopilot_texts

// The engine for one request; may block.
using AutopilotEngine = std::function<std::expected<support::json::Value, autopilot_engine::Failure>(
    const support::json::Value& request)>;

// The daemon's engine: a fresh engine per request from the store handle, the shared state and
// the event bus.
AutopilotEngine autopilot_engine(const Services& services);

// Answers one /autopilot request through `respond`, the engine's part from the blocking pool.
// An engine code outside 100 to 999 is answered 400; an engine that throws, or a job the pool
// no longer takes, 500.
void run_autopilot(const Services& services, AutopilotEngine engine, Request&& request,
                   Respond respond);

}  // namespace lorimet::daemon
