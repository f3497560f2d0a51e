/*
 * UTF-8 handling built on next(), which reads one character from the front of a byte string and
 * gives either its scalar value or the length of the invalid prefix. Validation, decoding,
 * counting, cutting, lossy repair and white-space trimming and folding all step through text with
 * it, so they agree on where characters and invalid runs begin and end. Character classes and
 * lowercasing go to ICU, lowercasing through UTF-16, and scanning and lowercasing first try an
 * ASCII path.
 */
#include "support/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lorimet::support::unicode {

namespace {

// The index of the first byte at or after `i` that is not ASCII (the size when there is
// none), looked at eight bytes at a time: most text the program moves is ASCII.
std::size_t ascii_end(std::string_view s, std::size_t i) {
  // memcpy reads the word with no alignment requirement; a set top bit in any byte means a byte of
  // 0x80 or above, and the byte loop below finds which one.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & kHigh) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
// General categories Nd, Nl and No, so letter numbers and other numbers count as well as decimal
// digits.
bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// On an empty string the length is 0. On a bad lead byte it is 1. Otherwise it is the index of the
// first missing or out-of-range byte, so a caller that skips it resumes at that byte.
Step next(std::string_view s) {
  if (s.empty()) return {std::nullopt, 0};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t cp;
  // C0 and C1 are excluded because they could only start overlong two-byte forms.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    // Narrowing the second byte rejects overlong forms after E0 and F0, surrogates after ED, and
    // anything above U+10FFFF after F4.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {std::nullopt, i};
    const unsigned char ci = b(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (ci < l || ci > h) return {std::nullopt, i};
    // Example: E2 82 AC gives 0x2, then 0x82, then 0x20AC, with a length of 3.
    cp = (cp << 6) | (ci & 0x3F);
  }
  return {cp, need + 1};
}

// Stops at the first invalid sequence; ASCII runs are skipped eight bytes at a time.
bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i = ascii_end(bytes, i);
    if (i == bytes.size()) break;
    Step st = next(bytes.substr(i));
    if (!st.scalar) return false;
    i += st.len;
  }
  return true;
}

std::optional<std::u32string> decode(std::string_view utf8) {
  std::u32string out;
  // The byte count is an upper bound on the number of characters, so this never reallocates.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    Step st = next(utf8.substr(i));
    if (!st.scalar) return std::nullopt;
    out.push_back(*st.scalar);
    i += st.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF are written as U+FFFD, so the output is always valid
  // UTF-8.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Each invalid step counts as one: "\xE2\x82" counts 1 (next returns 2) and "a\xFF" counts 2.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0, i = 0;
  while (i < utf8.size()) {
    i += next(utf8.substr(i)).len;
    ++n;
  }
  return n;
}

// Counts characters, not display columns; text already wider than `width` is returned uncut.
std::string padded(std::string_view text, std::size_t width) {
  return padded(std::string(text), scalar_count(text), width);
}

std::string padded(std::string text, std::size_t used, std::size_t width) {
  if (used < width) text.append(width - used, ' ');
  return text;
}

// Never splits a valid sequence; an invalid run counts as one character, as in scalar_count.
std::string_view cut_scalars(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < utf8.size()) {
    i += next(utf8.substr(i)).len;
    --n;
  }
  return utf8.substr(0, i);
}

// Example: "a\xE2\x82b" copies "a", finds that 'b' breaks the sequence at length 2, writes one
// replacement, then copies "b".
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII and of valid characters are copied whole.
    std::size_t run = i;
    for (;;) {
      run = ascii_end(bytes, run);
      if (run == bytes.size()) break;
      const Step st = next(bytes.substr(run));
      if (!st.scalar) break;
      run += st.len;
    }
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i == bytes.size()) break;
    // The replacement character U+FFFD, the same one append_utf8 writes.
    out.append("\xEF\xBF\xBD");
    i += next(bytes.substr(i)).len;
  }
  return out;
}

namespace {

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    Step st = next(utf8.substr(i));
    // Invalid steps become U+FFFD; values from 0x10000 up become a surrogate pair.
    char32_t c = st.scalar.value_or(0xFFFD);
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += st.len;
  }
  return out;
}

std::string from_utf16(const char16_t* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    // A lone surrogate passes through to append_utf8, which writes it as U+FFFD.
    if (U16_IS_LEAD(c) && i + 1 < n && U16_IS_TRAIL(s[i + 1])) {
      c = U16_GET_SUPPLEMENTARY(c, s[i + 1]);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string lower16(const std::u16string& in) {
  if (in.empty()) return {};
  // Lowercasing can lengthen text, so the buffer gets spare room. On overflow ICU reports the
  // needed length and the call is retried once with that size. The empty locale asks ICU for root
  // rules.
  std::vector<UChar> buf(in.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_strToLower(buf.data(), static_cast<int32_t>(buf.size()),
                             reinterpret_cast<const UChar*>(in.data()),
                             static_cast<int32_t>(in.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      buf.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    // On any other ICU failure, the text comes back unlowered.
    if (U_FAILURE(err)) return from_utf16(in.data(), in.size());
    return from_utf16(reinterpret_cast<const char16_t*>(buf.data()),
                      static_cast<std::size_t>(n));
  }
  return from_utf16(in.data(), in.size());
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  // ASCII needs no tables.
  bool ascii = true;
  // Only A to Z change on the ASCII path; any other byte goes through ICU.
  for (char ch : utf8)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(utf8);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  return lower16(to_utf16(utf8));
}

// The result may be more than one character when lowercasing expands.
std::string lower_char(char32_t c) {
  if (c < 0x80) {
    char ch = static_cast<char>(c);
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return std::string(1, ch);
  }
  std::string utf8;
  append_utf8(utf8, c);
  return lower16(to_utf16(utf8));
}

// An invalid sequence is replaced by U+FFFD, which is no white space, so cutting the ends first
// and reading lossily after gives what reading lossily first would.
std::string trim_white_space(std::string_view text) { return lossy_utf8(strip_white_space(text)); }

// Stripping stops at the first invalid sequence, which is kept.
std::string_view strip_white_space(std::string_view text) {
  while (!text.empty()) {
    const Step step = next(text);
    if (!step.scalar || !is_white_space(*step.scalar)) break;
    text.remove_prefix(step.len);
  }
  return strip_white_space_end(text);
}

std::string_view strip_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // The last character begins at the last byte that is no continuation byte; a byte that
    // begins a character is never taken into an invalid sequence before it, so this is where
    // reading from the front would place it too.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Step step = next(text.substr(start));
    // Example: "x\xC2\x85" (U+0085 is white space) loses its last two bytes. In "a\x85" the scan
    // backs up to 'a', whose one byte does not reach the end, so nothing is cut.
    if (!step.scalar || start + step.len != text.size() || !is_white_space(*step.scalar)) break;
    text.remove_suffix(step.len);
  }
  return text;
}

// Example: "  a \t b  " becomes "a b". Leading white space sets no pending space because out is
// empty, and a pending space is only written before later text. Invalid bytes are copied
// unchanged.
std::string fold_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  while (!text.empty()) {
    const Step step = next(text);
    const std::size_t len = step.len > 0 ? step.len : 1;
    if (step.scalar && is_white_space(*step.scalar)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace lorimet::support::unicode
