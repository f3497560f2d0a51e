// Merges, fast-forwards and diffs.
#include <queue>
#include <unordered_set>

#include <fmt/format.h>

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

std::optional<id::CommitId> DbInner::merge_base(const id::CommitId& source,
                                                const id::CommitId& target) const {
  std::shared_lock lock(commits_mu);
  auto lookup = [&](const id::CommitId& id) -> const commit::Commit* {
    auto it = commits.find(id);
    return it == commits.end() ? nullptr : it->second.c.get();
  };

  // The source's ancestry, discovered lazily from the top down by generation. A commit's
  // ancestors all have smaller generations, so once every discovered commit above generation
  // g has been expanded, a commit of generation g is an ancestor exactly when it has been
  // discovered. Only the part of history above the answer is ever walked.
  std::unordered_set<id::CommitId, id::CommitIdHash> discovered;
  std::priority_queue<std::pair<std::uint64_t, id::CommitId>> frontier;
  auto discover = [&](const id::CommitId& id) {
    if (!discovered.insert(id).second) return;
    const commit::Commit* c = lookup(id);
    frontier.emplace(c ? c->generation : 0, id);  // a missing commit has no parents to give
  };
  auto expand_above = [&](std::optional<std::uint64_t> g) {
    while (!frontier.empty() && (!g || frontier.top().first > *g)) {
      const id::CommitId id = frontier.top().second;
      frontier.pop();
      if (const commit::Commit* c = lookup(id))
        for (const auto& p : c->parents) discover(p);
    }
  };
  auto source_reaches = [&](const id::CommitId& id) {
    const commit::Commit* c = lookup(id);
    expand_above(c ? std::optional(c->generation) : std::nullopt);
    return discovered.contains(id);
  };
  discover(source);

  // Breadth-first from the target: the first commit the source reaches is the base.
  std::unordered_set<id::CommitId, id::CommitIdHash> visited;
  std::queue<id::CommitId> queue;
  queue.push(target);
  while (!queue.empty()) {
    const id::CommitId id = queue.front();
    queue.pop();
    if (!visited.insert(id).second) continue;
    if (source_reaches(id)) return id;
    if (const commit::Commit* c = lookup(id))
      for (const auto& p : c->parents) queue.push(p);
  }
  return std::nullopt;
}

Result<id::CommitId> DbInner::fast_forward(std::string_view name,
                                           const std::shared_ptr<BranchHandle>& handle,
                                           const id::CommitId& expected,
                                           const id::CommitId& new_head) {
  std::lock_guard commit_lock(handle->commit_mu_);
  {
    std::lock_guard head_lock(handle->head_mu_);
    if (handle->removed_) return std::unexpected(Error::NoSuchBranch{std::string(name)});
    if (handle->head_id_ != expected) {
      return std::unexpected(Error::BranchMoved{std::string(name), expected, handle->head_id_});
    }
  }
  // A caller outside a merge may have read `new_head` from another branch that a discard has
  // swept since; the reference taken here keeps a commit present now until the head moves.
  commit::CommitPtr held = acquire(new_head);
  if (!held) return std::unexpected(Error::NoSuchCommit{new_head});
  if (auto r = record(journal::Record::Move{std::string(name), new_head}); !r) {
    release(std::span<const id::CommitId>(&new_head, 1));
    return std::unexpected(r.error());
  }
  publish(*handle, new_head, std::move(held));
  return new_head;
}

Result<id::CommitId> Db::fast_forward(std::string_view branch, const id::CommitId& expected,
                                      const id::CommitId& new_head) {
  auto handle = inner_->find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  return inner_->fast_forward(branch, *handle, expected, new_head);
}

Result<merge::MergeOutcome> Db::merge(std::string_view source, std::string_view target,
                                      merge::MergePolicy policy) {
  DbInner& in = *inner_;
  auto target_handle = in.find_branch(target);
  if (!target_handle) return std::unexpected(target_handle.error());
  std::unique_lock writer((*target_handle)->writer_);
  // The target may have been discarded while this merge waited for the locks.
  if ((*target_handle)->discarded()) {
    return std::unexpected(Error::NoSuchBranch{std::string(target)});
  }

  auto source_handle = in.find_branch(source);
  if (!source_handle) return std::unexpected(source_handle.error());
  // Both heads (and so all their history) stay for the whole merge, even if a discard takes
  // either branch meanwhile: the merge then fails where it records, not half way through.
  // A head the store never held (a branch created at an unknown id) is not pinned.
  Pins pins(in);
  id::CommitId source_head, target_head;
  for (auto [name, handle, head] : {std::tuple{source, &**source_handle, &source_head},
                                    std::tuple{target, &**target_handle, &target_head}}) {
    bool held;
    {
      std::lock_guard lock(handle->head_mu_);
      *head = handle->head_id_;
      held = handle->head_ != nullptr;
    }
    if (held && !pins.add(*head)) return std::unexpected(Error::NoSuchBranch{std::string(name)});
  }

  merge::MergeOutcome out;
  out.source = std::string(source);
  out.target = std::string(target);
  auto base = in.merge_base(source_head, target_head);
  if (!base) {
    return std::unexpected(Error::NoCommonAncestor{std::string(source), std::string(target)});
  }
  out.base = *base;
  if (*base == source_head) {
    out.kind = merge::MergeKind::UpToDate;
    out.head = target_head;
    return out;
  }
  auto base_c = in.fetch_commit(*base);
  if (!base_c) return std::unexpected(base_c.error());
  auto target_c = in.fetch_commit(target_head);
  if (!target_c) return std::unexpected(target_c.error());
  auto source_c = in.fetch_commit(source_head);
  if (!source_c) return std::unexpected(source_c.error());

  if (*base == target_head) {
    for (auto& ch : diff_roots((*target_c)->entries, (*source_c)->entries))
      out.changed.push_back(std::move(ch.key));
    auto moved = in.fast_forward(target, *target_handle, target_head, source_head);
    if (!moved) return std::unexpected(moved.error());
    out.kind = merge::MergeKind::FastForward;
    out.head = source_head;
    return out;
  }

  merge::MergePlan plan =
      merge::plan_merge((*base_c)->entries, (*target_c)->entries, (*source_c)->entries, policy);
  if (policy.kind() == merge::MergePolicy::Fail && !plan.conflicts.empty()) {
    return std::unexpected(Error::MergeConflict{std::move(plan.conflicts)});
  }
  out.conflicts = std::move(plan.conflicts);
  if (plan.ops.empty()) {
    out.kind = merge::MergeKind::UpToDate;
    out.head = target_head;
    return out;
  }
  CommitParts parts;
  parts.seq = (*target_c)->seq + 1;
  parts.entries = (*target_c)->entries;
  txn::apply_ops(parts.entries, plan.ops, parts.seq);
  for (const auto& op : plan.ops) out.changed.push_back(op.key());
  parts.ops = std::move(plan.ops);
  parts.message = fmt::format("merge {} into {} ({})", source, target, policy.text());
  parts.parents = commit::ParentList{target_head, source_head};
  auto id = in.commit_onto(target, *target_handle, target_head, std::move(parts));
  if (!id) return std::unexpected(id.error());
  out.kind = merge::MergeKind::Merged;
  out.head = *id;
  return out;
}

Result<std::vector<view::Change>> Db::diff(std::string_view a, std::string_view b) const {
  auto ca = resolve(a);
  if (!ca) return std::unexpected(ca.error());
  auto cb = resolve(b);
  if (!cb) return std::unexpected(cb.error());
  return diff_roots((*ca)->entries, (*cb)->entries);
}

}  // namespace lorimet::core::db
