#pragma once
// What the Brain's routes read alike of a commit's entries: a project's entries in key order,
// the writer's display name, a fact's freshness.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/commit.hpp"
#include "core/entry.hpp"
#include "support/json.hpp"

namespace lorimet::brain::summary {

// One entry of a commit, borrowed from its map: whoever holds the commit keeps both alive.
struct Item {
  std::string_view key;
  const lorimet::core::entry::Entry* entry = nullptr;
};

// The entries whose keys begin with `prefix`, in ascending key order.
std::vector<Item> entries_under(const lorimet::core::commit::EntryMap& entries,
                                std::string_view prefix);

// Display names of the clients named in `lorimet.by`, each asked of the registry once.
class Writers {
 public:
  // The display name of a client's own name.
  const std::string& display(std::string_view name);
  // The display name of the entry's writer; none when it names no writer.
  std::optional<std::string> of(const lorimet::core::entry::Entry& entry);
  // The same as JSON: the name, or null.
  support::json::Value json_of(const lorimet::core::entry::Entry& entry);

 private:
  std::unordered_map<std::string, std::string> names_;
};

using KeySet = std::set<std::string, std::less<>>;

// "stale" when the clients last reported the key stale, else "fresh" when they last reported
// it fresh, else "unverified".
std::string_view fact_state(std::string_view key, const KeySet& stale, const KeySet& fresh);

// A byte count in tokens as the briefings estimate them: a quarter, rounded up.
std::uint64_t approx_tokens(std::uint64_t bytes);

// The value's bytes as text, invalid UTF-8 replaced.
std::string text_of(const lorimet::core::entry::Entry& entry);

// The entry's importance widened to 64 bits, or null when it is not finite.
support::json::Value importance_of(const lorimet::core::entry::Entry& entry);
// Every metadata pair but the source list, in key order.
support::json::Value meta_of(const lorimet::core::entry::Entry& entry);
// One {path, state} per source file the entry names, in its order; null when it names none.
support::json::Value sources_of(const lorimet::core::entry::Entry& entry, std::string_view state);

}  // namespace lorimet::brain::summary
