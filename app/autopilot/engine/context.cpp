/*
 * Context::handle answers every call with a Failure of code 503 and that message, whatever JSON
 * value it is given.
 */
#include "app/autopilot/engine/context.hpp"

namespace lorimet::autopilot::engine {

std::expected<support::json::Value, Failure> Context::handle(const support::json::Value&) const {
  return std::unexpected(Failure{503, "the autopilot engine is not built yet"});
}

}  // namespace lorimet::autopilot::engine
