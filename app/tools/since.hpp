#pragma once
// What a briefing is asked for, the namespace as one briefing reads it, and the report of what
// changed on a branch since a client last looked.
//
// The report compares the namespace at the client's last look (the commit and sequence the
// sidecar kept for it) with the namespace now: handoff notes others left, decisions made or
// changed, lessons learned, tasks added, claimed, released or finished, and how every fact
// stands. Entries deleted since leave no trace.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tools/shared.hpp"
#include "core/db.hpp"
#include "core/view.hpp"
#include "support/json.hpp"

namespace lorimet::tools::handoff {

// What one briefing is asked for; the resume handler makes it, the builder only reads it.
struct Ask {
  std::optional<std::uint64_t> budget;
  std::optional<std::string> task;
  std::optional<std::string> current_branch;
  // The commit id (64 lowercase hex digits) and branch sequence this client last saw here.
  std::optional<std::pair<std::string, std::uint64_t>> last_seen;
  std::optional<std::string> writer;
  bool since_last_only = false;
};

// One entry of the namespace, borrowed from the view that holds it.
struct Ref {
  std::string_view key;
  const lorimet::core::entry::EntryPtr* ptr;
  const lorimet::core::entry::Entry& entry() const { return **ptr; }
};

// The namespace read once from one view of the branch head: every section of a briefing, the
// "now" side of the change report and the memory count agree with each other.
struct Listing {
  Listing(lorimet::core::view::ReadView head, std::string_view ns);
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  lorimet::core::view::ReadView head;
  std::string ns;
  std::string ns_prefix;  // "{ns}:"
  // Each in key order. Facts: entries under none of the four kind prefixes whose metadata
  // names sources.
  std::vector<Ref> handoffs, decisions, lessons, tasks, facts;
  // Key and value bytes of every entry under the namespace prefix.
  std::uint64_t memory_bytes = 0;
};

// The change report.
struct Since {
  // "available": true, "since_commit", "commits", "nothing_new"; or "available": false, "reason".
  support::json::Value fields = support::json::Value::object();
  // In the order "handoffs_by_others", "decisions", "lessons", "tasks", "facts" when available.
  std::vector<std::pair<std::string, std::vector<support::json::Value>>> groups;
  // Group name -> elements left out; only groups that lost elements.
  std::map<std::string, std::uint64_t> omitted;

  static Since unavailable(std::string reason);
  bool available() const;
  // The fields, each group with its list, then "omitted" when a count is above 0. Without
  // `elements` every group is shown empty (the briefing measures the elements apart).
  support::json::Value json(bool elements = true) const;
};

inline constexpr std::string_view kNoRecord =
    "no record of this client on this branch yet; this is the whole briefing";
inline constexpr std::string_view kNotInHistory =
    "the commit this client last saw is no longer in this branch's history; this is the whole "
    "briefing";
// Elements a group keeps; the rest are counted under "omitted".
inline constexpr std::size_t kGroupCap = 10;

// The report for the client of `ask` against the branch as `now` reads it. Reads only the
// last-look view beyond `now`; `clipped` is raised by every text it shortens.
Since since_last(const lorimet::core::db::Db& db, std::string_view branch, const Listing& now,
                 const Ask& ask, const tools::Shared& shared, bool& clipped);

// The same, reading the branch head itself; fails with the store's error when it cannot.
[[nodiscard]]
lorimet::core::error::Result<Since> since_last(const lorimet::core::db::Db& db,
                                              std::string_view branch, std::string_view ns,
                                              const Ask& ask, const tools::Shared& shared,
                                              bool& clipped);

}  // namespace lorimet::tools::handoff
