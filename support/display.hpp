#pragma once
// How numbers, strings and characters are shown in the texts the system gives users and tools
// (error texts above all): the forms below, byte for byte.
#include <string>
#include <string_view>

namespace lorimet::support::display {

// Display of floats: shortest digits that read back to the same value, never an exponent:
// 1e30f -> "1000000000000000000000000000000", 1e-7f -> "0.0000001", 0.5 -> "0.5", 1 -> "1",
// NaN -> "NaN", inf -> "inf", -inf -> "-inf", -0.0 -> "-0".
std::string f32(float x);
std::string f64(double x);
// Exactly `decimals` digits after the point (no point for 0), rounded half to even on the exact
// binary value: fixed(0.125, 2) -> "0.12", fixed(2.5, 0) -> "2"; NaN / inf / -inf as above.
std::string fixed(double x, int decimals);
// In double quotes, \" \\ \n \r \t \0 escaped; other control, non-printable and combining
// characters as \u{1b} (lower-case hex, unpadded); the rest raw; invalid UTF-8 as U+FFFD.
std::string debug_str(std::string_view s);
// In single quotes, escaped as debug_str escapes but for \' and a raw ": 'a', '\'', '"', '\u{7f}'.
std::string debug_char(char32_t c);

}  // namespace lorimet::support::display
