// Feeds arbitrary text to the endpoint reader. A record that reads must render to text that
// reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/persist/lock.hpp"

namespace lock = lorimet::persist::lock;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = lock::parse_endpoint(text);
  if (e) {
    auto again = lock::parse_endpoint(e->render());
    if (!again || *again != *e) std::abort();
  }
  return 0;
}
