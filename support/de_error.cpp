/*
 * Builds the fixed error texts that the record readers report. Each Unexpected factory makes the
 * phrase for what was found, and invalid_type or invalid_value wrap that phrase with what was
 * expected. one_of joins the allowed names for unknown_field and unknown_variant, and at appends a
 * position to any finished message.
 */
#include "support/de_error.hpp"

#include <fmt/format.h>

#include <vector>

#include "support/display.hpp"
#include "support/json.hpp"

namespace lorimet::support::de {

Unexpected Unexpected::boolean(bool b) {
  return Unexpected(b ? "boolean `true`" : "boolean `false`");
}
Unexpected Unexpected::unsigned_int(std::uint64_t v) {
  return Unexpected(fmt::format("integer `{}`", v));
}
// Signed and unsigned values share the same integer wording, so the reader's own number type never
// shows in the text.
Unexpected Unexpected::signed_int(std::int64_t v) {
  return Unexpected(fmt::format("integer `{}`", v));
}
// Goes through json::number_text so that a float reads as it would in JSON.
Unexpected Unexpected::floating(double v) {
  return Unexpected(fmt::format("floating point `{}`", json::number_text(v)));
}
Unexpected Unexpected::str(std::string_view s) {
  return Unexpected("string " + display::debug_str(s));
}
Unexpected Unexpected::null() { return Unexpected("null"); }
Unexpected Unexpected::unit() { return Unexpected("unit value"); }
Unexpected Unexpected::seq() { return Unexpected("sequence"); }
Unexpected Unexpected::map() { return Unexpected("map"); }
Unexpected Unexpected::other(std::string text) { return Unexpected(std::move(text)); }

std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.text(), expected);
}
std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.text(), expected);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}
std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

// Wording depends on the count: none gives "nothing", two give "`a` or `b`", and three or more
// give "one of `a`, `b`, `c`", with a comma before every name but the first.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  // An empty list is stated outright, rather than letting one_of produce "expected nothing".
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, one_of(expected));
}
// Lets callers pass a braced list of names; the span views the list's own storage and is used only
// during this call.
std::string unknown_field(std::string_view name,
                          std::initializer_list<std::string_view> expected) {
  return unknown_field(name, std::span<const std::string_view>(expected.begin(), expected.size()));
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}
std::string unknown_variant(std::string_view name,
                            std::initializer_list<std::string_view> expected) {
  return unknown_variant(name,
                         std::span<const std::string_view>(expected.begin(), expected.size()));
}

// Plural whenever n is not 1, so 0 gives "0 elements".
std::string struct_with_elements(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

std::string at(std::string_view message, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace lorimet::support::de
