#include "app/cli/command.hpp"

#include <cmath>

#include "core/error.hpp"

namespace lorimet::cli {

std::optional<std::string> unsendable(const Command& c) {
  if (const auto* put = c.get_if<Command::Put>())
    if (put->importance && !std::isfinite(*put->importance))
      return lorimet::core::error::Error{lorimet::core::error::Error::BadImportance{*put->importance}}
          .to_string();
  return std::nullopt;
}

}  // namespace lorimet::cli
