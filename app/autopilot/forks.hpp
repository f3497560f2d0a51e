#pragma once
// The names of autopilot's forks and the one-line form of what a fork protects.
//
// A fork is named "autopilot/{base}/{n}": the branch the chain of forks started from and the
// first free number counted from 1. A fork made from a fork keeps the first base, so the name
// always leads back to the branch a person works on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorimet::autopilot {

inline constexpr std::string_view kForkPrefix = "autopilot/";
// Characters of an action text before it is clipped with an ellipsis.
inline constexpr std::size_t kActionChars = 80;

// "autopilot/{base}/{n}"
std::string fork_name(std::string_view base, std::uint64_t n);

// The base a fork name encodes: after the prefix, the text before the last '/', when what
// follows that '/' is an unsigned 64-bit decimal (an optional '+' then digits only). None for
// any other name, and for an empty base.
std::optional<std::string> parent_of_fork(std::string_view branch);

// The command on one line (runs of white space as one blank, none at the ends), at most 80
// characters: a longer one is cut to 79 and ends in "…".
std::string clip_action(std::string_view command);

// Whether a branch is one of autopilot's (its name starts with the prefix).
bool is_fork_branch(std::string_view branch);

}  // namespace lorimet::autopilot
