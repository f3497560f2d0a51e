#pragma once
// Readers for text a person typed: one metadata pair, a comma-separated vector, and one
// batch-script line cut into words the way a small shell would. Pure functions; every
// failure is a returned message that the caller puts its own context in front of.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorimet::cli {

// KEY=VALUE split at the first `=`; the key must not be empty, nothing is trimmed.
[[nodiscard]]
std::expected<std::pair<std::string, std::string>, std::string> parse_meta(std::string_view text);

// Comma-separated 32-bit floats; blanks around pieces and empty pieces are ignored.
[[nodiscard]] std::expected<std::vector<float>, std::string> parse_vector(std::string_view text);

// Words of one line: white space separates, apostrophes and double quotes group, a backslash
// takes the next character literally (outside quotes and inside double quotes). Invalid
// UTF-8 is read lossily.
[[nodiscard]]
std::expected<std::vector<std::string>, std::string> split_line(std::string_view line);

}  // namespace lorimet::cli
