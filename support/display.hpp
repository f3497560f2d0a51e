#pragma once
// Number and string display in the forms Rust's formatting machinery produces, for texts the
// system shows to users and tools.
#include <string>
#include <string_view>

namespace lorimet::support::display {

// Display of floats: shortest digits that read back to the same value, never an exponent:
// 1e30f -> "1000000000000000000000000000000", 1e-7f -> "0.0000001", 0.5 -> "0.5", 1 -> "1",
// NaN -> "NaN", inf -> "inf", -inf -> "-inf", -0.0 -> "-0".
std::string f32(float x);
std::string f64(double x);
// Like {:.N}: exactly `decimals` digits after the point, rounded half to even on the exact
// binary value; NaN / inf / -inf as above.
std::string fixed(double x, int decimals);
// Like {:?} of a str: quoted, with \" \\ \n \r \t \0 escaped, other control and non-printable
// characters as \u{1b}, printable characters raw. Invalid UTF-8 is shown as U+FFFD.
std::string debug_str(std::string_view s);
// Like {:?} of a char: 'a', '\'', '\n', '\u{7f}'.
std::string debug_char(char32_t c);

}  // namespace lorimet::support::display
