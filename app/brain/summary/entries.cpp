/*
 * Gives the summary routes shared readers for a commit's entries: a prefix range scan over the
 * entry map, a per-object cache of writer display names, and conversions of an entry's value,
 * importance, metadata and sources into text or JSON.
 */
#include "app/brain/summary/entries.hpp"

#include <cmath>

#include "app/registry/display.hpp"
#include "app/upkeep/facts.hpp"
#include "support/unicode.hpp"

namespace lorimet::brain::summary {

std::vector<Item> entries_under(const lorimet::core::commit::EntryMap& entries,
                                std::string_view prefix) {
  std::vector<Item> out;
  // lower_bound lands on the first key not below the prefix. Because the map is ordered, the keys
  // sharing the prefix run contiguously from there, so the loop stops at the first key that lacks
  // it.
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it.key().starts_with(prefix); ++it)
    out.push_back(Item{it.key(), it.value().get()});
  return out;
}

const std::string& Writers::display(std::string_view name) {
  auto it = names_.find(std::string(name));
  // On a miss the registry is asked once and the answer is stored. The returned reference stays
  // valid for the object's life because unordered_map insertions never move existing elements.
  if (it == names_.end()) it = names_.emplace(std::string(name), registry::display_for_writer(name)).first;
  return it->second;
}

std::optional<std::string> Writers::of(const lorimet::core::entry::Entry& entry) {
  auto by = entry.meta.find(lorimet::core::entry::kWriterMetaKey);
  if (by == entry.meta.end()) return std::nullopt;
  return display(by->second);
}

support::json::Value Writers::json_of(const lorimet::core::entry::Entry& entry) {
  auto by = of(entry);
  return by ? support::json::Value(std::move(*by)) : support::json::Value(nullptr);
}

std::string_view fact_state(std::string_view key, const KeySet& stale, const KeySet& fresh) {
  // Stale is tested first, so a key reported in both sets reads "stale".
  if (stale.contains(key)) return "stale";
  if (fresh.contains(key)) return "fresh";
  return "unverified";
}

// Rounds up, so 9 bytes gives 2 + 1 = 3 tokens, 8 gives 2 and 0 gives 0.
std::uint64_t approx_tokens(std::uint64_t bytes) { return bytes / 4 + (bytes % 4 != 0 ? 1 : 0); }

std::string text_of(const lorimet::core::entry::Entry& entry) {
  return support::unicode::lossy_utf8(entry.value.view());
}

support::json::Value importance_of(const lorimet::core::entry::Entry& entry) {
  const double importance = entry.importance;
  // NaN and infinities have no JSON number form, so they become null.
  return std::isfinite(importance) ? support::json::Value(importance) : support::json::Value(nullptr);
}

support::json::Value meta_of(const lorimet::core::entry::Entry& entry) {
  support::json::Value meta = support::json::Value::object();
  for (const auto& [name, value] : entry.meta)
    if (name != upkeep::facts::kSourcesMetaKey) meta[name] = value;
  return meta;
}

support::json::Value sources_of(const lorimet::core::entry::Entry& entry, std::string_view state) {
  auto paths = upkeep::facts::sources_of(entry.meta);
  // When the metadata yields no source list the answer is null rather than an empty array.
  if (!paths) return nullptr;
  support::json::Value out = support::json::Value::array();
  for (auto& p : *paths) {
    support::json::Value s = support::json::Value::object();
    s["path"] = std::move(p);
    s["state"] = state;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace lorimet::brain::summary
