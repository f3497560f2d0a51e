// Parses arbitrary bytes as a policy file; a file that parses is combined and reported.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/guard/policy.hpp"
#include "support/json.hpp"

// Inputs that fail to parse only have their error text built; a parsed file is combined, then
// summarised, serialised and asked for each feature's refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = lorimet::guard::policy::parse("/etc/lorimet/policy.toml", text);
  if (!file) {
    (void)file.error().text();
    return 0;
  }
  // The same parsed file is passed twice, as the main file and as an extra under another path, so
  // combine merges identical settings.
  const lorimet::guard::policy::Policy policy =
      lorimet::guard::policy::combine("/etc/lorimet/policy.toml", *file,
                               std::pair<std::string, lorimet::guard::policy::File>{"/x.toml", *file});
  (void)policy.summary();
  (void)lorimet::support::json::compact(policy.to_json());
  for (auto f : lorimet::guard::policy::kFeatures) (void)policy.refusal(f);
  return 0;
}
