#include "support/os_error.hpp"

#include <string.h>

#include <fmt/format.h>

namespace lorimet::support {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe a static string, maybe buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace lorimet::support
