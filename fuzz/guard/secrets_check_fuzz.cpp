// Checks arbitrary bytes against the compiled credential rules: no crash, no hang, and a
// reported position that lies inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/guard/secrets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const lorimet::guard::secrets::Loaded loaded = lorimet::guard::secrets::load();
  if (!loaded) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto found = lorimet::guard::secrets::check_against(*loaded, "value", text, {});
  if (found) {
    std::uint64_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (found->line < 1 || found->line > lines || found->column < 1 || found->column > size + 1) {
      std::abort();
    }
    (void)lorimet::guard::secrets::Refused{*found}.text();
  }
  (void)lorimet::guard::secrets::looks_random(text);
  return 0;
}
