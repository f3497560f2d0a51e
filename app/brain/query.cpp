#include "app/brain/query.hpp"

#include "support/hex.hpp"
#include "support/unicode.hpp"

namespace lorimet::brain {

namespace {

std::string decode(std::string_view piece) {
  std::string bytes;
  bytes.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    const int hi = i + 2 < piece.size() ? support::hex_value(piece[i + 1]) : -1;
    const int lo = i + 2 < piece.size() ? support::hex_value(piece[i + 2]) : -1;
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && hi >= 0 && lo >= 0) {
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      bytes += c;
    }
  }
  return support::unicode::lossy_utf8(bytes);
}

}  // namespace

Query Query::parse(std::string_view text) {
  Query q;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = decode(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    q.values_.insert_or_assign(std::move(name), std::move(value));
  }
  return q;
}

std::optional<std::string_view> Query::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lorimet::brain
