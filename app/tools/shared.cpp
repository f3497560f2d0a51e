/*
 * Gives every new shared state a system clock for the board.
 */
#include "app/tools/shared.hpp"

namespace lorimet::tools {

Shared::Shared() { board.clock = std::make_shared<board::SystemClock>(); }

std::shared_ptr<Shared> Shared::in_memory() { return std::make_shared<Shared>(); }

}  // namespace lorimet::tools
