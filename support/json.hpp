#pragma once
// JSON output in the system's own layout.
//
// Values are nlohmann::ordered_json (members keep insertion order). The writer never throws:
// invalid UTF-8 inside strings is replaced (each maximal invalid subpart becomes U+FFFD) and
// non-finite numbers are written as null.
//
// Layout:
//   compact  {"a":1,"b":[1,2]}
//   pretty   two-space indentation, "key": value, one element per line, empty {} and [].
// Numbers: signed/unsigned 64-bit integers as integers; floats with the shortest digits that
// read back to the same double, in fixed notation for 1e-5 <= |x| < 1e16 (whole numbers get
// ".0": 1.0, 1000000000000000.0, 0.00001) and otherwise as <digits>e<exp> with no "+" and no
// zero padding (1e16, 1e-7, 1.5e-7). -0.0 is "-0.0". A 32-bit float must be widened to double
// before it is stored in a Value (0.7f is written 0.699999988079071).
// Strings: `"` and `\` escaped, control characters U+0000..U+001F as \b \t \n \f \r or lower-case
// \u00xx; everything else (DEL, `/`, non-ASCII) raw.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorimet::support::json {

using Value = nlohmann::ordered_json;

std::string compact(const Value& v);
std::string pretty(const Value& v);

// Appends to `out` without clearing it.
void append_compact(std::string& out, const Value& v);
void append_pretty(std::string& out, const Value& v, int indent = 0);
void append_number(std::string& out, double x);
void append_string(std::string& out, std::string_view s);

// The float layout above as a string (used by error texts that show a floating point value).
std::string number_text(double x);

// The first member named `name` when `v` is an object that has one, else nullptr. Members are
// compared by their bytes; nothing is allocated for the name.
const Value* find_member(const Value& v, std::string_view name);

}  // namespace lorimet::support::json
