// Merges, fast-forwards and diffs.
#include <fmt/format.h>

#include "core/batch.hpp"
#include "core/db.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet::core::db {

using error::Error;

// Walks both entry maps through EntryMap::diff and reports each key whose entry differs. A key
// only in `b` is Added, a key only in `a` is Removed, and a key in both is Changed. The result is
// listed in the order diff reports keys, and two equal maps give an empty list.
std::vector<view::Change> diff_roots(const commit::EntryMap& a, const commit::EntryMap& b) {
  std::vector<view::Change> out;
  commit::EntryMap::diff(
      a, b,
      [](const entry::EntryPtr& x, const entry::EntryPtr& y) {
        // Checking the pointer first skips the full comparison for entries both maps share.
        // content_eq ignores the writer key, so a rewrite that changes only the writer is not
        // reported.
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

// Holds commits_mu for reading during the whole search, so no commit is inserted or dropped while
// find_merge_base walks the history.
Result<MergeBase> DbInner::merge_base(const id::CommitId& source, const id::CommitId& target) const {
  support::SharedLock lock(commits_mu);
  return find_merge_base(*this, source, target);
}

// Queues a ForwardChange and returns its result once a writer has settled it, whether this thread
// or another batch's leader.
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

// Either sets `result` and returns Taken, or returns Wait and is judged again in a later batch.
// The order of checks is: both branches exist, base found, already up to date, fast-forward, then
// a planned three-way merge.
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
  auto searched = in.merge_base(source_head, target_head);
  if (!searched) return fail(searched.error());
  const MergeBase& found = *searched;
  // When a side reaches history whose place is unknown, another base might lie there, so the merge
  // refuses rather than guess.
  if (found.unknown) {
    // A side reaches history an earlier build folded away without keeping its place: what
    // lies there might have named another base.
    return fail(Error::FoldedHistory{std::string(found.unknown_on_source ? source_ : target_),
                                     found.unknown_seq, in.retention.load()});
  }
  if (found.bases.empty())
    return fail(Error::NoCommonAncestor{std::string(source_), std::string(target_)});
  out.base = found.bases.front();
  // The source's head is an ancestor of the target's exactly when it is their only lowest
  // common ancestor; the same for a fast-forward.
  const bool one = found.bases.size() == 1;
  // When the source head is the only base, the target already contains it. Nothing is written
  // (part(0)) and the target head is returned unchanged.
  if (one && out.base == source_head) {
    b.part(0);
    out.kind = merge::MergeKind::UpToDate;
    out.head = target_head;
    result = std::move(out);
    return Step::Taken;
  }
  auto target_c = in.fetch_commit(target_head);
  if (!target_c) return fail(target_c.error());
  auto source_c = in.fetch_commit(source_head);
  if (!source_c) return fail(source_c.error());

  if (one && out.base == target_head) {
    // When the batch has no room left for the move's record, the change waits for the next batch
    // instead of overfilling this one.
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

  // The maps the merge builds on: a fold keeps those of the lowest common ancestors of every two
  // live heads, so one is gone only for heads that met after it.
  std::vector<commit::CommitPtr> bases;
  // Every base must still be held for its entry map. If a fold dropped one, FoldedHistory names
  // the target branch's floor.
  for (const id::CommitId& id : found.bases) {
    commit::CommitPtr c = in.find_commit(id);
    if (!c) return fail(Error::FoldedHistory{std::string(target_), in.kept_from(**target_c), in.retention.load()});
    bases.push_back(std::move(c));
  }
  merge::MergePlan plan = merge::plan_merge(merge::merge_base_of(bases), (*target_c)->entries,
                                            (*source_c)->entries, policy_);
  // Under the Fail policy, any conflict refuses the whole merge and nothing is written.
  if (policy_.kind() == merge::MergePolicy::Fail && !plan.conflicts.empty()) {
    return fail(Error::MergeConflict{std::move(plan.conflicts)});
  }
  out.conflicts = std::move(plan.conflicts);
  // A plan with no ops reports UpToDate, while still returning the conflicts the policy settled.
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
  // Worked example: a target head at seq 7 gives a merge commit at seq 8. The target's map is
  // copied and the ops are applied at seq 8.
  parts.seq = (*target_c)->seq + 1;
  parts.entries = (*target_c)->entries;
  txn::apply_ops(parts.entries, plan.ops, parts.seq);
  for (const auto& op : plan.ops) out.changed.push_back(op.key());
  parts.ops = std::move(plan.ops);
  // The target comes first, so the target's line remains the merge commit's first-parent line.
  parts.parents = commit::ParentList{target_head, source_head};
  b.part(0);
  out.kind = merge::MergeKind::Merged;
  out.head = b.commit(target_, std::move(parts));
  result = std::move(out);
  return Step::Taken;
}

// Runs the same search outside any batch and reports unknown history as FoldedHistory under
// `target_branch`.
Result<std::vector<id::CommitId>> Db::merge_bases(std::string_view target_branch,
                                                  const id::CommitId& source,
                                                  const id::CommitId& target) const {
  auto found = inner_->merge_base(source, target);
  if (!found) return std::unexpected(found.error());
  if (found->unknown) {
    return std::unexpected(Error::FoldedHistory{std::string(target_branch), found->unknown_seq,
                                                inner_->retention.load()});
  }
  return std::move(found->bases);
}

// Resolves both names, failing on the first that does not resolve, and lists the changes from
// `a`'s entries to `b`'s.
Result<std::vector<view::Change>> Db::diff(std::string_view a, std::string_view b) const {
  auto ca = resolve(a);
  if (!ca) return std::unexpected(ca.error());
  auto cb = resolve(b);
  if (!cb) return std::unexpected(cb.error());
  return diff_roots((*ca)->entries, (*cb)->entries);
}

}  // namespace lorimet::core::db
