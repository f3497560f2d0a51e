#pragma once
// The query string of a Brain data route, read into names and values.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lorimet::brain {

class Query {
 public:
  // Pairs split on "&" (empty pieces dropped), name and value on the first "=" (no "=": an
  // empty value), both percent-decoded with "+" read as a space; a "%" not followed by two hex
  // digits stays as it is, and bytes that are not UTF-8 become U+FFFD. A repeated name keeps
  // its last value.
  static Query parse(std::string_view text);

  std::optional<std::string_view> get(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& all() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace lorimet::brain
