#pragma once
// Engine-internal: the search for the lowest common ancestors of two commits, over the store's
// history or over the history as a fold would leave it (core/db_fold.cpp checks a fold with
// it before it drops anything). Not for use outside core/.
//
// A Graph answers, for a commit id: `commit(id)`, the commit when the history holds it (else
// nullptr); `cut(id)`, its cut when its parents were (some or all) folded away; and
// `edge(id)`, how far above the kept history a fold named it, when one did.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/commit.hpp"
#include "core/db.hpp"
#include "core/id.hpp"

namespace lorimet::core::db {

// Where a commit's ancestry goes in `g`: its parents the history holds (a parent folded away
// and since made again is held again), and, past folded parents, the kept commits reached
// through them and the commits of their region that are held again.
template <class Graph, class F>
void ancestry_steps(const Graph& g, const commit::Commit& c, F&& visit) {
  const Cut* cut = g.cut(c.id);
  if (!cut) {
    for (const id::CommitId& p : c.parents) visit(p);
    return;
  }
  for (const id::CommitId& p : c.parents)
    if (std::find(cut->gone.begin(), cut->gone.end(), p) == cut->gone.end() || g.commit(p)) visit(p);
  for (const id::CommitId& t : cut->through) visit(t);
  for (const EdgeCommit& e : cut->edge)
    if (g.commit(e.id)) visit(e.id);
}

// What the search found: the lowest common ancestors, greatest generation first (then by id),
// so the first is the one a merge names, the same whether or not history was folded between;
// or, when the answer may lie in history folded away, the kept commit where that history
// begins (on the target's side when it has one) and no bases.
struct MergeBase {
  std::vector<id::CommitId> bases;
  const commit::Commit* folded_at = nullptr;
  bool folded_on_source = false;
};

// The lowest common ancestors of `source` and `target` in `g`. `walked`, when given, receives
// every commit the search looked at.
template <class Graph>
MergeBase find_merge_base(const Graph& g, const id::CommitId& source, const id::CommitId& target,
                          std::vector<id::CommitId>* walked = nullptr) {
  // Both ancestries are painted from the top down by generation: a commit's ancestors all have
  // smaller generations, so a commit taken from the queue has had every painted child taken
  // before it and its paint is final. A commit painted by both sides is a common ancestor; the
  // first one met on any line is a lowest one, and everything below it is painted stale. Once
  // one side has no live (unstale) commit left in the queue, nothing further down can become
  // a lowest common ancestor, so a fork made at the head costs what lies above its fork point,
  // whatever the length of the history below.
  enum : std::uint8_t { kTarget = 1, kSource = 2, kBoth = 3, kStale = 4 };
  struct Mark {
    const commit::Commit* c = nullptr;  // null for a commit the history does not hold
    std::uint8_t paint = 0;
    bool queued = false;
  };
  std::unordered_map<id::CommitId, Mark, id::CommitIdHash> marks;
  // Highest generation first, then (for a fixed order) the greatest id; entries point into
  // `marks`, whose elements stay where they are.
  struct Queued {
    std::uint64_t generation;
    const id::CommitId* id;
    Mark* mark;
    bool operator<(const Queued& o) const {
      return generation != o.generation ? generation < o.generation : *id < *o.id;
    }
  };
  std::priority_queue<Queued> queue;
  std::ptrdiff_t live[2] = {0, 0};  // queued live commits painted by the target, by the source
  auto count = [&](std::uint8_t paint, std::ptrdiff_t d) {
    if (paint & kStale) return;
    if (paint & kTarget) live[0] += d;
    if (paint & kSource) live[1] += d;
  };
  auto paint = [&](const id::CommitId& id, std::uint8_t with) {
    auto [it, fresh] = marks.try_emplace(id);
    Mark& m = it->second;
    if ((m.paint | with) == m.paint) return;
    if (m.queued) count(m.paint, -1);
    m.paint |= with;
    if (fresh) {
      m.c = g.commit(id);
      // A missing commit has no parents to give.
      queue.push(Queued{m.c ? m.c->generation : 0, &it->first, &m});
      m.queued = true;
    }
    if (m.queued) count(m.paint, 1);
  };
  paint(target, kTarget);
  paint(source, kSource);

  // Folded history is stepped over exactly (ancestry among the commits held stays what it
  // was), but a lowest common ancestor may have gone with it. It can only have when both
  // sides step into folded regions from commits only they reach (below a commit both reach
  // everything is in common) and those regions share a commit: then they share one a fold
  // named at depth 1. And a commit only one side reaches may be one its folded history held,
  // made again further up than the fold named: when the other side steps into folded history,
  // the answer is not known either. Once one side has met either, the other goes on until it
  // has no live commit left.
  const commit::Commit* folded[2] = {nullptr, nullptr};
  std::unordered_set<id::CommitId, id::CommitIdHash> ghosts[2];  // depth-1 commits of regions
  bool remade[2] = {false, false};
  bool shared = false;
  std::vector<id::CommitId> lowest;
  while (!queue.empty() && !shared) {
    const bool needs0 = folded[0] || remade[0], needs1 = folded[1] || remade[1];
    if (!(live[0] > 0 && live[1] > 0) && !(needs0 && live[1] > 0) && !(needs1 && live[0] > 0)) break;
    const id::CommitId id = *queue.top().id;
    Mark& m = *queue.top().mark;
    queue.pop();
    count(m.paint, -1);
    m.queued = false;
    std::uint8_t with = m.paint;
    if ((with & (kBoth | kStale)) == kBoth) {
      lowest.push_back(id);
      with |= kStale;
    }
    const commit::Commit* c = m.c;
    if (!c) continue;
    if (!(with & kStale)) {  // reached by one side only
      const int side = (with & kTarget) ? 0 : 1;
      if (c->maybe_remade) remade[side] = true;
      if (const Cut* cut = g.cut(id); cut && !cut->gone.empty()) {
        if (!folded[side]) folded[side] = c;
        for (const EdgeCommit& e : cut->edge) {
          if (e.depth != 1) continue;
          if (ghosts[1 - side].contains(e.id)) shared = true;
          ghosts[side].insert(e.id);
        }
      }
    }
    ancestry_steps(g, *c, [&](const id::CommitId& p) { paint(p, with); });
  }
  if (walked)
    for (const auto& [id, m] : marks) walked->push_back(id);
  if (std::getenv("LORIMET_DEBUG_BASE")) { FILE* f = fopen("/tmp/base-debug.log", "a"); fprintf(f, "shared %d remade %d %d folded %d %d lowest %zu\n", shared, remade[0], remade[1], folded[0] != nullptr, folded[1] != nullptr, lowest.size()); fclose(f); }
  if (shared || (remade[0] && folded[1])) return MergeBase{{}, folded[0] ? folded[0] : folded[1], !folded[0]};
  if (remade[1] && folded[0]) return MergeBase{{}, folded[0], false};
  std::sort(lowest.begin(), lowest.end(), [&](const id::CommitId& a, const id::CommitId& b) {
    const std::uint64_t ga = marks.at(a).c ? marks.at(a).c->generation : 0;
    const std::uint64_t gb = marks.at(b).c ? marks.at(b).c->generation : 0;
    return ga != gb ? ga > gb : a < b;
  });
  return MergeBase{std::move(lowest), nullptr, false};
}

}  // namespace lorimet::core::db
