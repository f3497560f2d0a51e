/*
 * Reads over one commit's entry map: single lookups, walks over a key prefix with an optional cap,
 * and a byte total of the pairs a walk returns.
 */
#include "core/view.hpp"

namespace lorimet::core::view {

KeyEntries list_prefix(const commit::EntryMap& entries, std::string_view prefix,
                       std::optional<std::size_t> limit) {
  KeyEntries out;
  // A limit of 0 must return before the loop, which would otherwise add one pair before testing
  // the limit.
  if (limit && *limit == 0) return out;
  for (auto it = entries.lower_bound(prefix); it != entries.end(); ++it) {
    // Keys sharing a prefix are contiguous in sorted order, so the first key without it ends the
    // walk.
    if (!std::string_view(it.key()).starts_with(prefix)) break;
    out.emplace_back(it.key(), it.value());
    if (limit && out.size() >= *limit) break;
  }
  return out;
}

entry::EntryPtr ReadView::get(std::string_view key) const {
  const entry::EntryPtr* e = commit_->entries.find(key);
  return e ? *e : nullptr;
}

std::uint64_t value_bytes(const KeyEntries& entries) {
  std::uint64_t bytes = 0;
  // A null entry adds only its key's bytes.
  for (const auto& [key, e] : entries) bytes += key.size() + (e ? e->value.view().size() : 0);
  return bytes;
}

}  // namespace lorimet::core::view
