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

// The board grouped as ready, claimed, blocked and done, from an answer of the list action.
std::vector<std::string> plan_lines(const support::json::Value& answer);

}  // namespace lorimet::exec
