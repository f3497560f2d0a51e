/*
 * Resolves both paths through the file system and compares them element by element to decide
 * whether a file about to be edited lies under its base, and words the refusal shown when it does
 * not.
 */
#include "app/clients/init/inside.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace lorimet::clients::init {

namespace fs = std::filesystem;

bool leads_outside(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  const fs::path real_base = fs::canonical(base, ec);
  if (ec) return true;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return true;
  // Comparing elements rather than strings keeps "/repo-other" from counting as inside "/repo"; a
  // target shorter than the base is outside.
  const auto [in_base, in_path] =
      std::mismatch(real_base.begin(), real_base.end(), real.begin(), real.end());
  // An empty last element stands for a trailing separator ("/" as the base).
  return in_base != real_base.end() && !in_base->empty();
}

std::string outside_refusal(std::string_view shown, std::string_view where) {
  return fmt::format("{} is a link that leads outside {}, so Lorimet will not edit it", shown,
                     where);
}

}  // namespace lorimet::clients::init
