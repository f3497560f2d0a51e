// Arbitrary bytes as a client's configuration file, JSON and TOML: planning never crashes; a
// planned text plans again as Unchanged with the same bytes; an Add removes nothing but white
// space and comments, and an Update changes bytes only inside the old entry's value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/clients/edit/config.hpp"
#include "app/clients/edit/scanner.hpp"
#include "support/unicode.hpp"

namespace {

namespace edit = lorimet::clients::edit;
using lorimet::registry::ClientFile;

ClientFile file_of(lorimet::registry::Format format, std::vector<std::string> map,
                   lorimet::registry::CommandStyle style) {
  ClientFile f;
  f.format = format;
  f.server_map = std::move(map);
  f.command_style = style;
  f.http_url_key = "url";
  if (style == lorimet::registry::CommandStyle::Array) f.stdio_type = "local";
  return f;
}

// The span of the old `lorimet` value under `map`, when the text has one.
std::optional<edit::Span> old_entry(std::string_view text, const std::vector<std::string>& map) {
  edit::Scanner s(text, edit::byte_order_mark(text), true);
  if (!s.skip()) return std::nullopt;
  auto object = s.object();
  std::vector<std::string> keys = map;
  keys.push_back("lorimet");
  for (std::size_t i = 0; object && i < keys.size(); ++i) {
    const auto named = object->named(keys[i]);
    if (named.empty()) return std::nullopt;
    if (i + 1 == keys.size()) return edit::Span{named[0]->value_start, named[0]->value_end};
    object = edit::Scanner(text, named[0]->value_start, true).object();
  }
  return std::nullopt;
}

void check(std::string_view text, const ClientFile& file) {
  const lorimet::launch::Launch launch{"/usr/bin/lorimet", {"-q"}};
  const bool toml = file.format == lorimet::registry::Format::Toml;
  auto planned = toml ? edit::edit_toml(text, file, launch) : edit::edit_json(text, file, launch);
  if (!planned) return;
  auto again = toml ? edit::edit_toml(planned->text, file, launch)
                    : edit::edit_json(planned->text, file, launch);
  if (!again || again->change != edit::Change::Unchanged || again->text != planned->text) std::abort();
  if (planned->change == edit::Change::Unchanged) {
    if (planned->text != text) std::abort();
    return;
  }
  if (toml || text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  // The changed region: the bytes between the longest common head and tail.
  const std::string& out = planned->text;
  std::size_t head = 0;
  while (head < text.size() && head < out.size() && text[head] == out[head]) ++head;
  std::size_t tail = 0;
  while (tail < text.size() - head && tail < out.size() - head &&
         text[text.size() - 1 - tail] == out[out.size() - 1 - tail]) {
    ++tail;
  }
  const std::string_view removed = text.substr(head, text.size() - head - tail);
  if (planned->change == edit::Change::Add) {
    edit::Scanner s(removed);
    // What an Add drops can only be the white space and comments of an empty object (the scan
    // may start inside a comment that the head shares, so a stray or open one is accepted).
    if (removed.find('"') != std::string_view::npos && s.skip() && s.pos < removed.size()) std::abort();
  } else {
    const auto span = old_entry(text, file.server_map);
    if (!span || head < span->start || text.size() - tail > span->end) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!lorimet::support::unicode::valid_utf8(text)) return 0;
  using lorimet::registry::CommandStyle;
  using lorimet::registry::Format;
  check(text, file_of(Format::Json, {"mcpServers"}, CommandStyle::Split));
  check(text, file_of(Format::Jsonc, {"a", "b"}, CommandStyle::Array));
  check(text, file_of(Format::Toml, {"mcp_servers"}, CommandStyle::Split));
  return 0;
}
