/*
 * Writes a data command's result and turns a refused task into the command's failure. emit prints
 * the result, and refusal decides whether the result is a refusal and builds its text. finish
 * combines them: it prints unless the result is a refusal shown to a person, then returns the
 * refusal or a write failure.
 */
#include "app/run/emit.hpp"

#include "app/exec/task.hpp"
#include "app/render/result.hpp"
#include "app/run/context.hpp"
#include "support/json.hpp"
#include "support/json_lenient.hpp"

namespace lorimet::run {

std::expected<void, std::string> emit(support::stdout_lock::Locked& out,
                                      const cli::Command& command,
                                      const exec::Outcome& outcome, bool json,
                                      const style::Style& style) {
  // JSON mode ignores the style and the command: the whole value goes out as one compact line.
  if (json) return out.write(support::json::compact(outcome.json) + "\n");
  for (const std::string& line : render::lines(render::Command::of(command), outcome, style))
    if (auto written = out.write(line + "\n"); !written) return written;
  return {};
}

std::optional<std::string> refusal(const cli::Command& command, const exec::Outcome& outcome) {
  if (!command.is<cli::Command::Task>()) return std::nullopt;
  // Only the result member is inspected; a task whose result is not a refusal prints normally.
  if (!exec::task_refused(support::json::lenient::member(outcome.json, "result")))
    return std::nullopt;
  // Holders' names and keys come from other clients: on a terminal they show no controls.
  const style::Style st = style::Style::make_with(style::Surroundings::here().for_stderr(),
                                                  style::ColorChoice::Never, false, std::nullopt);
  std::string text;
  for (const std::string& line : outcome.lines) {
    if (!text.empty()) text += '\n';
    text += st.safe(line, false);
  }
  return text;
}

std::expected<void, std::string> finish(support::stdout_lock::Locked& out,
                                        const cli::Command& command,
                                        const exec::Outcome& outcome, bool json,
                                        const style::Style& style) {
  std::optional<std::string> refused = refusal(command, outcome);
  // A refusal without --json prints nothing here; its lines reach the caller as the error instead.
  if (!refused || json)
    if (auto written = emit(out, command, outcome, json, style); !written)
      return std::unexpected(io_err(written.error()));
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

}  // namespace lorimet::run
