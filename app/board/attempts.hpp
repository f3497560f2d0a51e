#pragma once
// The retry loop of the board's commits.
#include "app/board/board.hpp"

namespace lorimet::board {

// True for the one error worth another attempt: a commit that lost to a moved branch head.
inline bool lost_to_moved_head(const BoardError& e) {
  const auto* engine = e.engine();
  return engine && engine->holds<lorimet::core::error::Error::BranchMoved>();
}

// Runs `attempt` (open a transaction, read, stage, commit) until it does not lose to a moved
// head, at most kAttempts times; returns the last outcome. Each attempt reads afresh.
template <class F>
auto with_attempts(F&& attempt) -> decltype(attempt()) {
  for (int i = 1;; ++i) {
    auto outcome = attempt();
    if (outcome || i == kAttempts || !lost_to_moved_head(outcome.error())) return outcome;
  }
}

}  // namespace lorimet::board
