// The session's side of maintenance tasks: letting the upkeep file them, and finishing one by
// checking the fork the work was done on, merging it when it passes and discarding it with a
// lesson when it does not.
#include <utility>

#include "app/tools/dispatch.hpp"
#include "app/upkeep/maintenance.hpp"

namespace lorimet::tools::dispatch {

namespace {

using support::json::Value;

}  // namespace

Result<void> Session::tend(const std::string& branch, std::string_view ns) {
  auto filed = maintenance::tend(db, branch, ns, shared->sidecar);
  if (!filed) return std::unexpected(ToolError(std::move(filed.error())));
  if (!events) return {};
  const std::string name = client();
  for (const Value& task : *filed) {
    events::Event e = events::Event::about(name, ns);
    e.operation = "maintain";
    if (auto key = string_member(task, "key")) e.key = std::string(*key);
    e.branch = branch;
    if (auto trigger = string_member(task, "trigger")) e.detail = std::string(*trigger);
    events->publish(std::move(e));
  }
  return {};
}

}  // namespace lorimet::tools::dispatch
