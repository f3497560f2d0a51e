/*
 * Builds bare errors and reads one id's typed values: no value is an empty optional, while several
 * values or one of the wrong type is an invalid-value error.
 */
#include "app/cli/read.hpp"

#include <fmt/format.h>

namespace lorimet::cli::read {

Error bare(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  // This is formatted before message is moved into e.message, so both fields hold the message.
  e.text = fmt::format("error: {}\n", message);
  e.message = std::move(message);
  return e;
}

namespace {

// An invalid-value error that names the id but not the value.
Error mismatched(std::string_view id) {
  return bare(ErrorKind::invalid_value, fmt::format("mismatched types for the argument {}", id));
}

}  // namespace

Error missing(std::string_view id) {
  return bare(ErrorKind::missing_required_argument,
              fmt::format("the following required argument was not provided: {}", id));
}

template <typename T>
std::expected<std::optional<T>, Error> optional(Matches& m, std::string_view id) {
  auto values = m.take(id);
  if (values.empty()) return std::optional<T>{};
  if (values.size() > 1) {
    return std::unexpected(bare(ErrorKind::invalid_value,
                                fmt::format("the argument {} holds more than one value", id)));
  }
  // get_if yields null when the single value holds a different alternative than T, for example
  // text where a u64 was asked for.
  auto* v = std::get_if<T>(&values.front());
  if (!v) return std::unexpected(mismatched(id));
  return std::optional<T>(std::move(*v));
}

// These explicit instantiations cover the five types the header declares extern; any other T has
// no definition to link against.
template std::expected<std::optional<std::string>, Error> optional<std::string>(Matches&, std::string_view);
template std::expected<std::optional<std::uint64_t>, Error> optional<std::uint64_t>(Matches&, std::string_view);
template std::expected<std::optional<float>, Error> optional<float>(Matches&, std::string_view);
template std::expected<std::optional<double>, Error> optional<double>(Matches&, std::string_view);
template std::expected<std::optional<bool>, Error> optional<bool>(Matches&, std::string_view);

std::expected<std::vector<std::string>, Error> texts(Matches& m, std::string_view id) {
  std::vector<std::string> out;
  // A repeatable id with no values gives an empty vector, not an error; one non-text value fails
  // the whole read.
  for (auto& v : m.take(id)) {
    auto* s = std::get_if<std::string>(&v);
    if (!s) return std::unexpected(mismatched(id));
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<bool, Error> flag(Matches& m, std::string_view id) {
  auto v = optional<bool>(m, id);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(false);
}

}  // namespace lorimet::cli::read
