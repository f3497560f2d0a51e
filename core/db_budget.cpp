// The memory budget and similarity search: the operations that feed or use the access log.
#include <unordered_set>

#include <fmt/format.h>

#include "core/db.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet_core::db {

using error::Error;

namespace {
constexpr int kEvictAttempts = 1024;
}

void Db::set_budget(std::uint64_t memory_budget, double half_life) {
  std::unique_lock lock(inner_->budget_mu);
  inner_->budget = evict::BudgetSettings{memory_budget, half_life};
  inner_->has_budget.store(true, std::memory_order_release);
}

Result<std::optional<id::CommitId>> Db::enforce_budget(std::string_view branch) {
  DbInner& in = *inner_;
  const auto settings = in.budget_settings();
  if (!settings) return std::nullopt;
  for (int attempt = 0; attempt < kEvictAttempts; ++attempt) {
    auto head = in.head_commit(branch);
    if (!head) return std::unexpected(head.error());
    const commit::Commit& h = **head;
    // O(1) from the map's running weight; the access log is copied only when over budget.
    if (h.entries.weight() <= settings->memory_budget) return std::nullopt;
    const access::BranchAccess seen = in.access.snapshot(branch);
    std::vector<evict::Evicted> chosen = evict::choose(h.entries, h.seq, seen, *settings);
    if (chosen.empty()) return std::nullopt;

    CommitParts parts;
    parts.seq = h.seq + 1;
    parts.ops.reserve(chosen.size());
    for (const auto& c : chosen) parts.ops.emplace_back(entry::Op::Evict{c.key});
    parts.entries = h.entries;
    txn::apply_ops(parts.entries, parts.ops, parts.seq);
    parts.message = fmt::format("evict {} entr(ies) over budget", chosen.size());
    parts.parents = commit::ParentList{h.id};
    auto id = commit_onto(branch, h.id, std::move(parts));
    if (id) {
      std::unordered_set<std::string_view> gone;
      for (const auto& c : chosen) gone.insert(c.key);
      in.access.retain(branch, [&](std::string_view key) { return !gone.contains(key); });
      return std::optional<id::CommitId>(*id);
    }
    if (!id.error().holds<Error::BranchMoved>()) return std::unexpected(id.error());
  }
  return std::nullopt;
}

Result<std::vector<search::SearchHit>> Db::search(std::string_view branch,
                                                  std::span<const float> query, std::size_t k,
                                                  std::optional<std::string_view> prefix) {
  DbInner& in = *inner_;
  {
    std::shared_lock lock(in.dimension_mu);
    if (in.dimension && !query.empty() && query.size() != *in.dimension) {
      return std::unexpected(Error::QueryDimensionMismatch{*in.dimension, query.size()});
    }
  }
  auto head = in.head_commit(branch);
  if (!head) return std::unexpected(head.error());
  std::vector<search::SearchHit> hits = search::search(**head, query, k, prefix);
  if (!hits.empty() && in.budget_settings()) {
    std::vector<std::string> keys;
    keys.reserve(hits.size());
    for (const auto& h : hits) keys.push_back(h.key);
    in.access.record(branch, (*head)->seq, keys);
  }
  return hits;
}

}  // namespace lorimet_core::db
