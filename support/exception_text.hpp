#pragma once
// What a caught exception says, for a log line or a failure line.
#include <exception>
#include <string>
#include <string_view>

namespace lorimet::support {

// "out of memory" for a failed allocation; otherwise `prefix` and then the exception's what(),
// or `unknown` for one that is not a std::exception; "no exception" for a null pointer.
std::string exception_text(const std::exception_ptr& e, std::string_view prefix = {},
                           std::string_view unknown = "an exception that says nothing");

}  // namespace lorimet::support
