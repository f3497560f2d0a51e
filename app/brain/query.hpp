#pragma once
// The query string of a Brain data route, read into names and values.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/brain/route.hpp"

namespace lorimet::brain {

namespace query_texts {
// Placeholders: the parameter's name, its value as sent.
inline constexpr std::string_view kNotANumber = "`{}` must be a whole number, got `{}`";
}  // namespace query_texts

// One name or value of a query: "+" is a space, "%" and two hex digits (either case) the byte
// they denote; any other "%" stays as it is. Bytes that do not form UTF-8 become U+FFFD.
std::string decode(std::string_view text);

class Query {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  // Pieces split on "&" (empty pieces dropped), name and value on the first "=" (no "=": an
  // empty value), each decoded on its own, so an encoded "=" or "&" stays text. A repeated
  // name keeps its last value. Never fails.
  static Query parse(std::string_view text);

  // The value; a parameter sent with an empty value counts as absent.
  std::optional<std::string_view> get(std::string_view name) const;
  // Absent (or empty), or an optional "+" and decimal digits within 64 unsigned bits; anything
  // else is the 400 error naming the parameter and its value.
  [[nodiscard]]
  std::expected<std::optional<std::uint64_t>, Error> number(std::string_view name) const;

  const Map& all() const { return values_; }

 private:
  Map values_;
};

}  // namespace lorimet::brain
