#pragma once
// Unicode helpers: "characters" are Unicode scalar values; properties and case mapping come
// from ICU.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lorimet::support::unicode {

// Unicode properties White_Space, Alphabetic and Numeric (general categories Nd, Nl, No).
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);

// Lower case of a whole text with full case mapping (one character may become several) and
// the final-sigma rule, without language tailoring. Invalid UTF-8 is replaced first.
std::string to_lower(std::string_view utf8);
// One character's full lower-case mapping as UTF-8 (no context: capital sigma gives U+03C3).
std::string lower_char(char32_t c);

bool valid_utf8(std::string_view bytes);
// The scalar values of valid UTF-8; nullopt if the bytes are not valid UTF-8.
std::optional<std::u32string> decode(std::string_view utf8);
// Appends the UTF-8 form of c (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t c);
std::string encode(std::u32string_view s);
// Counts scalar values (on invalid input: each maximal invalid subpart counts as one).
std::size_t scalar_count(std::string_view utf8);
// `text` followed by spaces up to `width` scalar values, for a column; a longer text is left
// whole.
std::string padded(std::string_view text, std::size_t width);
// The same for a text that counts as `used` wide by the caller's measure: a marked text
// (colours, bold) is as wide as its unmarked form, and its blanks follow the reset.
std::string padded(std::string text, std::size_t used, std::size_t width);
// The first n scalar values (all of it when shorter). Never cuts inside a character.
std::string_view cut_scalars(std::string_view utf8, std::size_t n);
// Each maximal invalid subpart replaced by U+FFFD (the W3C/WHATWG "replacement" decoding).
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space at either end (invalid UTF-8 read lossily first).
std::string trim_white_space(std::string_view text);
// The part of the text without Unicode white space at either end, or at its end only. Bytes
// that are not valid UTF-8 are no white space and stay as they are.
std::string_view strip_white_space(std::string_view text);
std::string_view strip_white_space_end(std::string_view text);
// The text on one line: every run of Unicode white space (line breaks and tabs included)
// becomes one blank, and white space at either end disappears. Invalid bytes are kept as they
// are.
std::string fold_white_space(std::string_view text);

// Decodes one character at the start of s: the scalar and the number of bytes it took, or
// nullopt with `len` = the length of the maximal invalid subpart (at least 1) when invalid.
struct Step {
  std::optional<char32_t> scalar;
  std::size_t len = 0;
};
Step next(std::string_view s);

}  // namespace lorimet::support::unicode
