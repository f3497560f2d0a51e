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

  // The source's ancestry, discovered lazily from the top down by generation. A commit's
  // ancestors all have smaller generations, so once every discovered commit above generation
  // g has been expanded, a commit of generation g is an ancestor exactly when it has been
  // discovered. Only the part of history above the answer is ever walked. Where history was
  // folded away, a commit's folded parents are stepped over to the kept commits reached
  // through them (its cut): the ancestry stays exact.
  std::unordered_set<id::CommitId, id::CommitIdHash> discovered;
  std::priority_queue<std::pair<std::uint64_t, id::CommitId>> frontier;
  auto discover = [&](const id::CommitId& id) REQUIRES_SHARED(commits_mu) {
    if (!discovered.insert(id).second) return;
    const commit::Commit* c = lookup(id);
    frontier.emplace(c ? c->generation : 0, id);  // a missing commit has no parents to give
  };
  auto expand_above = [&](std::optional<std::uint64_t> g) REQUIRES_SHARED(commits_mu) {
    while (!frontier.empty() && (!g || frontier.top().first > *g)) {
      const id::CommitId id = frontier.top().second;
      frontier.pop();
      if (const commit::Commit* c = lookup(id)) each_ancestor_step(*c, discover);
    }
  };
  auto source_reaches = [&](const id::CommitId& id) REQUIRES_SHARED(commits_mu) {
    const commit::Commit* c = lookup(id);
    expand_above(c ? std::optional(c->generation) : std::nullopt);
    return discovered.contains(id);
  };
  discover(source);

  // Breadth-first from the target: the first commit the source reaches is the base. The order
  // of that walk is the whole history's only until it meets a parent that was folded away
  // (its place in the queue) or a commit reached only through one: past that point the whole
  // history could have had another answer, and the walk stops there, naming the commit whose
  // parents are gone.
  struct Item {
    id::CommitId id;
    const commit::Commit* cut = nullptr;  // set: reached through (or standing for) a folded parent
    bool folded = false;                  // the place of a folded parent itself
  };
  std::unordered_set<id::CommitId, id::CommitIdHash> visited;
  std::queue<Item> queue;
  queue.push(Item{target});
  while (!queue.empty()) {
    const Item item = queue.front();
    queue.pop();
    if (item.folded) return Base{std::nullopt, item.cut};
    if (!visited.insert(item.id).second) continue;
    if (item.cut) return Base{std::nullopt, item.cut};
    if (walked) walked->push_back(item.id);
    if (source_reaches(item.id)) return Base{item.id, nullptr};
    const commit::Commit* c = lookup(item.id);
    if (!c) continue;
    const Cut* cut = nullptr;
    if (!cuts.empty())
      if (auto it = cuts.find(c->id); it != cuts.end()) cut = &it->second;
    for (const id::CommitId& p : c->parents) {
      const bool gone = cut && std::find(cut->gone.begin(), cut->gone.end(), p) != cut->gone.end();
      queue.push(gone ? Item{p, c, true} : Item{p});
    }
    if (cut)
      for (const id::CommitId& t : cut->through) queue.push(Item{t, c, false});
  }
  return Base{std::nullopt, nullptr};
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
    // The base lies in history folded away (the branch was made at a past sequence since):
    // the whole history might have named another one.
    return fail(Error::FoldedHistory{std::string(target_), found.folded_at->seq, in.retention.load()});
  }
  if (!found.base) return fail(Error::NoCommonAncestor{std::string(source_), std::string(target_)});
  const std::optional<id::CommitId> base = found.base;
  out.base = *base;
  if (*base == source_head) {
    b.part(0);
    out.kind = merge::MergeKind::UpToDate;
    out.head = target_head;
    result = std::move(out);
    return Step::Taken;
  }
  auto base_c = in.fetch_commit(*base);
  if (!base_c) return fail(base_c.error());
  auto target_c = in.fetch_commit(target_head);
  if (!target_c) return fail(target_c.error());
  auto source_c = in.fetch_commit(source_head);
  if (!source_c) return fail(source_c.error());

  if (*base == target_head) {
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

  merge::MergePlan plan =
      merge::plan_merge((*base_c)->entries, (*target_c)->entries, (*source_c)->entries, policy_);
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

Result<std::optional<id::CommitId>> Db::merge_base(std::string_view target_branch,
                                                   const id::CommitId& source,
                                                   const id::CommitId& target) const {
  const DbInner::Base found = inner_->merge_base(source, target);
  if (found.folded_at) {
    return std::unexpected(Error::FoldedHistory{std::string(target_branch), found.folded_at->seq,
                                                inner_->retention.load()});
  }
  return found.base;
}

Result<std::vector<view::Change>> Db::diff(std::string_view a, std::string_view b) const {
  auto ca = resolve(a);
  if (!ca) return std::unexpected(ca.error());
  auto cb = resolve(b);
  if (!cb) return std::unexpected(cb.error());
  return diff_roots((*ca)->entries, (*cb)->entries);
}

}  // namespace lorimet::core::db
