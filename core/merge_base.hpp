#pragma once
// Engine-internal: the search for the lowest common ancestors of two commits, over the store's
// history or over the history as a fold would leave it (core/db_fold.cpp checks a fold with
// it before it drops anything). Not for use outside core/.
//
// A Graph answers, for a commit id: `commit(id)`, the commit when the history holds it (else
// nullptr); `cut(id)`, its cut when its parents were (some or all) folded away; and
// `edge(id)`, the record of a commit a fold dropped and named at a region's edge (else
// nullptr), whether or not it was made again since. `earlier_folds()` says the history was
// folded by an earlier build, whose folds did not keep what the search counts on below.
#include <algorithm>
#include <cstdint>
#include <queue>
#include <unordered_map>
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
// or, when one of them is (or may be) in history folded away, a kept commit where folded
// history begins (on the target's side when the target reaches one) and no bases.
struct MergeBase {
  std::vector<id::CommitId> bases;
  bool folded = false;               // refused: the answer lies in history folded away
  std::uint64_t folded_seq = 0;      // the sequence of the kept commit named
  bool folded_on_source = false;     // ... which is on the source's side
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
  //
  // Folded history: a commit whose parents were folded away reaches the kept commits its cut
  // names, and every commit of its region the fold named (within kEdgeDepth of the kept
  // history). Those that are not held are painted as commits of their own, their parents from
  // the fold's record. A fold keeps the lowest common ancestors of every two kept commits
  // whose regions meet, so none of those is ever a lowest common ancestor; should one be met
  // as one anyway, the answer is folded away. A commit made again since is held again and met
  // like any other, but one made again further up a region than the fold named is not known
  // to be in it: it stands on a named one of the greatest depth, made again too, through a
  // held commit the fold did not name. So when one side reaches such a named commit through
  // such a held one, and the other reaches it too, both from commits not below a common
  // ancestor, the answer is not known. (After folds of an earlier build, which kept less, both
  // sides reaching any named commit of the greatest depth is enough.)
  enum : std::uint8_t { kTarget = 1, kSource = 2, kBoth = 3, kStale = 4 };
  struct Mark {
    const commit::Commit* c = nullptr;  // held; else
    const EdgeCommit* folded = nullptr;  // named by a fold; else the history does not know it
    std::uint8_t paint = 0;
    std::uint8_t live_paint = 0;  // what reached it from commits not below a common ancestor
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
  bool unknown = false;             // both sides reach folded history beyond what a fold named
  // Named commits of the greatest depth that a side reached through a held commit the fold
  // did not name, with that side's paint.
  std::vector<std::pair<id::CommitId, std::uint8_t>> reached_unnamed;
  auto count = [&](std::uint8_t paint, std::ptrdiff_t d) {
    if (paint & kStale) return;
    if (paint & kTarget) live[0] += d;
    if (paint & kSource) live[1] += d;
  };
  auto paint = [&](const id::CommitId& id, std::uint8_t with) {
    auto [it, fresh] = marks.try_emplace(id);
    Mark& m = it->second;
    if (!(with & kStale) && (m.live_paint | with) != m.live_paint) {
      m.live_paint |= with;
      if ((m.live_paint & kBoth) == kBoth) {
        const EdgeCommit* e = fresh ? g.edge(id) : (m.folded ? m.folded : g.edge(id));
        if (e && e->depth >= kEdgeDepth && g.earlier_folds()) unknown = true;
      }
    }
    if ((m.paint | with) == m.paint) return;
    if (m.queued) count(m.paint, -1);
    m.paint |= with;
    if (fresh) {
      m.c = g.commit(id);
      if (!m.c) m.folded = g.edge(id);
      // A commit nobody knows has no parents to give.
      const std::uint64_t generation = m.c ? m.c->generation : m.folded ? m.folded->generation : 0;
      queue.push(Queued{generation, &it->first, &m});
      m.queued = true;
    }
    if (m.queued) count(m.paint, 1);
  };
  paint(target, kTarget);
  paint(source, kSource);

  const commit::Commit* folded[2] = {nullptr, nullptr};  // the first cut commit each side took
  const commit::Commit* any_folded = nullptr;
  bool lowest_folded = false;  // a lowest common ancestor is folded away
  std::vector<id::CommitId> lowest;
  while (!queue.empty() && !unknown && !lowest_folded) {
    if (!(live[0] > 0 && live[1] > 0)) break;
    const id::CommitId id = *queue.top().id;
    Mark& m = *queue.top().mark;
    queue.pop();
    count(m.paint, -1);
    m.queued = false;
    std::uint8_t with = m.paint;
    if ((with & (kBoth | kStale)) == kBoth) {
      if (!m.c) {
        lowest_folded = true;
        break;
      }
      lowest.push_back(id);
      with |= kStale;
    }
    if (m.folded) {
      for (const id::CommitId& p : m.folded->parents)
        if (g.commit(p) || g.edge(p)) paint(p, with);
      continue;
    }
    const commit::Commit* c = m.c;
    if (!c) continue;
    if (!(with & kStale) && !g.edge(id)) {
      for (const id::CommitId& p : c->parents) {
        const EdgeCommit* e = g.edge(p);
        if (e && e->depth >= kEdgeDepth && g.commit(p)) reached_unnamed.emplace_back(p, with);
      }
    }
    ancestry_steps(g, *c, [&](const id::CommitId& p) { paint(p, with); });
    if (const Cut* cut = g.cut(id); cut && !cut->gone.empty()) {
      if (!any_folded) any_folded = c;
      if (!(with & kStale) && !folded[(with & kTarget) ? 0 : 1]) folded[(with & kTarget) ? 0 : 1] = c;
      for (const EdgeCommit& e : cut->edge)
        if (!g.commit(e.id)) paint(e.id, with);
    }
  }
  for (const auto& [p, side] : reached_unnamed)
    if (marks.at(p).live_paint & kBoth & ~side) unknown = true;
  if (walked)
    for (const auto& [id, m] : marks)
      if (m.c) walked->push_back(id);
  if (unknown || lowest_folded) {
    const commit::Commit* at = folded[0] ? folded[0] : folded[1] ? folded[1] : any_folded;
    return MergeBase{{}, true, at ? at->seq : 0, !folded[0] && folded[1]};
  }
  std::sort(lowest.begin(), lowest.end(), [&](const id::CommitId& a, const id::CommitId& b) {
    const std::uint64_t ga = marks.at(a).c->generation, gb = marks.at(b).c->generation;
    return ga != gb ? ga > gb : a < b;
  });
  return MergeBase{std::move(lowest), false, 0, false};
}

}  // namespace lorimet::core::db
