#include "app/board/listing.hpp"

#include <algorithm>
#include <set>

#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::board::listing {

namespace {

namespace jr = support::json_read;

// The common case read straight from the text: a valid UTF-8 object whose members are scalars,
// except "depends_on", an array of scalars. Nothing else is decided here (nullopt), so this
// never disagrees with read_task: any member that nests, repeats or fails to read sends the
// entry the slow way.
std::optional<Summary> quick(std::string_view bytes) {
  if (!support::unicode::valid_utf8(bytes)) return std::nullopt;
  jr::Reader r(bytes);
  if (r.peek() != '{') return std::nullopt;
  Summary s{"open", {}};
  std::vector<std::string> keys;
  keys.reserve(12);
  const jr::Error bail{"not a plain task"};
  auto members = jr::read_object(r, "a map", [&](std::string key) -> jr::Status {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::unexpected(bail);
    auto next = r.peek();
    if (!next || *next == '{') return std::unexpected(bail);
    if (key == "depends_on" && *next == '[') {
      s.depends_on.clear();
      auto st = jr::read_array(r, "a sequence", [&]() -> jr::Status {
        auto e = r.peek();
        if (!e || *e == '[' || *e == '{') return std::unexpected(bail);
        if (*e != '"') return r.skip();
        std::string dep;
        if (auto got = r.string(dep); !got) return got;
        s.depends_on.push_back(std::move(dep));
        return {};
      });
      if (!st) return st;
    } else if (*next == '[') {
      return std::unexpected(bail);
    } else if (key == "status" && *next == '"') {
      if (auto got = r.string(s.status); !got) return got;
      lower_ascii(s.status);
    } else if (key == "status") {
      s.status = "open";
      if (auto skipped = r.skip(); !skipped) return skipped;
    } else if (auto skipped = r.skip(); !skipped) {
      return skipped;
    }
    keys.push_back(std::move(key));
    return {};
  });
  if (!members || !r.finish()) return std::nullopt;
  return s;
}

}  // namespace

Summary summarize(std::string_view bytes) {
  if (auto s = quick(bytes)) return std::move(*s);
  json::Value task = read_task(bytes);
  return Summary{status_of(task), depends_of(task)};
}

Tasks::Tasks(std::size_t prefix, lorimet_core::view::KeyEntries listed)
    : prefix_len(prefix), entries(std::move(listed)) {
  summaries.reserve(entries.size());
  for (const auto& [key, entry] : entries) summaries.push_back(summarize(entry->value.view()));
}

bool Tasks::done(std::string_view id) const {
  // The keys share the prefix, so they sort as their ids do.
  auto it = std::lower_bound(entries.begin(), entries.end(), id,
                             [&](const auto& e, std::string_view want) {
                               return std::string_view(e.first).substr(prefix_len) < want;
                             });
  if (it == entries.end() || std::string_view(it->first).substr(prefix_len) != id) return false;
  return done(static_cast<std::size_t>(it - entries.begin()));
}

Readiness Tasks::readiness() const {
  Readiness map;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (done(i)) continue;
    std::vector<std::string> waiting;
    for (const auto& dep : summaries[i].depends_on)
      if (!done(std::string_view(dep))) waiting.push_back(dep);
    map.emplace_hint(map.end(), std::string(id(i)), std::move(waiting));
  }
  return map;
}

plans::DependencyMap Tasks::graph(const std::vector<std::string>& skip) const {
  const std::set<std::string_view> skipped(skip.begin(), skip.end());
  plans::DependencyMap map;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (skipped.contains(id(i))) continue;
    map.emplace_hint(map.end(), std::string(id(i)), summaries[i].depends_on);
  }
  return map;
}

}  // namespace lorimet::board::listing
