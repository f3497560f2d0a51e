// Withholds arbitrary bytes as autopilot's records do: no crash, no hang, and a result that
// passes every rule and holds nothing more to withhold; a client's name is kept as given only
// when nothing in it was withheld.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/guard/secrets.hpp"

namespace secrets = lorimet::guard::secrets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string kept = secrets::withhold(text);
  if (secrets::withhold(kept) != kept) std::abort();
  if (secrets::check("text", kept, {})) std::abort();
  const std::string name = secrets::client_name(text);
  if (name != (kept == text ? std::string(text) : std::string(secrets::kUnnamedClient))) std::abort();
  return 0;
}
