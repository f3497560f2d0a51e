/*
 * Builds and parses the names of autopilot's forks and clips commands to one line;
 * `parent_of_fork` reads back any name `fork_name` makes from a non-empty base, and also accepts a
 * leading '+' or leading zeros in the number.
 */
#include "app/autopilot/forks.hpp"

#include <limits>

#include <fmt/format.h>

#include "support/unicode.hpp"

namespace lorimet::autopilot {

namespace unicode = support::unicode;

std::string fork_name(std::string_view base, std::uint64_t n) {
  return fmt::format("{}{}/{}", kForkPrefix, base, n);
}

namespace {

// An unsigned 64-bit decimal: an optional '+', then at least one digit, digits only.
bool is_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before passing 2^64−1: for a last digit 6 the limit is (18446744073709551615−6)/10 =
    // 1844674407370955160, so "18446744073709551616" fails on its last digit.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

std::optional<std::string> parent_of_fork(std::string_view branch) {
  if (!branch.starts_with(kForkPrefix)) return std::nullopt;
  const std::string_view rest = branch.substr(kForkPrefix.size());
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  if (!is_number(rest.substr(slash + 1))) return std::nullopt;
  return std::string(rest.substr(0, slash));
}

std::string clip_action(std::string_view command) {
  std::string folded = unicode::fold_white_space(command);
  if (unicode::scalar_count(folded) <= kActionChars) return folded;
  // 79 scalars plus the ellipsis make 80, so a 100-character command keeps its first 79.
  std::string out(unicode::cut_scalars(folded, kActionChars - 1));
  out += "\u2026";
  return out;
}

bool is_fork_branch(std::string_view branch) { return branch.starts_with(kForkPrefix); }

}  // namespace lorimet::autopilot
