// Reads arbitrary bytes as the JSON list of planned tasks; what reads writes back to the same
// tasks.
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
  (void)plans::task_from_json(text);
  auto tasks = plans::tasks_from_json(text);
  if (!tasks) return 0;
  auto back = plans::tasks_from_value(plans::to_json(*tasks));
  if (!back || *back != *tasks) std::abort();
  if (!plans::check_shape(*tasks)) (void)plans::check_graph(*tasks, {});
  return 0;
}
