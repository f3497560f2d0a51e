#pragma once
// The last two non-blank lines of a text, trimmed (lines end at "\n"; white space, a "\r"
// included, is trimmed from both ends of each).
#include <optional>
#include <string>
#include <string_view>

namespace lorimet::autopilot_hook {

struct LastLines {
  std::optional<std::string> last;
  std::optional<std::string> above;  // the non-blank line before `last`
};
LastLines last_lines(std::string_view text);

}  // namespace lorimet::autopilot_hook
