#pragma once
// The error texts of the record readers, shared by the JSON record reader (support/json_read.hpp)
// and the TOML record readers, so every configuration and data file reports faults alike:
//
//   missing field `x`
//   duplicate field `x`
//   unknown field `x`, expected one of `a`, `b`, `c`      (`a` or `b` for two, `a` for one)
//   unknown field `x`, there are no fields
//   unknown variant `x`, expected one of `a`, `b`, `c`
//   invalid type: integer `3`, expected a string
//   invalid type: string "a", expected u64
//   invalid type: null, expected a boolean
//   invalid value: integer `-1`, expected u64
//   invalid length 0, expected struct Foo with 2 elements
//   <message> at line L column C
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace lorimet::support::de {

// What was found where something else was expected; its text is the part after
// "invalid type: " / "invalid value: ".
class Unexpected {
 public:
  static Unexpected boolean(bool b);           // boolean `true`
  static Unexpected unsigned_int(std::uint64_t v);  // integer `3`
  static Unexpected signed_int(std::int64_t v);     // integer `-3`
  static Unexpected floating(double v);        // floating point `3.5` (JSON float layout)
  static Unexpected str(std::string_view s);   // string "a\"b" (debug-escaped)
  static Unexpected null();                    // null
  static Unexpected unit();                    // unit value
  static Unexpected seq();                     // sequence
  static Unexpected map();                     // map
  static Unexpected other(std::string text);   // any text as is
  const std::string& text() const { return text_; }

 private:
  explicit Unexpected(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_field(std::string_view name, std::initializer_list<std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name,
                            std::initializer_list<std::string_view> expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
// "struct Foo with 1 element" / "struct Foo with 3 elements"
std::string struct_with_elements(std::string_view name, std::size_t n);
// message + " at line L column C"
std::string at(std::string_view message, std::size_t line, std::size_t column);

}  // namespace lorimet::support::de
