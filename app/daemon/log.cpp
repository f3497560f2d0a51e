/*
 * Builds the whole prefixed line first, so that it goes out as one write under the lock.
 */
#include "app/daemon/log.hpp"

#include <fmt/format.h>

#include "support/stderr.hpp"

namespace lorimet::daemon {

void log_line(std::string_view text) { support::stderr_lock::write(fmt::format("lorimet: {}\n", text)); }

}  // namespace lorimet::daemon
