#include "app/demo/demo.hpp"

#include <utility>
#include <vector>

#include "app/demo/agent.hpp"
#include "app/demo/interrupt.hpp"
#include "app/demo/session.hpp"
#include "app/guard/policy.hpp"
#include "support/stop_signals.hpp"

namespace lorimet::demo {

std::expected<std::pair<std::string, std::string>, std::string> agent_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    std::string_view piece =
        text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    const auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (names.size() < 2) return std::unexpected("--agents needs two names, separated by a comma");
  return std::pair{std::move(names[0]), std::move(names[1])};
}

std::expected<void, std::string> run(const Writer& out, const Options& options,
                                     const style::Style& style) {
  if (!guard::policy::allows(guard::policy::Feature::Brain))
    return std::unexpected(guard::policy::refusal(guard::policy::Feature::Brain));
  std::pair<std::string, std::string> names;
  if (options.agents) {
    auto given = agent_names(*options.agents);
    if (!given) return std::unexpected(std::move(given.error()));
    names = std::move(*given);
  } else {
    names = demo::default_pair();
  }
  Interrupt interrupt;
  // From here on, SIGINT, SIGTERM and SIGHUP end the demo through its ending; the watch is
  // undone (dispositions restored, thread joined) when this function returns.
  support::stop_signals::Watch signals([&interrupt] { interrupt.trigger(); });
  return run_session(out, options, style, std::move(names), interrupt);
}

}  // namespace lorimet::demo
