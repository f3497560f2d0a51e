// Arbitrary bytes as a project file: decoding never crashes, and a usable file's settings keep
// their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/autopilot/config/config.hpp"
#include "support/unicode.hpp"

namespace config = lorimet::autopilot::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // `read` refuses text that is not UTF-8 before decoding it.
  if (!lorimet::support::unicode::valid_utf8(text)) return 0;
  const config::Read read = config::resolve("lorimet-autopilot.toml", text);
  if (const auto* c = std::get_if<config::Config>(&read)) {
    if (c->timeout_seconds < 1 || c->timeout_seconds > config::kMaxTimeoutSeconds) std::abort();
    if (c->max_files < 1) std::abort();
    if (c->check && (c->check->empty() || c->check->find('\n') != std::string::npos)) std::abort();
  } else if (const auto* u = std::get_if<config::Unusable>(&read)) {
    if (!u->message.starts_with("lorimet-autopilot.toml")) std::abort();
  } else {
    std::abort();  // text is never absent
  }
  return 0;
}
