// Bounded history: folding what lies before each branch's window, and restoring a store from
// a snapshot of what a fold kept.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/batch.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet::core::db {

using error::Error;

namespace {
using IdSet = std::unordered_set<id::CommitId, id::CommitIdHash>;
}  // namespace

Result<Db::Folded> Db::fold(std::uint64_t retention, const std::function<void()>& at_instant) {
  FoldChange c(retention, at_instant);
  inner_->submit(*this, c);
  return std::move(c.result);
}

void Db::set_retention(std::uint64_t retention) { inner_->retention.store(retention); }

void Db::note_earlier_folds() { inner_->earlier_folds.store(true); }

bool Db::fold_due(std::uint64_t retention, std::uint64_t margin) const {
  if (retention == 0) return false;
  auto [handles, heads] = inner_->all_heads();
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!heads[i]) continue;
    const std::uint64_t floor = handles[i].second->floor_.load();
    if (heads[i]->seq >= floor && heads[i]->seq - floor >= retention + margin) return true;
  }
  return false;
}

namespace {

using IdList = std::vector<id::CommitId>;
using Edges = std::vector<EdgeCommit>;

// `b` added to `a`, each id once; both in ascending order.
template <class T, class Key>
std::shared_ptr<const std::vector<T>> merged(const std::shared_ptr<const std::vector<T>>& a,
                                             const std::shared_ptr<const std::vector<T>>& b, Key key) {
  if (!b || b->empty() || a == b) return a;
  if (!a || a->empty()) return b;
  auto out = std::make_shared<std::vector<T>>();
  out->reserve(a->size() + b->size());
  std::set_union(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(*out),
                 [&](const T& x, const T& y) { return key(x) < key(y); });
  return out;
}
const id::CommitId& id_of(const id::CommitId& id) { return id; }
const id::CommitId& edge_id(const EdgeCommit& e) { return e.id; }

// What a fold would make of the store's history, worked out without changing anything: the
// cut of every kept commit whose parents go (or went), computed with commits_mu held.
//
// A kept commit's region is everything folded away that it reaches before any kept commit:
// the commits going now and those earlier folds dropped (known by the cuts that named them).
// Its cut names the region's first kept commits (`through`), where its first-parent line
// comes out (`first`), and the region's commits within kEdgeDepth of a kept commit (`edge`).
class FoldPlan {
 public:
  FoldPlan(const DbInner& in, const IdSet& kept) REQUIRES_SHARED(in.commits_mu)
      : in_(in), kept_(kept) {
    for (const id::CommitId& k : kept_) {
      const commit::Commit& c = *in_.held(k);
      const Cut* old = in_.cut_of(k);
      bool any_gone = false;
      for (const id::CommitId& p : c.parents) any_gone = any_gone || !kept_.contains(p);
      if (!any_gone && !old) continue;
      Cut cut = any_gone ? new_cut(c) : Cut{};
      if (!cut.empty()) cuts.emplace(k, cut);
      if (!(old ? *old == cut : cut.empty())) changed.emplace_back(k, std::move(cut));
    }
    for (const auto& [k, cut] : cuts)
      for (const EdgeCommit& e : cut.edge) edges_.emplace(e.id, &e);
  }

  std::unordered_map<id::CommitId, Cut, id::CommitIdHash> cuts;  // every kept commit's, as it will be
  std::vector<std::pair<id::CommitId, Cut>> changed;                // those that differ from today's

  // The history as the plan leaves it, for find_merge_base; valid while commits_mu is held.
  struct Graph {
    const FoldPlan& plan;
    const commit::Commit* commit(const id::CommitId& id) const NO_THREAD_SAFETY_ANALYSIS {
      return plan.kept_.contains(id) ? plan.in_.held(id) : nullptr;
    }
    const Cut* cut(const id::CommitId& id) const {
      auto it = plan.cuts.find(id);
      return it == plan.cuts.end() ? nullptr : &it->second;
    }
    const EdgeCommit* edge(const id::CommitId& id) const {
      auto it = plan.edges_.find(id);
      return it == plan.edges_.end() ? nullptr : it->second;
    }
    bool earlier_folds() const { return plan.in_.earlier_folds.load(std::memory_order_relaxed); }
  };

 private:
  using Ids = std::shared_ptr<const IdList>;
  using EdgeSet = std::shared_ptr<const Edges>;
  static constexpr std::uint32_t kFar = kEdgeDepth + 1;

  bool going(const id::CommitId& id) const NO_THREAD_SAFETY_ANALYSIS {
    return !kept_.contains(id) && in_.held(id);
  }
  const commit::Commit* held(const id::CommitId& id) const NO_THREAD_SAFETY_ANALYSIS {
    return in_.held(id);
  }
  const Cut* old_cut(const id::CommitId& id) const NO_THREAD_SAFETY_ANALYSIS { return in_.cut_of(id); }
  template <class F>
  void steps(const commit::Commit& c, F&& visit) const NO_THREAD_SAFETY_ANALYSIS {
    ancestry_steps(DbInner::Graph{in_}, c, visit);
  }

  // How far a commit stands above the kept history, up to kFar: 0 for a kept one; for one going
  // now, worked out as its region is (its held parents are taken first); for one an earlier
  // fold dropped, from the record the cuts have of it (none: further up than they name).
  std::uint32_t depth(const id::CommitId& id) NO_THREAD_SAFETY_ANALYSIS {
    if (kept_.contains(id)) return 0;
    if (held(id)) {
      auto it = below_.find(id);
      return it == below_.end() ? kFar : it->second.depth;
    }
    if (auto it = old_depth_.find(id); it != old_depth_.end()) return it->second;
    const EdgeCommit* e = DbInner::Graph{in_}.edge(id);
    std::uint32_t d = kFar;
    if (e)
      for (const id::CommitId& p : e->parents) d = std::min(d, depth(p) + 1);
    return old_depth_[id] = d;
  }
  EdgeCommit edge_record(const id::CommitId& id, std::uint32_t depth, std::uint64_t generation,
                         std::span<const id::CommitId> parents) const {
    return EdgeCommit{id, depth, generation, IdList(parents.begin(), parents.end())};
  }

  // What the region below a going commit holds (itself included): the kept commits first
  // reached, and the commits near the kept history. Depth first, each commit once, a commit
  // after everything its ancestry steps go to; the history is a DAG.
  struct Below {
    Ids reach;
    EdgeSet edge;
    std::uint32_t depth = kFar;
  };
  const Below& below(const id::CommitId& top) {
    std::vector<std::pair<id::CommitId, bool>> stack{{top, false}};
    while (!stack.empty()) {
      auto [x, expanded] = stack.back();
      if (below_.contains(x)) {
        stack.pop_back();
        continue;
      }
      const commit::Commit& xc = *held(x);
      if (!expanded) {
        stack.back().second = true;
        steps(xc, [&](const id::CommitId& y) {
          if (going(y) && !below_.contains(y)) stack.emplace_back(y, false);
        });
        continue;
      }
      Below b;
      steps(xc, [&](const id::CommitId& y) {
        if (kept_.contains(y)) {
          b.reach = merged(b.reach, std::make_shared<const IdList>(IdList{y}), id_of);
        } else if (auto it = below_.find(y); it != below_.end()) {
          b.reach = merged(b.reach, it->second.reach, id_of);
          b.edge = merged(b.edge, it->second.edge, edge_id);
        }
      });
      for (const id::CommitId& p : xc.parents) b.depth = std::min(b.depth, depth(p) + 1);
      b.edge = merged(b.edge, named_below(x), edge_id);
      if (b.depth <= kEdgeDepth) {
        b.edge = merged(b.edge, std::make_shared<const Edges>(Edges{edge_record(x, b.depth, xc.generation, xc.parents.span())}),
                        edge_id);
      }
      below_.emplace(x, std::move(b));
      stack.pop_back();
    }
    return below_.at(top);
  }
  // The commits a cut named that are still folded away and still near enough. Called once the
  // commit's ancestry steps are worked out: a going parent of one of them is among them.
  EdgeSet named_below(const id::CommitId& id) {
    const Cut* cut = old_cut(id);
    if (!cut || cut->edge.empty()) return nullptr;
    Edges out;
    for (const EdgeCommit& e : cut->edge) {
      if (held(e.id)) continue;
      if (const std::uint32_t d = depth(e.id); d <= kEdgeDepth) out.push_back(edge_record(e.id, d, e.generation, e.parents));
    }
    if (out.empty()) return nullptr;
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return std::make_shared<const Edges>(std::move(out));
  }

  // The cut of a kept commit some of whose parents go (or went).
  Cut new_cut(const commit::Commit& c) {
    Cut cut;
    auto parent = [&](const id::CommitId& id) {
      return std::find(c.parents.begin(), c.parents.end(), id) != c.parents.end();
    };
    for (const id::CommitId& p : c.parents)
      if (!kept_.contains(p)) cut.gone.push_back(p);
    Ids reach;
    EdgeSet edge;
    steps(c, [&](const id::CommitId& y) {
      if (kept_.contains(y)) {
        if (!parent(y)) reach = merged(reach, std::make_shared<const IdList>(IdList{y}), id_of);
      } else if (going(y)) {
        const Below& b = below(y);
        reach = merged(reach, b.reach, id_of);
        edge = merged(edge, b.edge, edge_id);
      }
    });
    // After the steps: how far up a commit an earlier fold dropped stands may go through the
    // going commits its parents are, which the steps work out.
    edge = merged(edge, named_below(c.id), edge_id);
    if (reach)
      for (const id::CommitId& t : *reach)
        if (!parent(t)) cut.through.push_back(t);
    if (edge) cut.edge = *edge;
    if (!c.parents.empty() && !kept_.contains(c.parents.front())) first_kept(c, cut);
    return cut;
  }

  // Down the first-parent line from `c`: the first kept commit (none where the line ends in
  // history folded away earlier) and the commits just above it. Sequences fall by one a step
  // down the line, so a commit's place on it is its sequence.
  void first_kept(const commit::Commit& c, Cut& cut) const {
    std::unordered_map<std::uint64_t, id::CommitId> line;  // the folded commits known, by sequence
    const commit::Commit* x = &c;
    for (;;) {
      if (x->parents.empty()) return;
      id::CommitId next = x->parents.front();
      if (!held(next)) {
        const Cut* old = old_cut(x->id);
        if (!old || !old->first) return;
        line.emplace(x->seq - 1, next);
        next = *old->first;
        const commit::Commit* below = held(next);
        if (!below) return;
        for (std::size_t i = 0; i < old->first_line.size(); ++i) line.emplace(below->seq + 1 + i, old->first_line[i]);
      }
      if (kept_.contains(next)) {
        cut.first = next;
        const std::uint64_t from = held(next)->seq + 1;
        for (std::uint64_t s = from; s < from + kEdgeDepth; ++s) {
          auto it = line.find(s);
          if (it == line.end()) break;
          cut.first_line.push_back(it->second);
        }
        return;
      }
      x = held(next);
      if (!x) return;
      line.emplace(x->seq, x->id);
    }
  }

  const DbInner& in_;
  const IdSet& kept_;
  std::unordered_map<id::CommitId, Below, id::CommitIdHash> below_;
  std::unordered_map<id::CommitId, std::uint32_t, id::CommitIdHash> old_depth_;
  std::unordered_map<id::CommitId, const EdgeCommit*, id::CommitIdHash> edges_;  // into `cuts`
};

bool same_answer(const MergeBase& a, const MergeBase& b) {
  return a.bases == b.bases && a.folded == b.folded;
}

}  // namespace

Change::Step FoldChange::evaluate(Batch& b) {
  if (!(b.first() && b.led_by(writer()))) return Step::Wait;
  DbInner& in = b.inner();
  in.retention.store(retention_);
  Db::Folded out;
  if (at_instant_) at_instant_();
  // Every published branch and head: only a leader publishes, and this is the leader.
  auto [handles, heads] = in.all_heads();

  // What stays: each branch's window (its last `retention` commits down its first parents),
  // each live branch's fork point, for every two live branches their lowest common ancestors,
  // and for every two kept commits whose folded regions meet, theirs. Ancestry among kept
  // commits is exact through the cuts, and then no commit folded away is a lowest common
  // ancestor of two held ones: two commits reach one only through kept commits whose regions
  // hold it, whose own lowest common ancestors are kept above it. So a merge of any two
  // commits builds on the bases it would have without the fold. Should the folded history
  // still leave a pair of live heads unanswered, that pair keeps every commit its search
  // looked at.
  IdSet kept;
  struct Pair {
    id::CommitId source, target;
    MergeBase found;
    IdList walked;
    bool widened = false;
  };
  std::vector<Pair> pairs;
  for (std::size_t s = 0; s < handles.size(); ++s) {
    for (std::size_t t = s + 1; t < handles.size(); ++t) {
      if (!heads[s] || !heads[t]) continue;
      Pair p{heads[s]->id, heads[t]->id, {}, {}, false};
      p.found = in.merge_base(p.source, p.target, &p.walked);
      kept.insert(p.found.bases.begin(), p.found.bases.end());
      // A search that is refused already stays refused with what it looked at.
      if (p.found.folded) {
        kept.insert(p.walked.begin(), p.walked.end());
        p.widened = true;
      }
      pairs.push_back(std::move(p));
    }
  }
  std::vector<std::uint64_t> floors(handles.size(), 0);
  support::SharedLock lock(in.commits_mu);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!heads[i]) continue;
    const commit::Commit* c = heads[i].get();
    const std::uint64_t top = c->seq;
    kept.insert(c->id);
    while (retention_ == 0 || top - c->seq + 1 < retention_) {
      if (c->parents.empty() || in.first_parent_missing(*c)) break;
      const commit::Commit* p = in.held(c->parents.front());
      if (!p) break;
      c = p;
      kept.insert(c->id);
    }
    floors[i] = c->seq;
    if (in.held(handles[i].second->forked_at)) kept.insert(handles[i].second->forked_at);
  }
  // Only held commits stay (a base the store no longer holds is no commit to keep).
  std::erase_if(kept, [&](const id::CommitId& id) NO_THREAD_SAFETY_ANALYSIS { return !in.held(id); });

  std::optional<FoldPlan> plan;
  std::set<std::pair<id::CommitId, id::CommitId>> met;  // pairs of cut commits already looked at
  for (;;) {
    plan.emplace(in, kept);
    bool again = false;
    // Two regions that share a commit share one of depth 1 (every folded commit stands on one).
    std::unordered_map<id::CommitId, IdList, id::CommitIdHash> by_ghost;
    for (const auto& [k, cut] : plan->cuts)
      for (const EdgeCommit& e : cut.edge)
        if (e.depth == 1) by_ghost[e.id].push_back(k);
    for (auto& [ghost, cut_commits] : by_ghost) {
      std::sort(cut_commits.begin(), cut_commits.end());
      for (std::size_t i = 0; i < cut_commits.size(); ++i) {
        for (std::size_t j = i + 1; j < cut_commits.size(); ++j) {
          if (!met.emplace(cut_commits[i], cut_commits[j]).second) continue;
          IdList walked;
          const MergeBase found = find_merge_base(DbInner::Graph{in}, cut_commits[i], cut_commits[j], &walked);
          const IdList& keep = found.folded ? walked : found.bases;
          for (const id::CommitId& k : keep)
            if (in.held(k) && kept.insert(k).second) again = true;
        }
      }
    }
    if (again) continue;
    for (Pair& p : pairs) {
      if (p.widened) continue;
      if (same_answer(find_merge_base(FoldPlan::Graph{*plan}, p.source, p.target), p.found)) continue;
      for (const id::CommitId& w : p.walked)
        if (in.held(w)) kept.insert(w);
      p.widened = again = true;
    }
    if (!again) break;
  }
  std::vector<std::pair<id::CommitId, Cut>> changed = std::move(plan->changed);
  plan.reset();
  lock.unlock();

  // Drop what goes: each changed commit takes references on what it will hold, then gives
  // back those it held before; what nothing holds any more drops, in a cascade.
  std::vector<commit::CommitPtr> dropped;  // freed after the locks
  {
    support::WriteLock published(in.publish_mu);
    support::WriteLock commits(in.commits_mu);
    const std::size_t before = in.commits.size();
    std::vector<id::CommitId> todo;
    for (auto& [id, cut] : changed) {
      const commit::Commit& c = *in.held(id);
      in.references_of(c, todo);
      for (const id::CommitId& p : c.parents)
        if (std::find(cut.gone.begin(), cut.gone.end(), p) == cut.gone.end()) ++in.commits.find(p)->second.refs;
      for (const id::CommitId& t : cut.through) ++in.commits.find(t)->second.refs;
      in.set_cut(id, std::move(cut));
    }
    in.release_locked(todo, dropped);
    out.dropped = before - in.commits.size();
    out.kept.reserve(in.commits.size());
    for (const auto& [id, slot] : in.commits)
      if (slot.c) out.kept.push_back(slot.c);
    for (const commit::CommitPtr& c : out.kept)
      if (const Cut* cut = in.cut_of(c->id)) out.cuts.emplace(c->id, *cut);
    out.earlier_folds = in.earlier_folds.load();
  }
  // Parents before children: a parent, and a commit a cut reaches through, is older.
  std::sort(out.kept.begin(), out.kept.end(), [](const auto& a, const auto& b) {
    return a->generation != b->generation ? a->generation < b->generation : a->id < b->id;
  });
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!heads[i]) continue;
    handles[i].second->floor_.store(floors[i]);
    out.branches.push_back(
        Db::Folded::Branch{handles[i].first, handles[i].second->forked_at, heads[i]->id, floors[i]});
  }
  result = std::move(out);
  return Step::Taken;
}

Result<id::CommitId> Db::restore(Restored r) {
  DbInner& in = *inner_;
  const id::CommitId id = commit::Commit::compute_id(r.parents.span(), r.message, r.ops);
  support::WriteLock published(in.publish_mu);
  support::WriteLock lock(in.commits_mu);
  if (auto it = in.commits.find(id); it != in.commits.end() && it->second.c) return id;
  auto gone = [&](const id::CommitId& p) {
    return std::find(r.cut.gone.begin(), r.cut.gone.end(), p) != r.cut.gone.end();
  };
  std::vector<id::CommitId> refs;
  for (const id::CommitId& p : r.parents)
    if (!gone(p)) refs.push_back(p);
  for (const id::CommitId& t : r.cut.through) refs.push_back(t);
  if (r.cut.first) refs.push_back(*r.cut.first);
  for (const id::CommitId& ref : refs) {
    if (!in.held(ref)) return std::unexpected(Error::NoSuchCommit{ref});
  }
  if (r.cut.first) refs.pop_back();  // named, not held: it is among the parents or `through`
  auto c = std::make_shared<commit::Commit>();
  c->id = id;
  c->seq = r.seq;
  if (r.entries) {
    c->entries = std::move(*r.entries);
  } else {
    if (r.parents.empty() || gone(r.parents.front())) {
      return std::unexpected(Error::Journal{"a kept commit has neither its entries nor its first parent"});
    }
    c->entries = in.commits.find(r.parents.front())->second.c->entries;
    txn::apply_ops(c->entries, r.ops, r.seq);
  }
  c->parents = std::move(r.parents);
  c->message = std::move(r.message);
  c->ops = std::move(r.ops);
  // A commit some of whose parents a fold of an earlier build dropped (it kept no generations).
  if (!r.generation && !r.cut.empty()) in.earlier_folds.store(true);
  for (const id::CommitId& ref : refs) ++in.commits.find(ref)->second.refs;
  in.link_locked(*c, &r.cut, r.generation);
  in.set_cut(id, std::move(r.cut));
  in.commits[id].c = std::move(c);
  return id;
}

Result<void> Db::restore_branch(std::string_view name, const id::CommitId& forked_at,
                                const id::CommitId& head, std::uint64_t floor) {
  DbInner& in = *inner_;
  support::WriteLock published(in.publish_mu);
  auto found = in.find_branch(name);
  if (!found) {
    if (auto made = in.create_unrecorded(name, forked_at, in.acquire(forked_at)); !made) return made;
    found = in.find_branch(name);
  }
  commit::CommitPtr c = in.acquire(head);
  if (!c) return std::unexpected(Error::NoSuchCommit{head});
  in.publish(**found, head, std::move(c));
  (*found)->floor_.store(floor);
  return {};
}

}  // namespace lorimet::core::db
