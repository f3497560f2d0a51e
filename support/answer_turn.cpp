#include "support/answer_turn.hpp"

#include <utility>

namespace lorimet::support::answer_turn {

namespace {
thread_local Scope* current = nullptr;
}  // namespace

Scope::Scope(Wait wait) : wait_(std::move(wait)), outer_(current) { current = this; }

Scope::~Scope() { current = outer_; }

std::expected<void, std::string> take(std::uint64_t bytes) {
  Scope* scope = current;
  if (!scope || !scope->wait_) return {};
  auto turn = scope->wait_(bytes);
  if (!turn) {
    scope->refused_ = turn.error();
    return std::unexpected(std::move(turn.error()));
  }
  // A ticket owns without pointing: it is there when it has owners.
  if (turn->use_count() == 0) return {};
  // A second turn on the same request holds both.
  if (scope->held_.use_count() > 0) {
    scope->held_ = std::shared_ptr<void>(nullptr, [a = std::move(scope->held_), b = std::move(*turn)](void*) mutable {
      a.reset();
      b.reset();
    });
  } else {
    scope->held_ = std::move(*turn);
  }
  return {};
}

}  // namespace lorimet::support::answer_turn
