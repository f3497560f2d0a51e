/*
 * Keeps, per branch, each key's last recorded read sequence behind two locks: the outer one guards
 * the branch table, each branch's own lock guards its map, and they are always taken outer first.
 * record creates a branch's log on first use; snapshot copies it out; fork copies it to another
 * name; retain and forget trim it.
 */
#include "core/access.hpp"

namespace lorimet_core::access {

void AccessLog::record(std::string_view branch, std::uint64_t seq,
                       std::span<const std::string> keys) {
  if (keys.empty()) return;
  std::lock_guard outer(mu_);
  auto it = logs_.find(branch);
  if (it == logs_.end()) it = logs_.emplace(std::string(branch), std::make_shared<Log>()).first;
  std::lock_guard inner(it->second->mu);
  // The last call wins, not the highest sequence: recording 5 then 3 for a key leaves 3.
  for (const auto& k : keys) it->second->seqs.insert_or_assign(k, seq);
}

void AccessLog::record(std::string_view branch, std::uint64_t seq, std::string_view key) {
  std::string k(key);
  record(branch, seq, std::span<const std::string>(&k, 1));
}

BranchAccess AccessLog::snapshot(std::string_view branch) const {
  std::lock_guard outer(mu_);
  auto it = logs_.find(branch);
  if (it == logs_.end()) return {};
  std::lock_guard inner(it->second->mu);
  return it->second->seqs;
}

void AccessLog::fork(std::string_view from, std::string_view to) {
  // snapshot takes and releases the outer lock before it is taken again below.
  BranchAccess copy = snapshot(from);
  // An empty or unknown source changes nothing, so `to` keeps any log it had.
  if (copy.empty()) return;
  auto log = std::make_shared<Log>();
  log->seqs = std::move(copy);
  std::lock_guard outer(mu_);
  logs_.insert_or_assign(std::string(to), std::move(log));
}

void AccessLog::retain(std::string_view branch,
                       const std::function<bool(std::string_view)>& keep) {
  std::lock_guard outer(mu_);
  auto it = logs_.find(branch);
  if (it == logs_.end()) return;
  std::lock_guard inner(it->second->mu);
  std::erase_if(it->second->seqs, [&](const auto& kv) { return !keep(kv.first); });
}

void AccessLog::forget(std::string_view branch) {
  std::lock_guard outer(mu_);
  if (auto it = logs_.find(branch); it != logs_.end()) logs_.erase(it);
}

}  // namespace lorimet_core::access
