// Feeds arbitrary bytes, read as JSON, as the result value of every command that renders from
// JSON, with colour, Unicode, a terminal width and `full` on and off: nothing may throw or
// crash, and a result shown on a terminal carries no escape byte with colour off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/render/result.hpp"
#include "support/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace jr = lorimet::support::json_read;
  namespace render = lorimet::render;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  jr::Reader reader(text);
  render::Outcome outcome;
  if (!reader.value(outcome.json) || !reader.finish()) return 0;
  outcome.lines = {std::string(text.substr(0, 64)), "second line"};
  const render::Command commands[] = {
      {"ls"},          {"ls", true}, {"at"},    {"at", false, false, true},
      {"fork"},        {"merge"},    {"discard"}, {"facts"},
      {"stats"},       {"branches"}, {"log"},   {"log", false, true},
      {"diff"},        {"get"},
  };
  for (int bits = 0; bits < 16; ++bits) {
    lorimet::style::Style st;
    st.color = bits & 1;
    st.unicode = bits & 2;
    st.terminal = bits & 4;
    if (bits & 8) st.width = static_cast<std::size_t>(size % 100);
    for (const render::Command& c : commands) {
      try {
        for (const auto& line : render::lines(c, outcome, st))
          if (!st.color && st.terminal && line.find('\x1b') != std::string::npos) std::abort();
      } catch (...) {
        std::abort();
      }
    }
  }
  return 0;
}
