// Judging a step: by the project's check command, or by what the event says of the command.
#include <algorithm>

#include "app/autopilot_hook/hook.hpp"
#include "app/autopilot_hook/lines.hpp"
#include "app/board/plans/acceptance.hpp"

namespace lorimet::autopilot_hook {
namespace {

namespace json = support::json;

// Turns an absent optional into JSON null, so every member `fields` writes is present in the body.
template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

Verdict judged(std::string_view outcome, std::optional<std::int64_t> exit_code,
               std::optional<std::string> line) {
  Verdict v;
  v.outcome = outcome;
  v.exit_code = exit_code;
  v.last_line = std::move(line);
  return v;
}
// A pass always carries exit code 0, even when the event itself reported none.
Verdict passed() { return judged("passed", 0, std::nullopt); }

}  // namespace

std::optional<Verdict> Verdict::by_check(const std::filesystem::path& root,
                                         const autopilot::config::Config& settings) {
  if (!settings.check) return std::nullopt;
  // A configured limit of 0 becomes 1 second, and one above kMaxTimeoutSeconds becomes that
  // maximum; the clamped value is what the verdict reports.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(settings.timeout_seconds, 1, autopilot::config::kMaxTimeoutSeconds);
  const board::plans::Acceptance ran =
      board::plans::run(root, *settings.check, std::chrono::seconds(static_cast<std::int64_t>(limit)));
  Verdict v;
  // Exit 0 after the limit ran out still fails, and so does a run that gave no exit code at all.
  v.outcome = ran.exit_code && *ran.exit_code == 0 && !ran.timed_out ? "passed" : "failed";
  v.check = *settings.check;
  if (ran.exit_code) v.exit_code = *ran.exit_code;
  v.timed_out = ran.timed_out;
  v.timeout_seconds = limit;
  v.last_line = autopilot_hook::last_line(ran.output);
  return v;
}

Verdict Verdict::by_outcome(const Input& input) {
  // A reported error outweighs any output or exit code the event also carries.
  if (input.error) {
    return judged("failed", exit_code_of(*input.error), autopilot_hook::last_line(*input.error));
  }
  const std::string_view output = input.output ? std::string_view(*input.output) : "";
  if (const auto wrapped = wrapped_exit_of(output)) {
    if (*wrapped == 0) return passed();
    // The last line is the wrapper's own "exit: N", so the line above it is kept: output
    // "boom\nexit: 2" fails with 2 and "boom".
    return judged("failed", *wrapped, last_lines(output).above);
  }
  if (input.exit_code) {
    if (*input.exit_code == 0) return passed();
    return judged("failed", *input.exit_code, autopilot_hook::last_line(output));
  }
  // An event with no error, wrapper line or exit code passes.
  return passed();
}

Verdict Verdict::none() { return judged("none", std::nullopt, std::nullopt); }

void Verdict::fields(json::Value& body) const {
  body["outcome"] = outcome;
  body["check"] = or_null(check);
  body["exit_code"] = or_null(exit_code);
  body["timed_out"] = timed_out;
  body["timeout_seconds"] = or_null(timeout_seconds);
  body["last_line"] = or_null(last_line);
}

}  // namespace lorimet::autopilot_hook
