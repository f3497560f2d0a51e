// The memory budget and similarity search: the operations that feed or use the access log.
#include <utility>

#include <fmt/format.h>

#include "core/batch.hpp"
#include "core/db.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet::core::db {

using error::Error;

// An exempt value that tests false leaves the shared pointer null. A non-empty one is moved into a
// shared const object before budget_mu is taken, so readers of the settings can share it.
void Db::set_budget(std::uint64_t memory_budget, double half_life, evict::Exempt exempt) {
  std::shared_ptr<const evict::Exempt> shared;
  if (exempt) shared = std::make_shared<const evict::Exempt>(std::move(exempt));
  support::WriteLock lock(inner_->budget_mu);
  inner_->budget = evict::BudgetSettings{memory_budget, half_life, std::move(shared)};
  // The flag is set after the settings, with release order. note_reads and search read it relaxed,
  // as a cheap gate before any lookup. Nothing here ever clears it.
  inner_->has_budget.store(true, std::memory_order_release);
}

Result<std::optional<id::CommitId>> Db::enforce_budget(std::string_view branch) {
  // With no budget set, nothing is queued and the result is nullopt.
  if (!inner_->budget_settings()) return std::nullopt;
  // The eviction runs as a change in the writer queue. Its result is either the commit it made or
  // nullopt when nothing was over.
  EvictChange c(branch);
  inner_->submit(*this, c);
  return std::move(c.result);
}

void Db::note_reads(std::string_view branch, std::uint64_t seq,
                    std::span<const std::string_view> keys) const {
  // With no keys, or no budget ever set, nothing is logged. An unknown branch is ignored without
  // an error.
  if (keys.empty() || !inner_->has_budget.load(std::memory_order_relaxed)) return;
  auto handle = inner_->find_branch(branch);
  if (!handle) return;
  inner_->note_reads(**handle, seq, keys);
}

Result<std::optional<evict::Eviction>> Batch::evict(std::string_view name,
                                                    const evict::BudgetSettings& settings,
                                                    std::optional<std::string_view> keep) {
  auto found = branch(name);
  if (!found) return std::unexpected(found.error());
  Branch& b = **found;
  // A branch without a head commit fails, naming the head id it records.
  if (!b.head) return std::unexpected(Error::NoSuchCommit{b.head_id});
  const commit::CommitPtr head = b.head;
  const commit::Commit& h = *head;
  // O(1) from the map's running weight; the eviction order is consulted only when over.
  if (h.entries.weight() <= settings.memory_budget) return std::nullopt;
  BranchHandle& handle = *b.handle;
  // Looks up the last read sequence of a key, taking access_mu_ on each call. A key never read
  // gives nullopt. It captures the handle by reference, so it is used only within this call.
  const evict::Index::ReadOf read_of = [&](std::string_view key) -> std::optional<std::uint64_t> {
    support::Lock lock(handle.access_mu_);
    const std::uint64_t* seq = handle.reads_.find(key);
    return seq ? std::optional(*seq) : std::nullopt;
  };
  std::vector<std::string> reread;
  bool rebuild = false;
  {
    support::Lock lock(handle.access_mu_);
    // The re-read keys and the overflow flag are taken together under one lock. The handle is left
    // with an empty list and a cleared flag. An overflow asks sync for a full rebuild instead of
    // the list.
    reread.swap(handle.reread_);
    rebuild = std::exchange(handle.reread_overflow_, false);
  }
  // The order follows the pending head by differences, so a head that is never published
  // (the batch failed) only costs a few more keys placed anew next time.
  const std::vector<std::string> removed =
      handle.index_.sync(head, settings, reread, rebuild, read_of);
  if (!removed.empty()) {
    // A key a commit removed is forgotten: the access log holds only what the head holds.
    support::Lock lock(handle.access_mu_);
    for (const std::string& key : removed) {
      // A removed key that the head holds again keeps its read record.
      if (!h.entries.contains(key)) handle.reads_.erase(key);
    }
  }
  const std::vector<evict::Evicted> chosen = handle.index_.choose(settings, read_of, keep);
  // Choosing nothing makes no commit, even though the head is over budget.
  if (chosen.empty()) return std::nullopt;

  CommitParts parts;
  // The eviction commit follows the head: a head at seq 41 gives 42, and the ops are stamped with
  // it.
  parts.seq = h.seq + 1;
  parts.ops.reserve(chosen.size());
  evict::Eviction out;
  out.keys.reserve(chosen.size());
  for (const auto& c : chosen) {
    parts.ops.emplace_back(entry::Op::Evict{c.key});
    out.keys.push_back(c.key);
  }
  // The entries start as a copy of the head's, and the Evict ops are applied at the new sequence.
  parts.entries = h.entries;
  txn::apply_ops(parts.entries, parts.ops, parts.seq);
  parts.message = fmt::format("evict {} entr(ies) over budget", chosen.size());
  parts.parents = commit::ParentList{h.id};
  out.commit = commit(name, std::move(parts));
  return std::optional<evict::Eviction>(std::move(out));
}

Result<std::vector<search::SearchHit>> Db::search(std::string_view branch,
                                                  std::span<const float> query, std::size_t k,
                                                  std::optional<std::string_view> prefix) {
  DbInner& in = *inner_;
  {
    support::SharedLock lock(in.dimension_mu);
    // The check runs only once a dimension is known and the query is non-empty. With dimension
    // 384, a 512-float query fails with QueryDimensionMismatch{384, 512}.
    if (in.dimension && !query.empty() && query.size() != *in.dimension) {
      return std::unexpected(Error::QueryDimensionMismatch{*in.dimension, query.size()});
    }
  }
  auto handle = in.find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  auto head = in.fetch_head(branch, **handle);
  if (!head) return std::unexpected(head.error());
  std::vector<search::SearchHit> hits = search::search(**head, query, k, prefix);
  if (!hits.empty() && in.has_budget.load(std::memory_order_relaxed)) {
    std::vector<std::string_view> keys;
    keys.reserve(hits.size());
    for (const auto& h : hits) keys.push_back(h.key);
    // The hit keys are logged as reads at the searched head's sequence, so search results count as
    // accesses for eviction.
    in.note_reads(**handle, (*head)->seq, keys);
  }
  return hits;
}

}  // namespace lorimet::core::db
