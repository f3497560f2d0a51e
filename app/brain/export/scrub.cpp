// Withholding: every string of the export data checked against the credential rules.
#include <algorithm>

#include <fmt/format.h>

#include "app/brain/export/export.hpp"
#include "app/guard/secrets.hpp"

namespace lorimet::brain::export_ {

namespace json = support::json;

namespace {

bool unexamined(std::string_view name) { return std::ranges::find(kUnexamined, name) != kUnexamined.end(); }

// `path` is a buffer the walk extends and gives back; `open` holds below an open path.
std::expected<void, Error> walk(json::Value& value, std::string& path, WithheldList& withheld,
                                const Marks& marks, bool open) {
  if (value.is_string()) {
    auto whole = marks.whole.find(path);
    return scrub_string(value, path, withheld,
                        whole == marks.whole.end() ? std::nullopt : std::optional<std::string_view>(whole->second));
  }
  const std::size_t len = path.size();
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      fmt::format_to(std::back_inserter(path), "[{}]", i);
      auto done = walk(value[i], path, withheld, marks, open || marks.open.contains(path));
      path.resize(len);
      if (!done) return done;
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!open && unexamined(it.key())) continue;
      path += '.';
      path += it.key();
      auto done = walk(it.value(), path, withheld, marks, open || marks.open.contains(path));
      path.resize(len);
      if (!done) return done;
    }
  }
  return {};
}

}  // namespace

std::expected<void, Error> scrub(json::Value& value, std::string_view path, WithheldList& withheld,
                                 const Marks& marks) {
  std::string buffer(path);
  return walk(value, buffer, withheld, marks, marks.open.contains(buffer));
}

std::expected<void, Error> scrub_string(json::Value& value, std::string_view path,
                                        WithheldList& withheld, std::optional<std::string_view> whole) {
  if (!value.is_string()) return {};
  const std::string_view text = whole ? *whole : std::string_view(value.get_ref<const std::string&>());
  // Every class a record withholds: the page is shown to people, and a string lost there (a
  // random-looking id) costs less than a token kept.
  auto refused = guard::secrets::check("value", text, guard::secrets::Allow{}, guard::secrets::Road::Record);
  if (!refused) return {};
  const guard::secrets::Found* found = refused->found();
  if (found == nullptr) return std::unexpected(Error{500, refused->text()});
  withheld.push_back(Withheld{std::string(path), found->rule});
  value = std::string(guard::secrets::kWithheld);
  return {};
}

}  // namespace lorimet::brain::export_
