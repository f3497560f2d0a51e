/*
 * Holds the compiled-in client registry. load finds the embedded document and decodes it, and
 * cached decodes it once per process. The lookups all, find, ids and display_for_writer all read
 * that one shared list.
 */
#include "app/registry/registry.hpp"

#include <algorithm>
#include <mutex>

#include "support/assets.hpp"

namespace lorimet::registry {

namespace {

constexpr std::string_view kDocument = "clients.toml";

// "cli-*" matches "cli-x" and "cli-" itself, and a lone "*" matches every name. An empty pattern
// matches only the empty name.
bool name_matches(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '*') {
    return name.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return pattern == name;
}

}  // namespace

std::expected<std::vector<Client>, std::string> load() {
  const std::optional<std::string_view> document = support::assets::find(kDocument);
  // The build embeds every asset; a missing one decodes as an empty text would.
  return load(document.value_or(std::string_view{}));
}

const std::vector<Client>& cached() {
  static std::once_flag once;
  static std::vector<Client> list;
  std::call_once(once, [] {
    // A failed decode leaves the list empty. call_once still counts as done, so the decode is
    // never retried in this process.
    if (auto loaded = load()) list = std::move(*loaded);
  });
  return list;
}

std::vector<Client> all() { return cached(); }

std::optional<Client> find(std::string_view id) {
  const std::vector<Client>& list = cached();
  // With duplicate ids, the first client in registry order is returned.
  const auto it = std::ranges::find(list, id, &Client::id);
  if (it == list.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> ids() {
  std::vector<std::string> out;
  for (const Client& c : cached()) out.push_back(c.id);
  return out;
}

std::string display_for_writer(std::string_view name) {
  for (const Client& c : cached()) {
    for (const std::string& pattern : c.mcp_names) {
      // The first hit across clients wins, so an earlier client's wildcard pattern shadows a later
      // client's exact name.
      if (name_matches(pattern, name)) return c.display;
    }
  }
  return std::string(name);
}

}  // namespace lorimet::registry
