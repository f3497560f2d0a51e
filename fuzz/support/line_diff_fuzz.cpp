// Two texts cut from the input at its first NUL: the edit script visits every line of each
// once, in order, and rebuilds the new text; the unified diff is produced without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "support/line_diff.hpp"

namespace line_diff = lorimet::support::line_diff;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view a = input.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
  const auto old_lines = line_diff::lines(a);
  const auto new_lines = line_diff::lines(b);
  std::size_t next_a = 0;
  std::size_t next_b = 0;
  for (const line_diff::Step& s : line_diff::script(old_lines, new_lines)) {
    if (s.kind != line_diff::Step::Add && s.a != next_a++) std::abort();
    if (s.kind != line_diff::Step::Remove && s.b != next_b++) std::abort();
    if (s.kind == line_diff::Step::Keep && old_lines[s.a] != new_lines[s.b]) std::abort();
  }
  if (next_a != old_lines.size() || next_b != new_lines.size()) std::abort();
  const std::string patch = line_diff::unified(a, b, "a/f", "b/f", 3);
  if ((a == b) != patch.empty()) std::abort();
  return 0;
}
