/*
 * Turns a finished briefing's JSON into the sidecar's Briefing record, and files a client's
 * fact-check tally with the sidecar and the event bus. briefing_keys collects entry keys in a
 * fixed order, and briefing_record reuses it to fill the record's keys. briefing_record also reads
 * the handoff, omitted counts, commit count and task, each only when its JSON type fits.
 * record_checked updates the fact sets first, then the usage counters, and publishes events last.
 */
#include "app/tools/records.hpp"

#include "app/tools/readers.hpp"

namespace lorimet::tools::dispatch {

using support::json::Value;

// The views point into the briefing's own strings, so they stay valid only while `briefing` lives
// unchanged. A missing or non-array list is skipped, and so is an element without a string "key".
std::vector<std::string_view> briefing_keys(const Value& briefing) {
  std::vector<std::string_view> keys;
  if (!briefing.is_object()) return keys;
  if (const Value* latest = member(briefing, "latest_handoff"))
    if (auto key = string_member(*latest, "key")) keys.push_back(*key);
  // This list order fixes the key order: the handoff key first, then every lesson key in array
  // order, then decisions, facts and tasks.
  for (std::string_view list : {"lessons", "recent_decisions", "facts", "open_tasks"}) {
    const Value* items = member(briefing, list);
    if (!items || !items->is_array()) continue;
    for (const Value& item : *items)
      if (auto key = string_member(item, "key")) keys.push_back(*key);
  }
  return keys;
}

// The four plain fields are set before the object check, so a non-object briefing still gives a
// record carrying seq, branch, to and bytes.
upkeep::sidecar::Briefing briefing_record(const Value& briefing, std::string branch, std::string to,
                                  std::uint64_t bytes, std::uint64_t seq) {
  upkeep::sidecar::Briefing record;
  record.seq = seq;
  record.branch = std::move(branch);
  record.to = std::move(to);
  record.bytes = bytes;
  if (!briefing.is_object()) return record;

  if (const Value* latest = member(briefing, "latest_handoff"))
    if (auto key = string_member(*latest, "key")) record.handoff = std::string(*key);
  // Each view is copied into an owned string, since the views cannot outlive `briefing`.
  for (std::string_view key : briefing_keys(briefing)) record.keys.emplace_back(key);
  if (const Value* omitted = member(briefing, "omitted"); omitted && omitted->is_object())
    for (const auto& [name, count] : omitted->get_ref<const Value::object_t&>()) {
      // Positive integers only: a float, a negative number, 0 and the hint are left out.
      if (count.is_number_unsigned() && count.get<std::uint64_t>() > 0)
        record.omitted.emplace(name, count.get<std::uint64_t>());
      else if (count.is_number_integer() && !count.is_number_unsigned() &&
               count.get<std::int64_t>() > 0)
        record.omitted.emplace(name, static_cast<std::uint64_t>(count.get<std::int64_t>()));
    }
  if (const Value* since = member(briefing, "since_last"))
    if (const Value* commits = member(*since, "commits")) {
      // An unsigned count is taken as is and a non-negative signed one is converted. A negative
      // number, a float or any other type leaves since_commits untouched.
      if (commits->is_number_unsigned())
        record.since_commits = commits->get<std::uint64_t>();
      else if (commits->is_number_integer() && commits->get<std::int64_t>() >= 0)
        record.since_commits = static_cast<std::uint64_t>(commits->get<std::int64_t>());
    }
  if (auto task = string_member(briefing, "task")) record.task = std::string(*task);
  return record;
}

// The calls run in a fixed order: the fact sets, then the counters under (project, client), then
// the events.
void record_checked(upkeep::sidecar::Sidecar& sidecar, events::Events* bus, std::string_view client,
                    std::string_view project, const upkeep::facts::Checked& tally) {
  if (tally.checks.empty()) return;
  sidecar.note_facts(project, tally.checks);
  sidecar.count(project, client,
                upkeep::sidecar::Counters{.facts_fresh = tally.fresh,
                                  .facts_stale = tally.stale,
                                  .facts_unverified = tally.unverified});
  // Without a bus the sidecar is still updated; only publishing is skipped.
  if (!bus) return;
  for (const auto& [key, state] : tally.checks) {
    events::Event e = events::Event::about(client, project);
    e.operation = "fact";
    e.key = key;
    e.detail = state;
    bus->publish(std::move(e));
  }
}

}  // namespace lorimet::tools::dispatch
