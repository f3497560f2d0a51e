// Fact, maintenance and autopilot records.
#include "app/upkeep/sidecar.hpp"
#include "app/upkeep/sidecar/lookup.hpp"

namespace lorimet::upkeep::sidecar {

using detail::entry;
using detail::find;

namespace {

// A missing set yields an empty vector; otherwise the strings come out in the set's own order.
std::vector<std::string> to_vector(const Set* set) {
  return set ? std::vector<std::string>(set->begin(), set->end()) : std::vector<std::string>{};
}

}  // namespace

void Sidecar::note_facts(std::string_view project,
                         std::span<const std::pair<std::string, std::string>> checks) {
  // An empty batch returns before locking, so nothing is marked dirty; any other batch creates
  // both sets for the project and marks dirty even when no status is "stale" or "fresh", and other
  // statuses are ignored.
  if (checks.empty()) return;
  support::Lock lock(mutex_);
  Set& stale = entry(data_.stale, project);
  Set& fresh = entry(data_.fresh, project);
  for (const auto& [key, status] : checks) {
    if (status == "stale") {
      // A full stale set takes no new key, yet the key still leaves the fresh set, so it ends up
      // in neither.
      if (stale.size() < kFactSetCap) stale.insert(key);
      if (auto it = fresh.find(key); it != fresh.end()) fresh.erase(it);
    } else if (status == "fresh") {
      if (auto it = stale.find(key); it != stale.end()) stale.erase(it);
      if (fresh.size() < kFactSetCap) fresh.insert(key);
    }
  }
  mark_dirty();
}

std::vector<std::string> Sidecar::stale_facts(std::string_view project) const {
  support::Lock lock(mutex_);
  return to_vector(find(data_.stale, project));
}

std::vector<std::string> Sidecar::fresh_facts(std::string_view project) const {
  support::Lock lock(mutex_);
  return to_vector(find(data_.fresh, project));
}

void Sidecar::record_fact(std::string_view id, Map<std::optional<std::string>> hashes) {
  support::Lock lock(mutex_);
  // The order comes from the counter shared with journal, note_briefing and saw, so orders across
  // these records never repeat.
  const std::uint64_t order = data_.next_order++;
  auto it = data_.facts.find(id);
  if (it == data_.facts.end()) {
    it = data_.facts.emplace(std::string(id), FactRecord{}).first;
  } else {
    // The old index key holds the old order and must go before the record is renumbered, so that
    // the index keeps one key per record.
    fact_index_.erase(FactKey{it->second.order, it->first});
  }
  it->second = FactRecord{order, std::move(hashes)};
  fact_index_.emplace(order, it->first);
  // Each call adds at most one record, so removing one is enough to stay at kFactRecordCap. A
  // re-recorded id has just taken the newest order, so it is the last to be evicted.
  if (fact_index_.size() > kFactRecordCap) {
    // The smallest order goes (the smallest id among equals); one record per call.
    auto oldest = fact_index_.begin();
    auto victim = data_.facts.find(oldest->second);
    fact_index_.erase(oldest);
    data_.facts.erase(victim);
  }
  mark_dirty();
}

std::optional<Map<std::optional<std::string>>> Sidecar::fact(std::string_view id) const {
  support::Lock lock(mutex_);
  if (const auto* rec = find(data_.facts, id)) return rec->hashes;
  return std::nullopt;
}

std::string Sidecar::fire(std::string_view project, std::string_view target,
                          const std::function<std::string(std::uint64_t)>& key) {
  support::Lock lock(mutex_);
  Maintenance& m = entry(data_.maintenance, project);
  // The counter rises before the key is made, so a project's first task gets 1.
  ++m.next;
  std::string task = key(m.next);
  // A target fired again loses its earlier task key to the new one.
  entry(m.fired, target) = task;
  mark_dirty();
  return task;
}

std::optional<std::string> Sidecar::fired(std::string_view project,
                                          std::string_view target) const {
  support::Lock lock(mutex_);
  if (const auto* m = find(data_.maintenance, project))
    if (const auto* key = find(m->fired, target)) return *key;
  return std::nullopt;
}

Map<std::string> Sidecar::fired_all(std::string_view project) const {
  support::Lock lock(mutex_);
  const auto* m = find(data_.maintenance, project);
  return m ? m->fired : Map<std::string>{};
}

void Sidecar::rearm(std::string_view project, std::string_view target) {
  support::Lock lock(mutex_);
  if (auto it = data_.maintenance.find(project); it != data_.maintenance.end())
    if (auto f = it->second.fired.find(target); f != it->second.fired.end())
      it->second.fired.erase(f);
  // Marks dirty even when the project or target was absent.
  mark_dirty();
}

void Sidecar::set_maintenance(std::string_view project, bool on) {
  support::Lock lock(mutex_);
  entry(data_.maintenance, project).off = !on;
  mark_dirty();
}

bool Sidecar::maintenance_on(std::string_view project) const {
  support::Lock lock(mutex_);
  const auto* m = find(data_.maintenance, project);
  // A project with no maintenance entry counts as on.
  return !(m && m->off);
}

void Sidecar::journal(std::string_view ns, JournalEntry e) {
  support::Lock lock(mutex_);
  // Any order the caller set is replaced by the shared counter.
  e.order = data_.next_order++;
  auto& list = entry(data_.autopilot, ns).journal;
  list.push_back(std::move(e));
  // Trims from the front to keep the newest kJournalKept entries; for example, kJournalKept + 3
  // entries lose their 3 oldest.
  if (list.size() > kJournalKept)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kJournalKept));
  mark_dirty();
}

std::vector<JournalEntry> Sidecar::journal_entries(std::string_view ns) const {
  support::Lock lock(mutex_);
  const auto* side = find(data_.autopilot, ns);
  return side ? side->journal : std::vector<JournalEntry>{};
}

void Sidecar::set_orphans(std::string_view ns, std::vector<std::string> list) {
  support::Lock lock(mutex_);
  auto& side = entry(data_.autopilot, ns);
  // An unchanged list skips mark_dirty, though the namespace entry is created either way.
  if (side.orphans == list) return;
  side.orphans = std::move(list);
  mark_dirty();
}

std::vector<std::string> Sidecar::orphans(std::string_view ns) const {
  support::Lock lock(mutex_);
  const auto* side = find(data_.autopilot, ns);
  return side ? side->orphans : std::vector<std::string>{};
}

void Sidecar::note_followed(std::string_view repo, std::string_view branch) {
  support::Lock lock(mutex_);
  Set& set = entry(data_.followed, repo);
  // Once kFollowedCap branches are held, new ones are dropped and the existing ones stay.
  if (set.size() >= kFollowedCap || set.contains(branch)) return;
  set.emplace(branch);
  mark_dirty();
}

std::vector<std::string> Sidecar::followed(std::string_view repo) const {
  support::Lock lock(mutex_);
  return to_vector(find(data_.followed, repo));
}

std::optional<std::uint64_t> Sidecar::reflog_cursor(std::string_view worktree) const {
  support::Lock lock(mutex_);
  if (const auto* pos = find(data_.reflog_cursors, worktree)) return *pos;
  return std::nullopt;
}

void Sidecar::set_reflog_cursor(std::string_view worktree, std::uint64_t position) {
  support::Lock lock(mutex_);
  auto it = data_.reflog_cursors.find(worktree);
  // Writing the same position again does not mark dirty.
  if (it != data_.reflog_cursors.end() && it->second == position) return;
  if (it == data_.reflog_cursors.end())
    data_.reflog_cursors.emplace(std::string(worktree), position);
  else
    it->second = position;
  mark_dirty();
}

}  // namespace lorimet::upkeep::sidecar
