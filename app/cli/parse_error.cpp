/*
 * Cuts the rendered error text at its first newline and trims surrounding white space.
 */
#include "app/cli/parse_error.hpp"

#include "support/unicode.hpp"

namespace lorimet::cli {

std::string Error::first_line() const {
  const auto nl = text.find('\n');
  return support::unicode::trim_white_space(std::string_view(text).substr(0, nl));
}

}  // namespace lorimet::cli
