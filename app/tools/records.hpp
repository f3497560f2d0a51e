#pragma once
// The sidecar's records of what clients were told and what they found: one briefing record per
// briefing a known client receives, and the fact checks a client makes (the fresh and stale
// sets, the usage counters and one "fact" event per checked fact).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/events.hpp"
#include "app/upkeep/facts.hpp"
#include "app/upkeep/sidecar.hpp"
#include "support/json.hpp"

namespace lorimet::tools::dispatch {

// The keys of the entries a finished briefing hands over: the latest handoff note's key, then
// the string "key" of each element of "lessons", "recent_decisions", "facts" and "open_tasks".
// Views into the briefing.
std::vector<std::string_view> briefing_keys(const support::json::Value& briefing);

// The record of a finished briefing: "keys" holds briefing_keys; "omitted"
// the positive counts of the briefing's "omitted". Members of another type leave their fields
// empty; "order" is 0 until the sidecar numbers the record.
upkeep::sidecar::Briefing briefing_record(const support::json::Value& briefing, std::string branch,
                                  std::string to, std::uint64_t bytes, std::uint64_t seq);

// Files a fact-check tally: moves the facts between the project's fresh and stale sets, adds the
// counts to the client's usage row and, when `bus` is given, publishes one "fact" event per
// check. An empty list of checks records nothing at all, whatever the counts say.
void record_checked(upkeep::sidecar::Sidecar& sidecar, events::Events* bus, std::string_view client,
                    std::string_view project, const upkeep::facts::Checked& tally);

}  // namespace lorimet::tools::dispatch
