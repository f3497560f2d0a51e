#include "core/fold_bases.hpp"

#include <algorithm>

#include "core/db_inner.hpp"

namespace lorimet::core::db {

FoldBases::Move FoldBases::move_of(const DbInner& in, const std::shared_ptr<BranchHandle>& handle,
                                   const commit::CommitPtr& head) const NO_THREAD_SAFETY_ANALYSIS {
  Move m{head, std::nullopt};
  auto it = seen_.find(handle.get());
  if (it == seen_.end()) return m;
  const Seen& seen = it->second;
  // Down the first parents to the head seen, over commits of one parent each. Each step falls
  // by one generation, so the walk ends by the seen head's generation at the latest.
  const commit::Commit* c = head.get();
  while (c->id != seen.head) {
    if (c->parents.size() != 1 || c->generation <= seen.generation) return m;
    c = in.held(c->parents.front());
    if (!c) return m;
  }
  m.from = seen.head;
  return m;
}

// With a and b the heads seen, A and B the commits since (one parent each), a' and b' the heads
// now: the ancestors of a' are those of a and A, so the common ancestors of a' and b' are those
// of a and b, and the commits of A that are ancestors of b' (or of B that are of a'). A commit
// of A is a descendant of a down a line of first parents; were it an ancestor of b, so would a
// be; were it also of B, the line of first parents below it would pass both a and b, so one of
// them would be an ancestor of the other. When the answer for a and b names neither of them
// (neither is an ancestor of the other), A and B hold no common ancestor and the answer stands.
// A side that did not move needs nothing of the other.
error::Result<FoldBases::Answer> FoldBases::answer(const Move& a, const Move& b, const Search& search) {
  if (auto it = answers_.find(key(a.head->id, b.head->id)); it != answers_.end()) {
    ++last_.reused;
    return Answer{{}, true, &it->second};
  }
  if (a.from && b.from) {
    if (auto it = answers_.find(key(*a.from, *b.from)); it != answers_.end()) {
      const std::vector<id::CommitId>& old = it->second;
      auto names = [&](const id::CommitId& x) { return std::find(old.begin(), old.end(), x) != old.end(); };
      if ((!a.moved() || !names(*a.from)) && (!b.moved() || !names(*b.from))) {
        ++last_.derived;
        return Answer{{}, true, &old};
      }
    }
  }
  ++last_.searched;
  auto found = search(a.head->id, b.head->id);
  if (!found) return std::unexpected(found.error());
  return Answer{std::move(found->bases), !found->unknown};
}

void FoldBases::settle() {
  // Added in the order found: each answer named is one kept before pins() ran, and stays at
  // its address, as an unordered map's elements do while none is erased.
  std::vector<std::pair<PairKey, std::vector<id::CommitId>>> copies;
  copies.reserve(later_.size());
  for (const auto& [pair, kept] : later_) copies.emplace_back(pair, *kept);
  for (auto& [pair, bases] : copies) answers_.insert_or_assign(pair, std::move(bases));
  later_ = {};
}

error::Result<void> FoldBases::prepare(DbInner& in) {
  settle();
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
  std::vector<Move> moves(heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (!heads[i]) continue;
    support::SharedLock lock(in.commits_mu);
    moves[i] = move_of(in, handles[i].second, heads[i]);
  }
  const Search search = [&](const id::CommitId& s, const id::CommitId& t) {
    support::SharedLock lock(in.commits_mu);
    return find_merge_base(in, s, t);
  };
  decltype(answers_) answers;
  IdSet pinned;
  if (auto a = answer_all(heads, moves, std::vector<bool>(heads.size(), false), search, answers, pinned); !a) return a;
  remember(handles, heads);
  answers_ = std::move(answers);
  pinned_ = std::move(pinned);
  return {};
}

error::Result<void> FoldBases::answer_all(Heads heads, const std::vector<Move>& moves,
                                          const std::vector<bool>& settled, const Search& search,
                                          decltype(answers_)& answers, IdSet& pinned, bool later) {
  for (std::size_t s = 0; s < heads.size(); ++s) {
    if (!heads[s]) continue;
    for (std::size_t t = s + 1; t < heads.size(); ++t) {
      if (!heads[t] || (settled[s] && settled[t])) continue;
      auto got = answer(moves[s], moves[t], search);
      if (!got) return std::unexpected(got.error());
      if (got->kept && later) {
        // Its bases are pinned already (pinned_ holds those of every answer kept).
        later_.emplace_back(key(heads[s]->id, heads[t]->id), got->kept);
        continue;
      }
      if (got->kept) got->bases = *got->kept;
      pinned.insert(got->bases.begin(), got->bases.end());
      if (got->known) answers.insert_or_assign(key(heads[s]->id, heads[t]->id), std::move(got->bases));
    }
  }
  return {};
}

void FoldBases::remember(Handles handles, Heads heads) {
  seen_.clear();
  for (std::size_t i = 0; i < heads.size(); ++i)
    if (heads[i]) seen_.insert_or_assign(handles[i].second.get(), Seen{handles[i].second, heads[i]->id, heads[i]->generation});
}

error::Result<FoldBases::IdSet> FoldBases::pins(const DbInner& in, Handles handles, Heads heads) {
  settle();
  last_ = {};
  IdSet out = pinned_;
  std::vector<Move> moves(heads.size());
  std::vector<bool> same(heads.size(), false);  // the head the last prepare answered for
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (!heads[i]) continue;
    moves[i] = move_of(in, handles[i].second, heads[i]);
    same[i] = moves[i].from && !moves[i].moved();
  }
  // The caller holds commits_mu.
  const Search search = [&](const id::CommitId& s, const id::CommitId& t) NO_THREAD_SAFETY_ANALYSIS {
    return find_merge_base(in, s, t);
  };
  // Two heads both as the last prepare saw them are in pinned_ already.
  if (auto a = answer_all(heads, moves, same, search, answers_, out, true); !a) return std::unexpected(a.error());
  // The next prepare starts from these heads; answers of heads gone since are pruned then.
  remember(handles, heads);
  pinned_ = out;
  return out;
}

}  // namespace lorimet::core::db
