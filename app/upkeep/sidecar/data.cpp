/*
 * Implements the two operations of the usage counters. One adds another set of counters field by
 * field, where unsigned 64-bit addition wraps past the maximum. The other renders all twelve
 * counters as a JSON object.
 */
#include "app/upkeep/sidecar/data.hpp"

namespace lorimet::upkeep::sidecar {

Counters& Counters::operator+=(const Counters& o) {
  briefings += o.briefings;
  briefing_bytes += o.briefing_bytes;
  memory_bytes += o.memory_bytes;
  lessons_recorded += o.lessons_recorded;
  lessons_served += o.lessons_served;
  facts_fresh += o.facts_fresh;
  facts_stale += o.facts_stale;
  facts_unverified += o.facts_unverified;
  claims += o.claims;
  claim_conflicts += o.claim_conflicts;
  finds += o.finds;
  handoffs_picked_up += o.handoffs_picked_up;
  // Returning *this lets additions chain like the built-in +=.
  return *this;
}

support::json::Value Counters::to_json() const {
  // Every counter is set, zeros included, so the object always carries all twelve keys.
  support::json::Value v = support::json::Value::object();
  v["briefings"] = briefings;
  v["briefing_bytes"] = briefing_bytes;
  v["memory_bytes"] = memory_bytes;
  v["lessons_recorded"] = lessons_recorded;
  v["lessons_served"] = lessons_served;
  v["facts_fresh"] = facts_fresh;
  v["facts_stale"] = facts_stale;
  v["facts_unverified"] = facts_unverified;
  v["claims"] = claims;
  v["claim_conflicts"] = claim_conflicts;
  v["finds"] = finds;
  v["handoffs_picked_up"] = handoffs_picked_up;
  return v;
}

}  // namespace lorimet::upkeep::sidecar
