#include "core/db_inner.hpp"

namespace lorimet_core::db {

Db::Graph Db::graph() const {
  DbInner& in = *inner_;
  Graph g;
  // Shared topology: no discard runs, so every head read below stays in the commit map while
  // the commits are copied.
  std::shared_lock topo(in.topology);
  std::vector<std::pair<std::string, std::shared_ptr<BranchHandle>>> handles;
  std::vector<id::CommitId> heads;
  {
    std::shared_lock lock(in.branches_mu);
    handles.assign(in.branches.begin(), in.branches.end());
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(handles.size());
    for (const auto& [name, h] : handles) held.emplace_back(h->head_mu_);
    for (const auto& [name, h] : handles) heads.push_back(h->head_);
  }
  {
    std::shared_lock lock(in.commits_mu);
    for (std::size_t i = 0; i < handles.size(); ++i) {
      auto it = in.commits.find(heads[i]);
      if (it == in.commits.end()) continue;
      g.branches.push_back(view::BranchInfo{handles[i].first, heads[i], it->second->seq,
                                            it->second->entries.size(), handles[i].second->forked_at,
                                            handles[i].first == in.default_branch});
    }
    g.commits.reserve(in.commits.size());
    for (const auto& [id, c] : in.commits) g.commits.push_back(c);
  }
  {
    std::lock_guard lock(in.discarded_mu);
    g.discarded.assign(in.discarded.begin(), in.discarded.end());
  }
  return g;
}

}  // namespace lorimet_core::db
