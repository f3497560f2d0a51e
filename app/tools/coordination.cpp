#include "app/tools/coordination.hpp"

#include <array>

#include "app/persist/namespace.hpp"

namespace lorimet::tools {

bool coordination_key(std::string_view key) {
  // The kinds of board::task_key and handoff::note_prefix; checked against them by the tests.
  static constexpr std::array<std::string_view, 2> kKinds = {"task:", "handoff:"};
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view rest = key.substr(colon + 1);
  bool kind = false;
  for (std::string_view k : kKinds) kind = kind || rest.starts_with(k);
  return kind && !persist::namespace_::validate(key.substr(0, colon));
}

}  // namespace lorimet::tools
