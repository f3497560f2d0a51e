// Merges, fast-forwards and diffs.
#include <queue>
#include <unordered_set>

#include <fmt/format.h>

#include "core/batch.hpp"
#include "core/db.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet::core::db {

using error::Error;

std::vector<view::Change> diff_roots(const commit::EntryMap& a, const commit::EntryMap& b) {
  std::vector<view::Change> out;
  commit::EntryMap::diff(
      a, b,
      [](const entry::EntryPtr& x, const entry::EntryPtr& y) {
        return x == y || x->content_eq(*y);
      },
      [&](std::string_view key, const entry::EntryPtr* in_a, const entry::EntryPtr* in_b) {
        const view::ChangeKind kind = !in_a   ? view::ChangeKind::Added
                                      : !in_b ? view::ChangeKind::Removed
                                              : view::ChangeKind::Changed;
        out.push_back(view::Change{std::string(key), kind});
      });
  return out;
}

DbInner::Base DbInner::merge_base(const id::CommitId& source, const id::CommitId& target,
                                  std::vector<id::CommitId>* walked) const {
  support::SharedLock lock(commits_mu);
  auto lookup = [&](const id::CommitId& id) REQUIRES_SHARED(commits_mu) -> const commit::Commit* {
    auto it = commits.find(id);
    return it == commits.end() ? nullptr : it->second.c.get();
  };
  auto cut_of = [&](const id::CommitId& id) REQUIRES_SHARED(commits_mu) -> const Cut* {
    if (cuts.empty()) return nullptr;
    auto it = cuts.find(id);
    return it == cuts.end() ? nullptr : &it->second;
  };

  // Both ancestries are painted from the top down by generation: a commit's ancestors all have
  // smaller generations, so a commit taken from the queue has had every painted child taken
  // before it and its paint is final. A commit painted by both sides is a common ancestor; the
  // first one met on any line is a lowest one, and everything below it is painted stale. Once
  // one side has no live (unstale) commit left in the queue, nothing further down can become
  // a lowest common ancestor, so a fork made at the head costs what lies above its fork point,
  // whatever the length of the history below.
  enum : std::uint8_t { kTarget = 1, kSource = 2, kBoth = 3, kStale = 4 };
  struct Mark {
    const commit::Commit* c = nullptr;  // null for a commit the store does not hold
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
  auto paint = [&](const id::CommitId& id, std::uint8_t with) REQUIRES_SHARED(commits_mu) {
    auto [it, fresh] = marks.try_emplace(id);
    Mark& m = it->second;
    if ((m.paint | with) == m.paint) return;
    if (m.queued) count(m.paint, -1);
    m.paint |= with;
    if (fresh) {
      m.c = lookup(id);
      // A missing commit has no parents to give.
      queue.push(Queued{m.c ? m.c->generation : 0, &it->first, &m});
      m.queued = true;
    }
    if (m.queued) count(m.paint, 1);
  };
  paint(target, kTarget);
  paint(source, kSource);

  // Where history was folded away, a commit's folded parents are stepped over to the kept
  // commits reached through them (its cut): ancestry among kept commits stays exact, but a
  // lowest common ancestor may have gone with the fold. It can only have when both sides
  // reach folded history from a commit only they reach (a commit both reach has everything
  // below it in common): then the whole history might have had another answer, and the search
  // names the first such commit on the target's side. Once one side has met folded history,
  // the other goes on until it meets some too or has no live commit left.
  const commit::Commit* folded[2] = {nullptr, nullptr};
  auto note_walked = [&] {
    if (walked)
      for (const auto& [id, m] : marks) walked->push_back(id);
  };
  std::vector<id::CommitId> lowest;
  std::vector<const commit::Commit*> taken;  // in the order taken from the queue
  while (!queue.empty()) {
    if (!(live[0] > 0 && live[1] > 0) && !(folded[0] && live[1] > 0) && !(folded[1] && live[0] > 0))
      break;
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
    taken.push_back(c);
    if (!(with & kStale)) {
      if (const Cut* cut = cut_of(id); cut && !cut->gone.empty()) {
        const int side = (with & kTarget) ? 0 : 1;
        if (!folded[side]) folded[side] = c;
        if (folded[0] && folded[1]) {
          note_walked();
          return Base{{}, folded[0]};
        }
      }
    }
    each_ancestor_step(*c, [&](const id::CommitId& p) REQUIRES_SHARED(commits_mu) { paint(p, with); });
  }
  note_walked();
  if (lowest.size() < 2) return Base{std::move(lowest), nullptr};

  // Several lowest common ancestors: the one named is the first met breadth-first from the
  // target's head. That walk is kept to the commits from which one of them is reached (their
  // relative order is the whole walk's), all of which were taken above, parents first when
  // read backwards. A commit on it whose folded parents lead to one of them leaves the order
  // unknown, as above.
  std::unordered_set<id::CommitId, id::CommitIdHash> is_lowest(lowest.begin(), lowest.end());
  std::unordered_set<id::CommitId, id::CommitIdHash> toward;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    bool reaches = is_lowest.contains((*it)->id);
    if (!reaches)
      each_ancestor_step(**it, [&](const id::CommitId& p) { reaches = reaches || toward.contains(p); });
    if (reaches) toward.insert((*it)->id);
  }
  std::unordered_set<id::CommitId, id::CommitIdHash> seen{target};
  std::queue<id::CommitId> bfs;
  bfs.push(target);
  while (!bfs.empty()) {
    const id::CommitId id = bfs.front();
    bfs.pop();
    if (is_lowest.contains(id)) {
      const auto at = std::ranges::find(lowest, id);
      std::rotate(lowest.begin(), at, at + 1);
      break;
    }
    const commit::Commit* c = lookup(id);
    if (!c) continue;
    const Cut* cut = cut_of(id);
    if (cut && std::ranges::any_of(cut->through, [&](const id::CommitId& t) { return toward.contains(t); }))
      return Base{{}, c};
    for (const id::CommitId& p : c->parents) {
      if (cut && std::ranges::find(cut->gone, p) != cut->gone.end()) continue;
      if (toward.contains(p) && seen.insert(p).second) bfs.push(p);
    }
  }
  return Base{std::move(lowest), nullptr};
}

Result<id::CommitId> Db::fast_forward(std::string_view branch, const id::CommitId& expected,
                                      const id::CommitId& new_head) {
  ForwardChange c(branch, expected, new_head);
  inner_->submit(*this, c);
  return std::move(c.result);
}

Result<merge::MergeOutcome> Db::merge(std::string_view source, std::string_view target,
                                      merge::MergePolicy policy) {
  MergeChange c(source, target, policy);
  inner_->submit(*this, c);
  return std::move(c.result);
}

Change::Step MergeChange::evaluate(Batch& b) {
  // The base is found in published history: a merge whose branches a change of this batch
  // moved waits for the next batch, where it comes first.
  if (b.changed(target_) || b.changed(source_)) return Step::Wait;
  DbInner& in = b.inner();
  auto fail = [&](error::Error e) {
    result = std::unexpected(std::move(e));
    return Step::Taken;
  };
  auto target = b.branch(target_);
  if (!target) return fail(target.error());
  auto source = b.branch(source_);
  if (!source) return fail(source.error());
  const id::CommitId source_head = (*source)->head_id;
  const id::CommitId target_head = (*target)->head_id;

  merge::MergeOutcome out;
  out.source = std::string(source_);
  out.target = std::string(target_);
  const DbInner::Base found = in.merge_base(source_head, target_head);
  if (found.folded_at) {
    // A base may lie in history folded away (the branch was made at a past sequence since):
    // the whole history might have named another one.
    return fail(Error::FoldedHistory{std::string(target_), found.folded_at->seq, in.retention.load()});
  }
  if (found.bases.empty())
    return fail(Error::NoCommonAncestor{std::string(source_), std::string(target_)});
  out.base = found.bases.front();
  // The source's head is an ancestor of the target's exactly when it is their only lowest
  // common ancestor; the same for a fast-forward.
  const bool one = found.bases.size() == 1;
  if (one && out.base == source_head) {
    b.part(0);
    out.kind = merge::MergeKind::UpToDate;
    out.head = target_head;
    result = std::move(out);
    return Step::Taken;
  }
  std::vector<commit::CommitPtr> bases;
  for (const id::CommitId& id : found.bases) {
    auto c = in.fetch_commit(id);
    if (!c) return fail(c.error());
    bases.push_back(std::move(*c));
  }
  auto target_c = in.fetch_commit(target_head);
  if (!target_c) return fail(target_c.error());
  auto source_c = in.fetch_commit(source_head);
  if (!source_c) return fail(source_c.error());

  if (one && out.base == target_head) {
    if (!b.fits(1 + 8 + target_.size() + 32)) return Step::Wait;
    for (auto& ch : diff_roots((*target_c)->entries, (*source_c)->entries))
      out.changed.push_back(std::move(ch.key));
    b.part(0);
    b.move(target_, source_head, *source_c);
    out.kind = merge::MergeKind::FastForward;
    out.head = source_head;
    result = std::move(out);
    return Step::Taken;
  }

  merge::MergePlan plan = merge::plan_merge(merge::merge_base_of(bases), (*target_c)->entries,
                                            (*source_c)->entries, policy_);
  if (policy_.kind() == merge::MergePolicy::Fail && !plan.conflicts.empty()) {
    return fail(Error::MergeConflict{std::move(plan.conflicts)});
  }
  out.conflicts = std::move(plan.conflicts);
  if (plan.ops.empty()) {
    b.part(0);
    out.kind = merge::MergeKind::UpToDate;
    out.head = target_head;
    result = std::move(out);
    return Step::Taken;
  }
  CommitParts parts;
  parts.message = fmt::format("merge {} into {} ({})", source_, target_, policy_.text());
  if (!b.fits(journal::commit_record_size(target_, 2, parts.message, plan.ops))) {
    return Step::Wait;
  }
  parts.seq = (*target_c)->seq + 1;
  parts.entries = (*target_c)->entries;
  txn::apply_ops(parts.entries, plan.ops, parts.seq);
  for (const auto& op : plan.ops) out.changed.push_back(op.key());
  parts.ops = std::move(plan.ops);
  parts.parents = commit::ParentList{target_head, source_head};
  b.part(0);
  out.kind = merge::MergeKind::Merged;
  out.head = b.commit(target_, std::move(parts));
  result = std::move(out);
  return Step::Taken;
}

Result<std::vector<id::CommitId>> Db::merge_bases(std::string_view target_branch,
                                                  const id::CommitId& source,
                                                  const id::CommitId& target) const {
  DbInner::Base found = inner_->merge_base(source, target);
  if (found.folded_at) {
    return std::unexpected(Error::FoldedHistory{std::string(target_branch), found.folded_at->seq,
                                                inner_->retention.load()});
  }
  return std::move(found.bases);
}

Result<std::vector<view::Change>> Db::diff(std::string_view a, std::string_view b) const {
  auto ca = resolve(a);
  if (!ca) return std::unexpected(ca.error());
  auto cb = resolve(b);
  if (!cb) return std::unexpected(cb.error());
  return diff_roots((*ca)->entries, (*cb)->entries);
}

}  // namespace lorimet::core::db
