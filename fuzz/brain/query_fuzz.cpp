// Feeds arbitrary query strings to the Brain's query reader: every name and value comes out as
// valid UTF-8, a piece without escapes reads as itself, and every parameter read as a number
// agrees with a plain reading of its decimal digits (an optional "+" first, 64 bits at most),
// a refusal being 400 and naming the parameter and its value.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/brain/query.hpp"
#include "support/unicode.hpp"

using lorimet::brain::Query;

namespace {

std::optional<std::uint64_t> plain_number(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() == '-' || v.front() == '+') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

bool plain_text(std::string_view s) {
  return s.find_first_of("%+&=") == std::string_view::npos && lorimet::support::unicode::valid_utf8(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto q = Query::parse(in);
  for (const auto& [name, value] : q.all()) {
    if (!lorimet::support::unicode::valid_utf8(name) || !lorimet::support::unicode::valid_utf8(value)) std::abort();
    const auto n = q.number(name);
    if (value.empty()) {
      if (!n || *n) std::abort();
      continue;
    }
    const auto want = plain_number(value);
    if (want) {
      if (!n || *n != *want) std::abort();
    } else {
      if (n || n.error().status != 400) std::abort();
      if (n.error().message != "`" + name + "` must be a whole number, got `" + value + "`") std::abort();
    }
  }
  // One piece without escapes reads back unchanged.
  if (plain_text(in) && !in.empty()) {
    const auto one = Query::parse("x=" + std::string(in));
    if (one.get("x") != in) std::abort();
  }
  return 0;
}
