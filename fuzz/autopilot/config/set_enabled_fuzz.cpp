// Arbitrary bytes as a project file to switch. `on` either refuses or gives TOML whose top-level
// `enabled` is true. `off` is never refused: its text is TOML whose `enabled` is false, unless
// the file was unusable already (not TOML, or `enabled` as a table), where it may stay unusable
// but never reads back another value. Switching the answer again to the same value changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <toml++/toml.h>

#include "app/autopilot/config/config.hpp"

namespace config = lorimet::autopilot::config;

namespace {

std::optional<toml::table> parsed(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool on = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto out = config::set_enabled(text, on);
  if (!out) {
    if (!on) std::abort();
    return 0;
  }
  if (const auto t = parsed(*out)) {
    const toml::node* enabled = t->get("enabled");
    if (enabled == nullptr || enabled->value<bool>() != on) std::abort();
  } else {
    const auto before = parsed(text);
    const bool unusable = !before || (before->get("enabled") && before->get("enabled")->is_table());
    if (on || !unusable) std::abort();
  }
  const auto again = config::set_enabled(*out, on);
  if (!again || *again != *out) std::abort();
  return 0;
}
