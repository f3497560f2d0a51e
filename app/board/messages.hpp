/*
 * Collects the board's user-facing texts. The fixed string_view constants are hints that claims,
 * renewals and finishes place in their JSON answers under "hint". The fmt-built functions take the
 * task key, branch, namespace, id or command and produce the text carried by a
 * BoardError::Message, such as a missing task, an acceptance result that is absent or no longer
 * matches, or a plan that would replace a task in use. Keeping the wording here leaves the callers
 * free of prose.
 */
#pragma once
// Every text the board shows, side by side.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lorimet::board::msg {

// Only states the id rule; this function checks nothing.
inline std::string bad_id(std::string_view id) {
  return fmt::format("`{}` is not a usable task id: up to 64 letters, digits, `.`, `_` or `-`",
                     id);
}

// Claims and finishes.
inline constexpr std::string_view kHeldElsewhere =
    "Somebody else is working on this. Pick another task, or wait for the claim to be released "
    "or to run out.";
inline constexpr std::string_view kAlreadyDone = "This task is already done.";
inline constexpr std::string_view kNotHeld =
    "You do not hold this task any more. Claim it again before carrying on with it.";
inline constexpr std::string_view kFinishHeldElsewhere =
    "Somebody else holds this task; only the holder can release it or mark it done while the "
    "claim lasts.";

inline std::string no_task_to_claim(std::string_view key, std::string_view branch) {
  return fmt::format("there is no task `{}` on `{}`; add it first", key, branch);
}
inline std::string no_task(std::string_view key, std::string_view branch) {
  return fmt::format("there is no task `{}` on `{}`", key, branch);
}
// Board::done returns this when a task has an acceptance command but no result was sent.
inline std::string needs_acceptance(std::string_view key, std::string_view command) {
  return fmt::format(
      "`{}` is done only when its acceptance command (`{}`) exits 0 in the project, and it runs "
      "where the project is: mark it done through `lorimet mcp` or `lorimet task done`, which "
      "run it and send the result",
      key, command);
}
// The argument order is the sent command, then the key, then the command the task holds now, which
// is the order both callers use.
inline std::string acceptance_mismatch(std::string_view sent, std::string_view key,
                                       std::string_view now) {
  return fmt::format(
      "the acceptance result sent was for `{}`, but `{}` now says `{}`; mark it done again", sent,
      key, now);
}

// Adding, listing and plans.
inline constexpr std::string_view kNeedsTitle = "a task needs a `title`";
inline std::string already_exists(std::string_view id, std::string_view ns) {
  return fmt::format("a task `{}` already exists in `{}`; choose another id or leave it out", id,
                     ns);
}
inline std::string numbers_exhausted(std::string_view ns) {
  return fmt::format(
      "the tasks of `{}` already reach the largest task number, 18446744073709551615; give the "
      "new task an id",
      ns);
}
inline std::string bad_filter(std::string_view filter) {
  return fmt::format(
      "`status` must be open, claimed, done, unfinished, ready, blocked or all; got `{}`", filter);
}
// Board::plan passes "done" for a done task and "claimed" for anything else it refuses, including
// an open task under a live lease.
inline std::string plan_would_replace(std::string_view id, std::string_view status) {
  return fmt::format(
      "task `{}` is already {}; a plan can replace only tasks that are open and unclaimed, so "
      "give this one another id",
      id, status);
}

}  // namespace lorimet::board::msg
