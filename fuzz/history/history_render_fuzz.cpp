// Feeds arbitrary bytes, read as JSON the way a history description from a daemon is read, to
// the tree drawing with every combination of colour, Unicode and terminal: it must never throw
// or crash, and with colour off no escape byte may appear unless the input held one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/history/history.hpp"
#include "support/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace jr = lorimet::support::json_read;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  jr::Reader reader(text);
  lorimet::history::Value graph;
  if (!reader.value(graph) || !reader.finish()) return 0;
  const bool escapes = text.find('\x1b') != std::string_view::npos ||
                       text.find("\\u001b") != std::string_view::npos ||
                       text.find("\\u001B") != std::string_view::npos;
  for (int bits = 0; bits < 8; ++bits) {
    lorimet::style::Style st;
    st.color = bits & 1;
    st.unicode = bits & 2;
    st.terminal = bits & 4;
    try {
      for (const auto& line : lorimet::history::render(graph, st))
        if (!st.color && (st.terminal || !escapes) && line.find('\x1b') != std::string::npos)
          std::abort();
    } catch (...) {
      std::abort();
    }
  }
  return 0;
}
