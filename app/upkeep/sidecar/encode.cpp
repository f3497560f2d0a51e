// Writer of the sidecar document.
#include <cstdint>
#include <string>

#include "app/upkeep/sidecar/codec.hpp"
#include "support/json.hpp"

namespace lorimet::sidecar {
namespace {

using support::json::append_string;

// Accumulates the document in one string. Each method appends one value and relies on the caller
// to have placed any separator before it, except name, which adds its own.
class Writer {
 public:
  std::string out;

  // Emits a comma before the name unless first is set. Each object's first member must pass true,
  // or the text would start with "{," and fail to parse.
  void name(std::string_view n, bool first = false) {
    if (!first) out.push_back(',');
    append_string(out, n);
    out.push_back(':');
  }
  void u64(std::uint64_t v) { out += std::to_string(v); }
  void str(std::string_view s) { append_string(out, s); }
  // An empty optional becomes null.
  void opt_str(const std::optional<std::string>& s) {
    if (s) str(*s); else out += "null";
  }

  // Writes an object with keys in map order and lets the callback write each value. This is how
  // nested maps are built: stats passes a callback that calls map again for its clients.
  template <class T, class F>
  void map(const Map<T>& m, F&& value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, k);
      out.push_back(':');
      value(v);
    }
    out.push_back('}');
  }

  // Works for both std::vector and Set; a Set's strings come out sorted and without repeats.
  template <class C>
  void strings(const C& list) {
    out.push_back('[');
    bool first = true;
    for (const auto& s : list) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, s);
    }
    out.push_back(']');
  }

  // Members are written by hand in the order the struct declares them. A counter added to Counters
  // must also be added here, or it is never saved.
  void counters(const Counters& c) {
    out.push_back('{');
    name("briefings", true); u64(c.briefings);
    name("briefing_bytes"); u64(c.briefing_bytes);
    name("memory_bytes"); u64(c.memory_bytes);
    name("lessons_recorded"); u64(c.lessons_recorded);
    name("lessons_served"); u64(c.lessons_served);
    name("facts_fresh"); u64(c.facts_fresh);
    name("facts_stale"); u64(c.facts_stale);
    name("facts_unverified"); u64(c.facts_unverified);
    name("claims"); u64(c.claims);
    name("claim_conflicts"); u64(c.claim_conflicts);
    name("finds"); u64(c.finds);
    name("handoffs_picked_up"); u64(c.handoffs_picked_up);
    out.push_back('}');
  }

  void fact(const FactRecord& f) {
    out.push_back('{');
    name("order", true); u64(f.order);
    name("hashes"); map(f.hashes, [&](const std::optional<std::string>& h) { opt_str(h); });
    out.push_back('}');
  }

  void seen(const SeenRecord& s) {
    out.push_back('{');
    name("commit", true); str(s.commit);
    name("seq"); u64(s.seq);
    name("order"); u64(s.order);
    out.push_back('}');
  }

  void briefing(const Briefing& b) {
    out.push_back('{');
    name("order", true); u64(b.order);
    name("seq"); u64(b.seq);
    name("branch"); str(b.branch);
    name("to"); str(b.to);
    name("bytes"); u64(b.bytes);
    name("keys"); strings(b.keys);
    name("handoff"); opt_str(b.handoff);
    name("since_commits");
    // since_commits is a number, not a string, so opt_str does not fit; an empty one is written as
    // null.
    if (b.since_commits) u64(*b.since_commits); else out += "null";
    name("omitted"); map(b.omitted, [&](std::uint64_t v) { u64(v); });
    name("task"); opt_str(b.task);
    out.push_back('}');
  }

  void maintenance(const Maintenance& m) {
    out.push_back('{');
    // off is written as the bare literal true or false.
    name("off", true); out += m.off ? "true" : "false";
    name("fired"); map(m.fired, [&](const std::string& v) { str(v); });
    name("next"); u64(m.next);
    out.push_back('}');
  }

  void journal_entry(const JournalEntry& e) {
    out.push_back('{');
    name("order", true); u64(e.order);
    name("time"); str(e.time);
    name("kind"); str(e.kind);
    name("branch"); opt_str(e.branch);
    name("detail"); str(e.detail);
    out.push_back('}');
  }

  // The journal array is written inline, with index-based commas and each entry going through
  // journal_entry.
  void autopilot_side(const AutopilotSide& a) {
    out.push_back('{');
    name("journal", true);
    out.push_back('[');
    for (std::size_t i = 0; i < a.journal.size(); ++i) {
      if (i) out.push_back(',');
      journal_entry(a.journal[i]);
    }
    out.push_back(']');
    name("orphans"); strings(a.orphans);
    out.push_back('}');
  }
};

}  // namespace

// The top-level object lists its twelve members in the declaration order of Data. Maps of maps
// nest one callback per level; seen, for example, goes project, then client, then branch, then
// record.
std::string encode(const Data& d) {
  Writer w;
  w.out.push_back('{');
  w.name("version", true); w.u64(d.version);
  w.name("stats");
  w.map(d.stats, [&](const Map<Counters>& clients) {
    w.map(clients, [&](const Counters& c) { w.counters(c); });
  });
  w.name("facts"); w.map(d.facts, [&](const FactRecord& f) { w.fact(f); });
  w.name("next_order"); w.u64(d.next_order);
  w.name("seen");
  w.map(d.seen, [&](const Map<Map<SeenRecord>>& clients) {
    w.map(clients, [&](const Map<SeenRecord>& branches) {
      w.map(branches, [&](const SeenRecord& s) { w.seen(s); });
    });
  });
  w.name("maintenance"); w.map(d.maintenance, [&](const Maintenance& m) { w.maintenance(m); });
  w.name("stale"); w.map(d.stale, [&](const Set& s) { w.strings(s); });
  w.name("fresh"); w.map(d.fresh, [&](const Set& s) { w.strings(s); });
  w.name("briefings");
  w.map(d.briefings, [&](const std::vector<Briefing>& list) {
    w.out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) w.out.push_back(',');
      w.briefing(list[i]);
    }
    w.out.push_back(']');
  });
  w.name("autopilot"); w.map(d.autopilot, [&](const AutopilotSide& a) { w.autopilot_side(a); });
  w.name("reflog_cursors"); w.map(d.reflog_cursors, [&](std::uint64_t v) { w.u64(v); });
  w.name("followed"); w.map(d.followed, [&](const Set& s) { w.strings(s); });
  w.out.push_back('}');
  // Moves the buffer out instead of copying it.
  return std::move(w.out);
}

}  // namespace lorimet::sidecar
