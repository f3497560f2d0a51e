#include "app/board/listing.hpp"

#include <algorithm>
#include <set>

#include "support/json_read.hpp"

namespace lorimet::board::listing {

namespace {

namespace jr = support::json_read;

// The common case read straight from the text: a valid UTF-8 object whose members are scalars,
// except "depends_on", an array of scalars. Nothing else is decided here (nullopt), so this
// never disagrees with read_task: any member that nests, repeats or fails to read sends the
// entry the slow way.
// The reader refuses invalid UTF-8 inside strings, and anything but ASCII outside them, so a text
// it reads whole is valid UTF-8 and read_task would parse it unchanged. `keys` is scratch space.
std::optional<Summary> quick(std::string_view bytes, std::vector<std::string>& keys) {
  jr::Reader r(bytes);
  if (r.peek() != '{') return std::nullopt;
  Summary s{"open", {}};
  keys.clear();
  // Only a refusal builds its (unused) text.
  auto bail = [] { return std::unexpected(jr::Error{"not a plain task"}); };
  auto members = jr::read_object(r, "a map", [&](std::string key) -> jr::Status {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return bail();
    auto next = r.peek();
    if (!next || *next == '{') return bail();
    if (key == "depends_on" && *next == '[') {
      s.depends_on.clear();
      auto st = jr::read_array(r, "a sequence", [&]() -> jr::Status {
        auto e = r.peek();
        if (!e || *e == '[' || *e == '{') return bail();
        if (*e != '"') return r.skip();
        std::string dep;
        if (auto got = r.string(dep); !got) return got;
        s.depends_on.push_back(std::move(dep));
        return {};
      });
      if (!st) return st;
    } else if (*next == '[') {
      return bail();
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

Summary summarize(std::string_view bytes, std::vector<std::string>& keys) {
  if (auto s = quick(bytes, keys)) return std::move(*s);
  json::Value task = read_task(bytes);
  return Summary{status_of(task), depends_of(task)};
}

}  // namespace

Summary summarize(std::string_view bytes) {
  std::vector<std::string> keys;
  return summarize(bytes, keys);
}

Tasks::Tasks(std::size_t prefix, lorimet::core::view::KeyEntries listed)
    : prefix_len(prefix), entries(std::move(listed)) {
  summaries.reserve(entries.size());
  std::vector<std::string> keys;
  for (const auto& [key, entry] : entries) {
    summaries.push_back(summarize(entry->value.view(), keys));
    if (summaries.back().status == "done") done_ids_.insert(id(summaries.size() - 1));
  }
}

bool Tasks::ready(std::size_t i) const {
  for (const auto& dep : summaries[i].depends_on)
    if (!done(std::string_view(dep))) return false;
  return true;
}

std::vector<std::string> Tasks::waiting(std::size_t i) const {
  std::vector<std::string> out;
  for (const auto& dep : summaries[i].depends_on)
    if (!done(std::string_view(dep))) out.push_back(dep);
  return out;
}

Readiness Tasks::readiness() const {
  Readiness map;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!done(i)) map.emplace_hint(map.end(), std::string(id(i)), waiting(i));
  return map;
}

board::plans::DependencyMap Tasks::graph(const std::vector<std::string>& skip) const {
  const std::set<std::string_view> skipped(skip.begin(), skip.end());
  board::plans::DependencyMap map;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (skipped.contains(id(i))) continue;
    map.emplace_hint(map.end(), std::string(id(i)), summaries[i].depends_on);
  }
  return map;
}

}  // namespace lorimet::board::listing
