#include <algorithm>

#include "core/db_inner.hpp"

namespace lorimet_core::db {

Db::Graph Db::graph() const {
  DbInner& in = *inner_;
  Graph g;
  std::vector<std::pair<std::string, std::shared_ptr<BranchHandle>>> handles;
  std::vector<commit::CommitPtr> heads;
  {
    // Every head lock at once, in name order, and the commit map read while they are held: no
    // head moves and no commit a head reaches is dropped while the two are read, so every head
    // listed is among the commits. The head locks are held only for these copies.
    std::shared_lock lock(in.branches_mu);
    handles.assign(in.branches.begin(), in.branches.end());
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(handles.size());
    for (const auto& [name, h] : handles) held.emplace_back(h->head_mu_);
    heads.reserve(handles.size());
    for (const auto& [name, h] : handles) heads.push_back(h->removed_ ? nullptr : h->head_);
    std::shared_lock commits(in.commits_mu);
    g.commits.reserve(in.commits.size());
    for (const auto& [id, slot] : in.commits)
      if (slot.c) g.commits.push_back(slot.c);
  }
  std::sort(g.commits.begin(), g.commits.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!heads[i]) continue;
    const commit::Commit& c = *heads[i];
    g.branches.push_back(view::BranchInfo{handles[i].first, c.id, c.seq, c.entries.size(),
                                          handles[i].second->forked_at,
                                          handles[i].first == in.default_branch});
  }
  g.discarded = discarded();
  return g;
}

}  // namespace lorimet_core::db
