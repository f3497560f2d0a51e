#include <algorithm>

#include "core/db_inner.hpp"

namespace lorimet_core::db {

Db::Graph Db::graph() const {
  DbInner& in = *inner_;
  Graph g;
  {
    // Every head lock (in name order, as branches() takes them) and the commit map at once: no
    // head moves and no commit is dropped while the heads and commits are copied, so every
    // commit a listed head reaches is in the copy.
    std::shared_lock branches_lock(in.branches_mu);
    std::vector<std::pair<std::string, std::shared_ptr<BranchHandle>>> handles(
        in.branches.begin(), in.branches.end());
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(handles.size());
    for (const auto& [name, h] : handles) held.emplace_back(h->head_mu_);
    std::shared_lock commits_lock(in.commits_mu);
    for (const auto& [name, h] : handles) {
      if (h->removed_ || !h->head_) continue;
      const commit::Commit& c = *h->head_;
      g.branches.push_back(view::BranchInfo{name, c.id, c.seq, c.entries.size(), h->forked_at,
                                            name == in.default_branch});
    }
    g.commits.reserve(in.commits.size());
    for (const auto& [id, slot] : in.commits)
      if (slot.c) g.commits.push_back(slot.c);
  }
  std::sort(g.commits.begin(), g.commits.end(),
            [](const auto& a, const auto& b) { return a->id < b->id; });
  g.discarded = discarded();
  return g;
}

}  // namespace lorimet_core::db
