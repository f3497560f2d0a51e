#pragma once
// The daemon's log is its standard error (lorimet-daemon.log when a client started it): one line
// per event, "lorimet: {text}", written whole under the standard-error lock. A fault that the
// daemon survives (a handler or job that threw) is written here, with what it cost.
#include <exception>
#include <string>
#include <string_view>

namespace lorimet::daemon {

void log_line(std::string_view text);

// What a caught exception says: its what(), "out of memory" for a failed allocation, or "an
// exception that says nothing" for one that is not a std::exception.
std::string exception_text(const std::exception_ptr& e);

}  // namespace lorimet::daemon
