// Reader of the sidecar document.
#include <string>

#include "app/upkeep/sidecar/codec.hpp"
#include "support/json_read.hpp"

namespace lorimet::support::json_read {

// The sidecar's maps and sets compare transparently; otherwise they read like the plain ones:
// a repeated map key keeps its last value, a set folds repeats and sorts.
template <class M>
struct Decoder<std::map<std::string, M, std::less<>>> {
  // Clears first, so a map read into a reused object holds only what the text has. Each value
  // starts value-initialised and is stored only after it reads. A failing value returns its status
  // at once and leaves the entries read so far in out.
  static Status read(Reader& r, std::map<std::string, M, std::less<>>& out) {
    out.clear();
    return read_object(r, "a map", [&](std::string key) -> Status {
      M v{};
      if (auto s = json_read::read(r, v); !s) return s;
      // For {"a":1,"a":2} this stores 1, then replaces it with 2.
      out.insert_or_assign(std::move(key), std::move(v));
      return {};
    });
  }
};
template <>
struct Decoder<std::set<std::string, std::less<>>> {
  // Every element of the array must be a string; a non-string element ends the read with its
  // status. For ["b","a","b"] the set ends up holding a and b.
  static Status read(Reader& r, std::set<std::string, std::less<>>& out) {
    out.clear();
    return read_array(r, "a sequence", [&]() -> Status {
      std::string v;
      if (auto s = r.string(v); !s) return s;
      out.insert(std::move(v));
      return {};
    });
  }
};

}  // namespace lorimet::support::json_read

namespace lorimet::sidecar {

namespace jr = support::json_read;

// Each record list is a function-local static, built on the first call and returned by reference,
// so every read of a type shares one list.
inline const jr::Record<JournalEntry>& json_record(std::type_identity<JournalEntry>) {
  // Lists the same five member names, in the same order, as the encoder's journal entry.
  static const jr::Record<JournalEntry> r{"JournalEntry",
                                          {jr::optional("order", &JournalEntry::order),
                                           jr::optional("time", &JournalEntry::time),
                                           jr::optional("kind", &JournalEntry::kind),
                                           jr::optional("branch", &JournalEntry::branch),
                                           jr::optional("detail", &JournalEntry::detail)}};
  return r;
}

// The names and their order match the twelve counters in Counters::to_json and in the encoder; all
// of them read as optional.
inline const jr::Record<Counters>& json_record(std::type_identity<Counters>) {
  static const jr::Record<Counters> r{
      "Counters",
      {jr::optional("briefings", &Counters::briefings),
       jr::optional("briefing_bytes", &Counters::briefing_bytes),
       jr::optional("memory_bytes", &Counters::memory_bytes),
       jr::optional("lessons_recorded", &Counters::lessons_recorded),
       jr::optional("lessons_served", &Counters::lessons_served),
       jr::optional("facts_fresh", &Counters::facts_fresh),
       jr::optional("facts_stale", &Counters::facts_stale),
       jr::optional("facts_unverified", &Counters::facts_unverified),
       jr::optional("claims", &Counters::claims),
       jr::optional("claim_conflicts", &Counters::claim_conflicts),
       jr::optional("finds", &Counters::finds),
       jr::optional("handoffs_picked_up", &Counters::handoffs_picked_up)}};
  return r;
}

// Unlike the records above, both members are required.
inline const jr::Record<FactRecord>& json_record(std::type_identity<FactRecord>) {
  static const jr::Record<FactRecord> r{"FactRecord",
                                        {jr::required("order", &FactRecord::order),
                                         jr::required("hashes", &FactRecord::hashes)}};
  return r;
}

// All three members are required here as well.
inline const jr::Record<SeenRecord>& json_record(std::type_identity<SeenRecord>) {
  static const jr::Record<SeenRecord> r{"SeenRecord",
                                        {jr::required("commit", &SeenRecord::commit),
                                         jr::required("seq", &SeenRecord::seq),
                                         jr::required("order", &SeenRecord::order)}};
  return r;
}

// keys reads as a vector of strings, and omitted reads through the map decoder above.
inline const jr::Record<Briefing>& json_record(std::type_identity<Briefing>) {
  static const jr::Record<Briefing> r{"Briefing",
                                      {jr::optional("order", &Briefing::order),
                                       jr::optional("seq", &Briefing::seq),
                                       jr::optional("branch", &Briefing::branch),
                                       jr::optional("to", &Briefing::to),
                                       jr::optional("bytes", &Briefing::bytes),
                                       jr::optional("keys", &Briefing::keys),
                                       jr::optional("handoff", &Briefing::handoff),
                                       jr::optional("since_commits", &Briefing::since_commits),
                                       jr::optional("omitted", &Briefing::omitted),
                                       jr::optional("task", &Briefing::task)}};
  return r;
}

// fired reads through the map decoder above, so a repeated target keeps its last task key.
inline const jr::Record<Maintenance>& json_record(std::type_identity<Maintenance>) {
  static const jr::Record<Maintenance> r{"Maintenance",
                                         {jr::optional("off", &Maintenance::off),
                                          jr::optional("fired", &Maintenance::fired),
                                          jr::optional("next", &Maintenance::next)}};
  return r;
}

// Each journal element is read with the JournalEntry list.
inline const jr::Record<AutopilotSide>& json_record(std::type_identity<AutopilotSide>) {
  static const jr::Record<AutopilotSide> r{"AutopilotSide",
                                           {jr::optional("journal", &AutopilotSide::journal),
                                            jr::optional("orphans", &AutopilotSide::orphans)}};
  return r;
}

// This is the top-level list, and every member is optional. Its maps and sets read through the
// decoders specialised above, including nested maps such as stats and seen.
inline const jr::Record<Data>& json_record(std::type_identity<Data>) {
  static const jr::Record<Data> r{"Data",
                                  {jr::optional("version", &Data::version),
                                   jr::optional("stats", &Data::stats),
                                   jr::optional("facts", &Data::facts),
                                   jr::optional("next_order", &Data::next_order),
                                   jr::optional("seen", &Data::seen),
                                   jr::optional("maintenance", &Data::maintenance),
                                   jr::optional("stale", &Data::stale),
                                   jr::optional("fresh", &Data::fresh),
                                   jr::optional("briefings", &Data::briefings),
                                   jr::optional("autopilot", &Data::autopilot),
                                   jr::optional("reflog_cursors", &Data::reflog_cursors),
                                   jr::optional("followed", &Data::followed)}};
  return r;
}

// jr::decode reads the bytes against the Data list. On failure only the error's text is passed on;
// otherwise the decoded Data is moved into the result.
std::expected<Data, std::string> decode(std::string_view bytes) {
  auto data = jr::decode<Data>(bytes);
  if (!data) return std::unexpected(data.error().text());
  return std::move(*data);
}

}  // namespace lorimet::sidecar
