#pragma once
// The daemon's log is its standard error (lorimet-daemon.log when a client started it): one line
// per event, "lorimet: {text}", written whole under the standard-error lock. A fault that the
// daemon survives (a handler or job that threw) is written here, with what it cost.
#include <string_view>

#include "support/exception_text.hpp"

namespace lorimet::daemon {

void log_line(std::string_view text);

// What a caught exception says (support/exception_text.hpp), for the lines above.
using support::exception_text;

}  // namespace lorimet::daemon
