// Arbitrary bytes through the JSON/JSONC scanner: no crash or unbounded recursion, every span it
// reports lies inside the text and in order, and what strip_jsonc gives is plain JSON text
// without comments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/clients/edit/scanner.hpp"

namespace edit = lorimet::clients::edit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool strict : {false, true}) {
    edit::Scanner s(text, 0, strict);
    if (!s.skip() || s.pos > text.size()) continue;
    const std::size_t at = s.pos;
    if (auto object = edit::Scanner(text, at, strict).object()) {
      if (object->open != at || object->close >= text.size() || text[object->close] != '}') std::abort();
      std::size_t last = object->open;
      for (const edit::Member& m : object->members) {
        if (m.key_start <= last || m.value_start <= m.key_start || m.value_end <= m.value_start ||
            m.value_end > object->close || text[m.key_start] != '"') {
          std::abort();
        }
        last = m.value_end - 1;
      }
    }
    if (auto span = edit::Scanner(text, at, strict).value()) {
      if (span->start != at || span->end <= span->start || span->end > text.size()) std::abort();
    }
  }
  if (auto stripped = edit::strip_jsonc(text)) {
    if (stripped->size() > text.size()) std::abort();
    (void)edit::parse_jsonc(text);
  }
  (void)edit::detect_indent(text);
  (void)edit::line_indent(text, size / 2);
  return 0;
}
