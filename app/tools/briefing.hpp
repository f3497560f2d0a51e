#pragma once
// The resume briefing: one JSON object, held within a byte budget, that tells an agent where the
// work in a project stands. It carries the latest handoff note, how many earlier notes exist,
// the most recent lessons, decisions and facts, the open tasks, what changed since this client
// last looked, the flags worth a look, whether anything was cut, and its own size.
//
// Sections (number = rank when cutting: the lowest goes first):
//   0 tasks "open_tasks" (cap 20), 1 facts "facts" (10), 2 decisions "recent_decisions" (10),
//   3 lessons "lessons" (5).
// Given a task text, each section leads with the entries that match it by words.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/session.hpp"
#include "app/tools/notes.hpp"
#include "app/tools/since.hpp"

namespace lorimet::tools::handoff {

inline constexpr std::uint64_t kMinBudget = 1024;
inline constexpr std::uint64_t kMaxBudget = 65536;
inline constexpr std::uint64_t kDefaultBudget = 6144;
inline constexpr std::size_t kShownFlags = 5;

// One entry chosen for a section.
struct Item {
  support::json::Value value;
  std::uint64_t score = 0;  // word-search score against the task text; 0 without a match
  std::uint64_t index = 0;  // position in the section's base order
  std::uint8_t section = 0;
};

// The latest handoff note as a briefing shows it.
struct ShownHandoff {
  HandoffView note;
  std::uint64_t number = 0;
};

// The briefing being assembled.
struct Brief {
  std::string ns;
  std::string branch;
  std::vector<support::json::Value> flags;
  std::vector<Item> items;
  std::optional<std::string> task;
  std::optional<std::string> current_branch;
  std::optional<Since> since;
  std::optional<ShownHandoff> handoff;
  std::uint64_t flags_omitted = 0;
  std::uint64_t limit = kDefaultBudget;
  std::uint64_t earlier_handoffs = 0;
  std::map<std::string, std::uint64_t> omitted;  // section name -> entries left out
  bool since_only = false;
  bool truncated = false;

  // The values of one section's items: score descending, then index ascending.
  static std::vector<support::json::Value> of(const std::vector<Item>& items,
                                              std::uint8_t section);
  // The briefing object, with `bytes` as its stated size.
  support::json::Value render(std::uint64_t bytes) const;
};

namespace measure {
// Turns every fact object inside `value` into the largest form the call pipeline's fact check
// can give it: "recorded" removed, "fact": "unverified" and "stale_sources" (a copy of
// "sources", or null) added.
void worst(support::json::Value& value);
}  // namespace measure

// The briefing of `ns` on `branch` as `now` reads it. Fails with the store's error when the
// flag scan fails.
[[nodiscard]]
lorimet::core::error::Result<support::json::Value> briefing_with(
    const lorimet::core::db::Db& db, std::string_view branch, const Listing& now, const Ask& ask,
    tools::Shared& shared);

// The same, reading the branch head itself.
[[nodiscard]]
lorimet::core::error::Result<support::json::Value> briefing_with(
    const lorimet::core::db::Db& db, std::string_view branch, std::string_view ns, const Ask& ask,
    tools::Shared& shared);

// The "lorimet_resume" handler.
[[nodiscard]]
dispatch::Result<support::json::Value> resume_tool(dispatch::Session& s, const std::string& branch,
                                                   const dispatch::Args& args);

}  // namespace lorimet::tools::handoff
