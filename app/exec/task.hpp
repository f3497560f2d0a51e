#pragma once
// The lines of the task and plan commands, made from the task tool's answers. Both builders read
// the answer leniently (a member counts only with the expected JSON type; anything else takes a
// fixed default) and never fail or throw, whatever JSON value they are given. The lines carry no
// colour, and titles and holders are kept exactly as the board holds them.
#include <string>
#include <vector>

#include "support/json.hpp"

namespace lorimet::exec {

// One sentence (sometimes two lines) for an answer of any task action or of the plan action,
// and the aligned list for the list action; no lines for an answer whose `action` is none of
// the words the tool answers with (its seven action names, and "reopen" for a done whose
// acceptance command failed).
std::vector<std::string> task_lines(const support::json::Value& answer);

// Whether an answer of a task action turns the request down: a claim of a task another holds
// or that is done, a renewal of a task one does not hold, a release or done while another
// holds it, a done whose acceptance command failed (the task is open again). The command line
// ends such a command as a failure; the tool's answer is a result all the same.
bool task_refused(const support::json::Value& answer);

// The board grouped as ready, claimed, blocked and done, from an answer of the list action.
std::vector<std::string> plan_lines(const support::json::Value& answer);

}  // namespace lorimet::exec
