/*
 * Reads environment variables as UTF-8 text. text drops values that are unset or not valid UTF-8,
 * and RealEnv::get also treats an empty value as unset.
 */
#include "support/env.hpp"

#include <cstdlib>

#include "support/unicode.hpp"

namespace lorimet::support::env {

std::optional<std::string> text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string t(value);
  if (!unicode::valid_utf8(t)) return std::nullopt;
  return t;
}

std::optional<std::string> RealEnv::get(std::string_view name) const {
  auto t = text(name);
  if (t && t->empty()) return std::nullopt;
  return t;
}

// Counts any value as set, even an empty one or one that is not valid UTF-8.
bool RealEnv::is_set(std::string_view name) const {
  return std::getenv(std::string(name).c_str()) != nullptr;
}

}  // namespace lorimet::support::env
