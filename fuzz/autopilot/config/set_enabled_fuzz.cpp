// Arbitrary bytes as a project file to switch: whenever set_enabled gives a text, that text is
// TOML whose top-level `enabled` is the value asked for, and switching it again to the same
// value changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <toml++/toml.h>

#include "app/autopilot/config/config.hpp"

namespace config = lorimet::autopilot::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool on = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto out = config::set_enabled(text, on);
  if (!out) return 0;
  try {
    const toml::table t = toml::parse(*out);
    const toml::node* enabled = t.get("enabled");
    if (enabled == nullptr || enabled->value<bool>() != on) std::abort();
  } catch (const toml::parse_error&) {
    std::abort();
  }
  const auto again = config::set_enabled(*out, on);
  if (!again || *again != *out) std::abort();
  return 0;
}
