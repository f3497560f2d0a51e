#include "core/fold_bases.hpp"

#include <algorithm>
#include <optional>

#include "core/db_inner.hpp"

namespace lorimet::core::db {

namespace {
bool names(const std::vector<id::CommitId>& bases, const id::CommitId& id) {
  return std::find(bases.begin(), bases.end(), id) != bases.end();
}
}  // namespace

FoldBases::Moved FoldBases::move_of(const DbInner& in, const Slot& slot,
                                    const commit::CommitPtr& head) const NO_THREAD_SAFETY_ANALYSIS {
  if (head->id == slot.head) return Moved::same;
  // Down the first parents to the head known, over commits of one parent each. Each step falls
  // by one generation, so the walk ends by the known head's generation at the latest.
  const commit::Commit* c = head.get();
  while (c->id != slot.head) {
    if (c->parents.size() != 1 || c->generation <= slot.generation) return Moved::other;
    c = in.held(c->parents.front());
    if (!c) return Moved::other;
  }
  return Moved::line;
}

std::vector<std::size_t> FoldBases::place(Handles handles, Heads heads, std::vector<bool>& fresh) {
  std::vector<std::size_t> at(heads.size(), slots_.size());
  std::vector<bool> live(slots_.size(), false);
  fresh.assign(slots_.size(), false);
  std::size_t free_from = 0;
  for (std::size_t k = 0; k < heads.size(); ++k) {
    if (!heads[k]) continue;
    if (auto it = index_.find(handles[k].second.get()); it != index_.end()) {
      at[k] = it->second;
      live[it->second] = true;
      continue;
    }
    // A branch not known: a slot free before this round (its pairs are all unset), else a new one.
    while (free_from < slots_.size() && slots_[free_from].handle) ++free_from;
    if (free_from == slots_.size()) {
      slots_.emplace_back();
      rows_.emplace_back(rows_.size());
      fresh.push_back(false);
    }
    fresh[free_from] = true;
    if (free_from < live.size()) live[free_from] = true;
    at[k] = free_from;
    Slot& s = slots_[free_from++];
    s = Slot{handles[k].second, heads[k]->id, heads[k]->generation, 0, 0};
    index_.emplace(s.handle.get(), at[k]);
  }
  // The branches gone since (or whose head was dropped before it was taken): their answers too.
  for (std::size_t i = 0; i < live.size(); ++i)
    if (!live[i] && slots_[i].handle) free(i);
  return at;
}

void FoldBases::replace(std::size_t i, std::size_t j, const id::CommitId& hi, const id::CommitId& hj, Pair next) {
  Pair& p = pair(i, j);
  Slot& a = slots_[i];
  Slot& b = slots_[j];
  if (p.set) {
    a.named -= names(p.bases, a.head) ? 1 : 0;
    b.named -= names(p.bases, b.head) ? 1 : 0;
    a.unknown -= p.known ? 0 : 1;
    b.unknown -= p.known ? 0 : 1;
    for (const id::CommitId& base : p.bases)
      if (auto it = pins_.find(base); it != pins_.end() && --it->second == 0) pins_.erase(it);
  }
  p = std::move(next);
  if (!p.set) return;
  a.named += names(p.bases, hi) ? 1 : 0;
  b.named += names(p.bases, hj) ? 1 : 0;
  a.unknown += p.known ? 0 : 1;
  b.unknown += p.known ? 0 : 1;
  for (const id::CommitId& base : p.bases) ++pins_[base];
}

void FoldBases::free(std::size_t i) {
  for (std::size_t j = 0; j < slots_.size(); ++j)
    if (j != i && slots_[j].handle) replace(i, j, slots_[i].head, slots_[j].head, Pair{});
  index_.erase(slots_[i].handle.get());
  slots_[i] = Slot{};
}

// With a and b the heads known, A and B the commits since (one parent each), a' and b' the heads
// now: the ancestors of a' are those of a and A, so the common ancestors of a' and b' are those
// of a and b, and the commits of A that are ancestors of b' (or of B that are of a'). A commit
// of A is a descendant of a down a line of first parents; were it an ancestor of b, so would a
// be; were it also of B, the line of first parents below it would pass both a and b, so one of
// them would be an ancestor of the other. When the answer for a and b names neither of them
// (neither is an ancestor of the other), A and B hold no common ancestor and the answer stands;
// it names neither a' nor b' either. A side that did not move needs nothing of the other.
//
// So only the slots of heads moved otherwise, or moved along a line with an answer that names
// their head, are visited, each against every live slot; every other pair keeps its answer as
// it is. An answer that does not stand is taken from another pair with these two heads, when
// the answers know one, and searched for otherwise.
error::Result<void> FoldBases::update(Heads heads, const std::vector<std::size_t>& at, const std::vector<bool>& fresh,
                                      const std::vector<Moved>& moved, const Search& search, bool again) {
  const std::size_t n = slots_.size();
  // Each live slot's head now, and how it moved.
  std::vector<const id::CommitId*> now(n, nullptr);
  std::vector<Moved> how(n, Moved::other);
  std::vector<std::size_t> live;
  for (std::size_t k = 0; k < heads.size(); ++k) {
    if (!heads[k]) continue;
    now[at[k]] = &heads[k]->id;
    how[at[k]] = moved[k];
    live.push_back(at[k]);
  }
  // The slots that were live before this round, by their heads then.
  std::unordered_map<id::CommitId, std::vector<std::size_t>, id::CommitIdHash> by_head;
  for (std::size_t i : live)
    if (!fresh[i]) by_head[slots_[i].head].push_back(i);
  std::vector<bool> visit(n, false);
  for (std::size_t i : live)
    visit[i] = how[i] == Moved::other || (how[i] == Moved::line && slots_[i].named > 0) || (again && slots_[i].unknown > 0);
  auto stands = [&](std::size_t i, const Pair& p) {
    return how[i] == Moved::same || (how[i] == Moved::line && !names(p.bases, slots_[i].head));
  };
  struct Next {
    std::size_t i, j;
    Pair p;
  };
  std::vector<Next> next;
  std::vector<bool> done(n, false);
  for (std::size_t i : live) {
    if (!visit[i]) continue;
    for (std::size_t j : live) {
      if (j == i || done[j]) continue;
      const Pair& old = pair(i, j);
      if (old.set && !fresh[i] && !fresh[j] && stands(i, old) && stands(j, old) && (old.known || !again)) continue;
      // Another pair of slots known with these two heads.
      const Pair* same = nullptr;
      if (auto x = by_head.find(*now[i]), y = by_head.find(*now[j]); x != by_head.end() && y != by_head.end())
        for (std::size_t k : x->second)
          for (std::size_t l : y->second)
            if (k != l && pair(k, l).set && pair(k, l).known && !same) same = &pair(k, l);
      if (same) {
        next.push_back(Next{i, j, *same});
        continue;
      }
      ++last_.searched;
      auto found = search(*now[i], *now[j]);
      if (!found) return std::unexpected(found.error());
      next.push_back(Next{i, j, Pair{std::move(found->bases), true, !found->unknown}});
    }
    done[i] = true;
  }
  for (Next& x : next) replace(x.i, x.j, *now[x.i], *now[x.j], std::move(x.p));
  for (std::size_t k = 0; k < heads.size(); ++k) {
    if (!heads[k]) continue;
    Slot& s = slots_[at[k]];
    s.head = heads[k]->id;
    s.generation = heads[k]->generation;
  }
  return {};
}

error::Result<void> FoldBases::prepare(DbInner& in) {
  last_ = {};
  auto [handles, heads] = in.all_heads();
  // A reference on each head for the time of the searches: its history, held through its
  // parents, stays held however the branch moves. A head dropped before it was taken (its branch
  // moved on or was discarded) is left to the fold.
  std::vector<id::CommitId> taken;
  taken.reserve(heads.size());
  struct Release {
    DbInner& in;
    std::vector<id::CommitId>& ids;
    ~Release() { in.release(ids); }
  } release{in, taken};
  for (commit::CommitPtr& h : heads) {
    if (!h) continue;
    if (in.acquire(h->id)) {
      taken.push_back(h->id);
    } else {
      h = nullptr;
    }
  }
  std::vector<bool> fresh;
  const std::vector<std::size_t> at = place(handles, heads, fresh);
  std::vector<Moved> moved(heads.size(), Moved::other);
  for (std::size_t k = 0; k < heads.size(); ++k) {
    if (!heads[k] || fresh[at[k]]) continue;
    support::SharedLock lock(in.commits_mu);
    moved[k] = move_of(in, slots_[at[k]], heads[k]);
  }
  const Search search = [&](const id::CommitId& s, const id::CommitId& t) {
    support::SharedLock lock(in.commits_mu);
    return find_merge_base(in, s, t);
  };
  return update(heads, at, fresh, moved, search, true);
}

error::Result<FoldBases::IdSet> FoldBases::pins(const DbInner& in, Handles handles, Heads heads) {
  last_ = {};
  std::vector<bool> fresh;
  const std::vector<std::size_t> at = place(handles, heads, fresh);
  std::vector<Moved> moved(heads.size(), Moved::other);
  for (std::size_t k = 0; k < heads.size(); ++k)
    if (heads[k] && !fresh[at[k]]) moved[k] = move_of(in, slots_[at[k]], heads[k]);
  // The caller holds commits_mu.
  const Search search = [&](const id::CommitId& s, const id::CommitId& t) NO_THREAD_SAFETY_ANALYSIS {
    return find_merge_base(in, s, t);
  };
  settled_.clear();
  if (auto u = update(heads, at, fresh, moved, search, false); !u) return std::unexpected(u.error());
  for (std::size_t k = 0; k < heads.size(); ++k)
    if (heads[k]) settled_.push_back(at[k]);
  IdSet out;
  out.reserve(pins_.size());
  for (const auto& [base, count] : pins_) out.insert(base);
  return out;
}

std::vector<std::optional<Db::Folded::Answer>> FoldBases::kept() const {
  std::vector<std::optional<Db::Folded::Answer>> out;
  out.reserve(settled_.size() * (settled_.size() - (settled_.empty() ? 0 : 1)) / 2);
  for (std::size_t k = 1; k < settled_.size(); ++k) {
    for (std::size_t l = 0; l < k; ++l) {
      const std::size_t i = settled_[k], j = settled_[l];
      const Pair& p = i < j ? rows_[j][i] : rows_[i][j];
      if (p.set) {
        out.emplace_back(Db::Folded::Answer{p.bases, p.known});
      } else {
        out.emplace_back();
      }
    }
  }
  return out;
}

void FoldBases::restore(Handles handles, Heads heads, std::span<const std::optional<Db::Folded::Answer>> answers) {
  slots_.clear();
  rows_.clear();
  index_.clear();
  pins_.clear();
  settled_.clear();
  for (std::size_t k = 0; k < heads.size(); ++k) {
    slots_.push_back(Slot{handles[k].second, heads[k]->id, heads[k]->generation, 0, 0});
    rows_.emplace_back(k);
    index_.emplace(handles[k].second.get(), k);
  }
  std::size_t n = 0;
  for (std::size_t i = 1; i < slots_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j, ++n) {
      if (n >= answers.size() || !answers[n]) continue;
      replace(i, j, slots_[i].head, slots_[j].head, Pair{answers[n]->bases, true, answers[n]->known});
    }
  }
}

}  // namespace lorimet::core::db
