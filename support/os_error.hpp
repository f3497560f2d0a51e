#pragma once
// The one formatter for operating-system failures.
#include <string>
#include <string_view>

namespace lorimet::support {

// "{strerror text} (os error {errno})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// A file that was expected to hold UTF-8 text and does not.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace lorimet::support
