// Reads arbitrary bytes as a command's wire form; whatever reads, written and read again,
// gives an equal command. The one exception is an importance past the 32-bit range, which
// reads as an infinity that is written as null: such a command is unsendable, and skipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/cli/command.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cli = lorimet::cli;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = cli::Command::from_json(text);
  if (!c || cli::unsendable(*c)) return 0;
  auto back = cli::Command::from_json(lorimet::support::json::compact(c->to_json()));
  if (!back || *back != *c) std::abort();
  return 0;
}
