#pragma once
// Strict readers for the numbers a person types on the command line. Every numeric option,
// the embedding lists and the negative-number test of the argument matcher share them, so a
// number reads the same wherever it is typed.
#include <cstdint>
#include <optional>
#include <string_view>

namespace lorimet::cli::numbers {

// Decimal digits with an optional leading `+`, leading zeros allowed; no blanks, `-`,
// fraction or exponent. Nullopt when the text is not such a number or exceeds `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// An optional sign, then a decimal number (digits with at most one point and a digit on at
// least one side of it, then an optional exponent `e`/`E`, optional sign, digits) or one of
// `inf`, `infinity`, `nan` in any letter case. Correctly rounded; a magnitude past the type's
// range reads as an infinity of its sign, one below the smallest subnormal as a zero of its
// sign; subnormals are kept. Hexadecimal, `_`, blanks, `nan(...)` are refused.
std::optional<double> read_f64(std::string_view text);
std::optional<float> read_f32(std::string_view text);

// A word that starts with `-` and reads as a float: taken as a value, not as an option.
bool is_negative_number(std::string_view word);

}  // namespace lorimet::cli::numbers
