#include "support/env.hpp"

#include <cstdlib>

#include "support/unicode.hpp"

namespace lorimet::support::env {

std::optional<std::string> RealEnv::get(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (!unicode::valid_utf8(text)) return std::nullopt;
  return text;
}

bool RealEnv::is_set(std::string_view name) const {
  return std::getenv(std::string(name).c_str()) != nullptr;
}

}  // namespace lorimet::support::env
