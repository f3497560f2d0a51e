// Bounded history: folding what lies before each branch's window, and restoring a store from
// a snapshot of what a fold kept.
#include <algorithm>
#include <unordered_set>

#include "core/batch.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet::core::db {

using error::Error;

namespace {

using IdSet = std::unordered_set<id::CommitId, id::CommitIdHash>;

void add_unique(std::vector<id::CommitId>& to, const id::CommitId& id) {
  if (std::find(to.begin(), to.end(), id) == to.end()) to.push_back(id);
}

}  // namespace

Result<Db::Folded> Db::fold(std::uint64_t retention, const std::function<void()>& at_instant) {
  FoldChange c(retention, at_instant);
  inner_->submit(*this, c);
  return std::move(c.result);
}

void Db::set_retention(std::uint64_t retention) { inner_->retention.store(retention); }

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

Change::Step FoldChange::evaluate(Batch& b) {
  if (!(b.first() && b.led_by(writer()))) return Step::Wait;
  DbInner& in = b.inner();
  in.retention.store(retention_);
  Db::Folded out;
  if (at_instant_) at_instant_();
  // Every published branch and head: only a leader publishes, and this is the leader.
  auto [handles, heads] = in.all_heads();

  // What stays: each branch's window (its last `retention` commits down its first parents),
  // each live branch's fork point, and for every two live branches what finding the base of a
  // merge of one into the other looks at: their lowest common ancestors and every commit the
  // search took, with its parents. The search then takes the same commits with the same
  // parents, and gives the same answer (and, for heads that only grow from here, never meets
  // folded history on both sides, so it answers as the whole history would).
  IdSet kept;
  for (std::size_t t = 0; t < handles.size(); ++t) {
    for (std::size_t s = 0; s < handles.size(); ++s) {
      if (s == t || !heads[s] || !heads[t]) continue;
      std::vector<id::CommitId> walked;
      // With no common ancestor the search covers all of one side's history and a merge fails
      // whatever is kept: nothing to keep for it.
      const DbInner::Base found = in.merge_base(heads[s]->id, heads[t]->id, &walked);
      if (!found.bases.empty() || found.folded_at) kept.insert(walked.begin(), walked.end());
    }
  }
  std::vector<std::uint64_t> floors(handles.size(), 0);
  support::SharedLock lock(in.commits_mu);
  // Called only within this scope, under the lock, also from the visitors each_ancestor_step
  // calls, where the analysis cannot tell its `in.commits_mu` from the `commits_mu` held.
  auto held = [&](const id::CommitId& id) NO_THREAD_SAFETY_ANALYSIS -> const commit::Commit* {
    auto it = in.commits.find(id);
    return it == in.commits.end() ? nullptr : it->second.c.get();
  };
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!heads[i]) continue;
    const commit::Commit* c = heads[i].get();
    const std::uint64_t top = c->seq;
    kept.insert(c->id);
    while (retention_ == 0 || top - c->seq + 1 < retention_) {
      if (c->parents.empty() || in.first_parent_gone(*c)) break;
      const commit::Commit* p = held(c->parents.front());
      if (!p) break;
      c = p;
      kept.insert(c->id);
    }
    floors[i] = c->seq;
    if (held(handles[i].second->forked_at)) kept.insert(handles[i].second->forked_at);
  }

  // For every commit about to go, the kept commits first reached from it (depth first, each
  // commit once; the history is a DAG).
  std::unordered_map<id::CommitId, std::vector<id::CommitId>, id::CommitIdHash> reach;
  auto going = [&](const id::CommitId& id) { return !kept.contains(id) && held(id); };
  std::vector<std::pair<id::CommitId, bool>> stack;
  for (const id::CommitId& k : kept) {
    in.each_ancestor_step(*held(k), [&](const id::CommitId& e) {
      if (going(e)) stack.emplace_back(e, false);
    });
    while (!stack.empty()) {
      auto [x, expanded] = stack.back();
      if (reach.contains(x)) {
        stack.pop_back();
        continue;
      }
      const commit::Commit& xc = *held(x);
      if (!expanded) {
        stack.back().second = true;
        in.each_ancestor_step(xc, [&](const id::CommitId& e) {
          if (going(e) && !reach.contains(e)) stack.emplace_back(e, false);
        });
        continue;
      }
      std::vector<id::CommitId> found;
      in.each_ancestor_step(xc, [&](const id::CommitId& e) {
        if (kept.contains(e)) {
          add_unique(found, e);
        } else if (auto it = reach.find(e); it != reach.end()) {
          for (const id::CommitId& f : it->second) add_unique(found, f);
        }
      });
      reach.emplace(x, std::move(found));
      stack.pop_back();
    }
  }

  // The kept commits whose parents (some or all) go, with what they reach through them.
  std::vector<std::pair<const commit::Commit*, Cut>> recut;
  for (const id::CommitId& k : kept) {
    const commit::Commit& c = *held(k);
    const Cut* old = nullptr;
    if (auto it = in.cuts.find(k); it != in.cuts.end()) old = &it->second;
    Cut cut;
    bool changes = false;
    for (const id::CommitId& p : c.parents) {
      if (kept.contains(p)) continue;
      cut.gone.push_back(p);
      if (auto it = reach.find(p); it != reach.end()) {
        changes = true;
        for (const id::CommitId& f : it->second) add_unique(cut.through, f);
      }
    }
    if (old) {
      for (const id::CommitId& t : old->through) {
        if (kept.contains(t)) {
          add_unique(cut.through, t);
        } else if (auto it = reach.find(t); it != reach.end()) {
          changes = true;
          for (const id::CommitId& f : it->second) add_unique(cut.through, f);
        }
      }
    }
    std::erase_if(cut.through, [&](const id::CommitId& t) {
      return std::find(c.parents.begin(), c.parents.end(), t) != c.parents.end();
    });
    if (changes) recut.emplace_back(&c, std::move(cut));
  }
  lock.unlock();

  // Drop what goes: each recut commit takes references on what it reaches through, then gives
  // back those it held on what goes; what nothing holds any more drops, in a cascade.
  std::vector<commit::CommitPtr> dropped;  // freed after the locks
  {
    support::WriteLock published(in.publish_mu);
    support::WriteLock commits(in.commits_mu);
    const std::size_t before = in.commits.size();
    std::vector<id::CommitId> todo;
    for (auto& [c, cut] : recut) {
      std::vector<id::CommitId> held_before;
      in.references_of(*c, held_before);
      for (const id::CommitId& t : cut.through) ++in.commits.find(t)->second.refs;
      for (const id::CommitId& r : held_before)
        if (!kept.contains(r) || std::find(cut.through.begin(), cut.through.end(), r) != cut.through.end())
          todo.push_back(r);
      in.cuts.insert_or_assign(c->id, std::move(cut));
    }
    in.release_locked(todo, dropped);
    out.dropped = before - in.commits.size();
    out.kept.reserve(in.commits.size());
    for (const auto& [id, slot] : in.commits)
      if (slot.c) out.kept.push_back(slot.c);
    for (const commit::CommitPtr& c : out.kept)
      if (auto it = in.cuts.find(c->id); it != in.cuts.end()) out.cuts.emplace(c->id, it->second);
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
  for (const id::CommitId& ref : refs) {
    auto it = in.commits.find(ref);
    if (it == in.commits.end() || !it->second.c) return std::unexpected(Error::NoSuchCommit{ref});
  }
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
  for (const id::CommitId& ref : refs) ++in.commits.find(ref)->second.refs;
  const Cut* cut = nullptr;
  if (!r.cut.gone.empty() || !r.cut.through.empty())
    cut = &in.cuts.insert_or_assign(id, std::move(r.cut)).first->second;
  in.link_locked(*c, cut);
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
