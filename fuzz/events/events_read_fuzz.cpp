// Feeds arbitrary bytes (a line of the daemon's event stream, as `watch` reads it) to the event
// reader. An event that reads must write JSON that reads back to the same event, and writing
// it again must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/events/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lorimet::events::Event;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = Event::read(text);
  if (!event) return 0;
  const std::string json = event->json();
  auto again = Event::read(json);
  // Invalid UTF-8 is replaced on writing, so compare the second round with the first.
  if (!again) std::abort();
  if (again->json() != json) std::abort();
  return 0;
}
