// Usage counters, briefings and seen records.
#include "app/upkeep/sidecar.hpp"
#include "app/upkeep/sidecar/lookup.hpp"

namespace lorimet::upkeep::sidecar {

using detail::entry;
using detail::find;

void Sidecar::count(std::string_view project, std::string_view client, const Counters& change) {
  support::Lock lock(mutex_);
  // Both the project and the client entries are created on first use, and the change is added onto
  // what is there.
  entry(entry(data_.stats, project), client) += change;
  mark_dirty();
}

bool Sidecar::note_briefing(std::string_view project, Briefing briefing) {
  support::Lock lock(mutex_);
  briefing.order = data_.next_order++;
  auto& list = entry(data_.briefings, project);
  // Returns true only for a handoff that no still-kept briefing with the same recipient already
  // carries; a briefing without a handoff returns false.
  bool fresh_handoff = false;
  if (briefing.handoff) {
    fresh_handoff = true;
    // Runs before the push and trim, so a duplicate already trimmed away no longer counts and the
    // handoff is fresh again.
    for (const auto& earlier : list)
      if (earlier.to == briefing.to && earlier.handoff == briefing.handoff) {
        fresh_handoff = false;
        break;
      }
  }
  list.push_back(std::move(briefing));
  if (list.size() > kBriefingsKept)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kBriefingsKept));
  mark_dirty();
  return fresh_handoff;
}

std::vector<Briefing> Sidecar::briefings(std::string_view project) const {
  support::Lock lock(mutex_);
  const auto* list = find(data_.briefings, project);
  return list ? *list : std::vector<Briefing>{};
}

void Sidecar::saw(std::string_view project, std::string_view client, std::string_view branch,
                  std::string_view commit, std::uint64_t seq) {
  support::Lock lock(mutex_);
  // The same commit returns early: no order is used and nothing is marked dirty, even if seq
  // differs.
  if (const auto* clients = find(data_.seen, project))
    if (const auto* branches = find(*clients, client))
      if (const auto* rec = find(*branches, branch); rec && rec->commit == commit) return;

  const std::uint64_t order = data_.next_order++;
  auto& projects_clients = data_.seen;
  auto pit = projects_clients.find(project);
  if (pit == projects_clients.end()) pit = projects_clients.emplace(std::string(project), Map<Map<SeenRecord>>{}).first;
  auto cit = pit->second.find(client);
  if (cit == pit->second.end()) cit = pit->second.emplace(std::string(client), Map<SeenRecord>{}).first;
  auto& branches = cit->second;
  auto bit = branches.find(branch);
  if (bit == branches.end()) {
    bit = branches.emplace(std::string(branch), SeenRecord{}).first;
  } else {
    // The index key holds the old order, so it must be erased before the record is overwritten.
    seen_index_.erase(SeenKey{bit->second.order, pit->first, cit->first, bit->first});
  }
  bit->second = SeenRecord{std::string(commit), seq, order};
  // The index entry is built from the map's own key strings.
  seen_index_.emplace(order, pit->first, cit->first, bit->first);

  // The re-seen record has just taken the newest order, so it is the last to be evicted; index and
  // maps hold the same records, so these finds succeed.
  if (seen_index_.size() > kSeenCap) {
    // The oldest record by (order, project, client, branch) goes; maps it leaves empty stay.
    auto oldest = seen_index_.begin();
    const auto& [o, p, c, b] = *oldest;
    auto& victim_branches = data_.seen.find(p)->second.find(c)->second;
    auto victim = victim_branches.find(b);
    // The victim is located before the index entry is erased, because p, c and b refer into that
    // entry.
    seen_index_.erase(oldest);
    victim_branches.erase(victim);
  }
  mark_dirty();
}

std::optional<LastSeen> Sidecar::last_seen(std::string_view project, std::string_view client,
                                           std::string_view branch) const {
  support::Lock lock(mutex_);
  if (const auto* clients = find(data_.seen, project))
    if (const auto* branches = find(*clients, client))
      if (const auto* rec = find(*branches, branch)) return LastSeen{rec->commit, rec->seq};
  return std::nullopt;
}

support::json::Value Sidecar::stats(std::optional<std::string_view> project) const {
  using support::json::Value;
  support::Lock lock(mutex_);
  Value projects = Value::object();
  Counters total;
  auto visit = [&](const std::string& name, const Map<Counters>& clients) {
    Value rows = Value::object();
    for (const auto& [client, counters] : clients) {
      rows[client] = counters.to_json();
      // The total covers only the projects visited; an unknown project gives empty projects and a
      // zero total.
      total += counters;
    }
    projects[name] = std::move(rows);
  };
  if (project) {
    if (auto it = data_.stats.find(*project); it != data_.stats.end()) visit(it->first, it->second);
  } else {
    for (const auto& [name, clients] : data_.stats) visit(name, clients);
  }
  Value out = Value::object();
  out["projects"] = std::move(projects);
  out["total"] = total.to_json();
  return out;
}

}  // namespace lorimet::upkeep::sidecar
