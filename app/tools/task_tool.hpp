#pragma once
// What the task tool ("lorimet_task", Session::task) and the done of maintenance tasks
// (Session::done_maintenance) share besides the session itself.
#include <string>
#include <string_view>

#include "app/board/plans/acceptance.hpp"
#include "support/json.hpp"

namespace lorimet::tools::dispatch {

// The lesson a failed acceptance command leaves about task `id`: "acceptance failed for task
// {id}: `{command}` {exited N | ran out of time | did not finish}", then ": " and the last
// non-blank line of its output (or "(its last line looked like a credential)"), tidied.
std::string acceptance_lesson(std::string_view id, const board::plans::Acceptance& acceptance);

// A stored task's bytes as JSON, read with the depth limit; null when they do not parse.
support::json::Value stored_json(std::string_view bytes);

}  // namespace lorimet::tools::dispatch
