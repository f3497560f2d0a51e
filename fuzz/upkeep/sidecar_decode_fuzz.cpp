// The sidecar decoder must refuse or accept any bytes without crashing, and whatever it
// accepts must encode to a document that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/upkeep/sidecar/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorimet::upkeep::sidecar;
  auto d = decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  const std::string once = encode(*d);
  auto again = decode(once);
  if (!again || !(*again == *d) || encode(*again) != once) std::abort();
  return 0;
}
