#include "app/run/emit.hpp"

#include "app/render/result.hpp"
#include "support/json.hpp"

namespace lorimet::run {

std::expected<void, std::string> emit(support::stdout_lock::Locked& out,
                                      const cli::Command& command,
                                      const exec::Outcome& outcome, bool json,
                                      const style::Style& style) {
  if (json) return out.write(support::json::compact(outcome.json) + "\n");
  for (const std::string& line : render::lines(render::Command::of(command), outcome, style))
    if (auto written = out.write(line + "\n"); !written) return written;
  return {};
}

}  // namespace lorimet::run
