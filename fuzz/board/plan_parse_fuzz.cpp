// Parses arbitrary bytes as a plan file; tasks that parse go through the JSON form and back,
// and through the graph check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/board/plans/checks.hpp"
#include "app/board/plans/plan.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace plans = lorimet::board::plans;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)plans::read_toml(text);
  auto tasks = plans::parse(text);
  if (!tasks) return 0;
  auto back = plans::tasks_from_json(lorimet::support::json::compact(plans::to_json(*tasks)));
  if (!back || *back != *tasks) std::abort();
  (void)plans::check_alone(*tasks);
  return 0;
}
