/*
 * Decodes query-string text and keeps it in a name-ordered map. get treats an empty value as
 * absent. number builds on get and reads decimal digits with an overflow check.
 */
#include "app/brain/query.hpp"

#include <fmt/format.h>

#include "support/hex.hpp"
#include "support/unicode.hpp"

namespace lorimet::brain {

std::string decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    // Two characters must follow the "%": for "%4" (size 2) the test is 2 < 2, which fails, so the
    // "%" is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = support::hex_value(text[i + 1]);
      const int lo = support::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%2F" gives 2*16+15 = 47, the byte "/".
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  // Decoded bytes can be anything, so invalid UTF-8 is replaced here rather than passed on.
  return support::unicode::lossy_utf8(bytes);
}

Query Query::parse(std::string_view text) {
  Query q;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    auto name = decode(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
    q.values_.insert_or_assign(std::move(name), std::move(value));
  }
  return q;
}

std::optional<std::string_view> Query::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::expected<std::optional<std::uint64_t>, Error> Query::number(std::string_view name) const {
  const auto value = get(name);
  if (!value) return std::nullopt;
  auto refused = [&] {
    return std::unexpected(Error{400, fmt::format(fmt::runtime(query_texts::kNotANumber), name, *value)});
  };
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A lone "+" leaves nothing to read and is refused like any other non-number.
  if (digits.empty()) return refused();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refused();
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // n*10+d fits exactly when n <= (UINT64_MAX-d)/10. For "18446744073709551615" the last step
    // has n = 1844674407370955161 and d = 5, and the bound is 1844674407370955161, so it is
    // accepted. Ending in 6 instead makes the bound 1844674407370955160, so it is refused.
    if (n > (UINT64_MAX - d) / 10) return refused();
    n = n * 10 + d;
  }
  return n;
}

}  // namespace lorimet::brain
