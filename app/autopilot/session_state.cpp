/*
 * Serializes an open fork to JSON, leaving out `tool_use_id` and writing the kind as "command" or
 * "edits".
 */
#include "app/autopilot/session_state.hpp"

namespace lorimet::autopilot {

support::json::Value OpenFork::to_json() const {
  support::json::Value out = support::json::Value::object();
  out["fork"] = fork;
  out["parent"] = parent;
  out["rule"] = rule;
  out["action"] = action;
  out["kind"] = kind == ForkKind::Command ? "command" : "edits";
  return out;
}

}  // namespace lorimet::autopilot
