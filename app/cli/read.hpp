#pragma once
// Taking typed values out of matches, one id at a time. A value that is missing or of
// another kind than the reader asks for is an error of the missing-required-argument or
// invalid-value kind; its `text` is bare until the caller renders it with a usage
// (help::make_error with the kind and message).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/matches.hpp"
#include "app/cli/parse_error.hpp"

namespace lorimet::cli::read {

// An error of `kind` whose text is the bare "error: {message}" line.
Error bare(ErrorKind kind, std::string message);
Error missing(std::string_view id);

template <typename T>
[[nodiscard]] std::expected<std::optional<T>, Error> optional(Matches& m, std::string_view id);

template <typename T>
[[nodiscard]] std::expected<T, Error> required(Matches& m, std::string_view id) {
  auto v = optional<T>(m, id);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(missing(id));
  return std::move(**v);
}

// Every text of a repeatable argument, in the order given.
[[nodiscard]] std::expected<std::vector<std::string>, Error> texts(Matches& m, std::string_view id);
// A flag: false when it has no value at all.
[[nodiscard]] std::expected<bool, Error> flag(Matches& m, std::string_view id);

extern template std::expected<std::optional<std::string>, Error> optional<std::string>(Matches&, std::string_view);
extern template std::expected<std::optional<std::uint64_t>, Error> optional<std::uint64_t>(Matches&, std::string_view);
extern template std::expected<std::optional<float>, Error> optional<float>(Matches&, std::string_view);
extern template std::expected<std::optional<double>, Error> optional<double>(Matches&, std::string_view);
extern template std::expected<std::optional<bool>, Error> optional<bool>(Matches&, std::string_view);

}  // namespace lorimet::cli::read
