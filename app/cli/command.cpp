/*
 * Decides whether a parsed command must not go to a daemon: first a Put with a non-finite
 * importance, then an --allow-secret override on the four command kinds that carry one.
 */
#include "app/cli/command.hpp"

#include <cmath>

#include "app/guard/secrets.hpp"
#include "core/error.hpp"

namespace lorimet::cli {

namespace {

// Whether the command carries an --allow-secret override.
bool carries_override(const Command& c) {
  if (const auto* put = c.get_if<Command::Put>()) return put->allow_secret.has_value();
  if (const auto* discard = c.get_if<Command::Discard>()) return discard->allow_secret.has_value();
  if (const auto* task = c.get_if<Command::Task>()) return task->allow_secret.has_value();
  if (const auto* plan = c.get_if<Command::Plan>()) return plan->allow_secret.has_value();
  return false;
}

}  // namespace

std::optional<std::string> unsendable(const Command& c) {
  if (const auto* put = c.get_if<Command::Put>())
    if (put->importance && !std::isfinite(*put->importance))
      return lorimet::core::error::Error{lorimet::core::error::Error::BadImportance{*put->importance}}
          .to_string();
  // The machine policy is consulted only when an override is present; because the importance check
  // runs first, a Put with both faults reports the importance.
  if (carries_override(c))
    if (auto refused = guard::secrets::Allow::refused_here()) return refused->text();
  return std::nullopt;
}

}  // namespace lorimet::cli
