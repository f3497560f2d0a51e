#pragma once
// The text lines of the project commands, built from the JSON the searches and scans answer.
// They read leniently: a missing or mistyped member takes the default named with each line,
// and they never fail.
#include <string>
#include <vector>

#include "app/exec/exec.hpp"

namespace lorimet::exec::project {

// One line per hit of the search tool's answer: the key padded (in characters) to the widest
// key, two blanks, the snippet. No hits, no lines.
std::vector<std::string> find_lines(const Value& answer);
// The line of one flag, by its kind.
std::string flag_line(const Value& flag);
// "{key}  {lesson}  (from {branch}, by {by})", "?" and "unknown" for a missing branch and writer.
std::string lesson_line(const Value& lesson);

}  // namespace lorimet::exec::project
