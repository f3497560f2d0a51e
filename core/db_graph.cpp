#include <algorithm>

#include "core/db_inner.hpp"

namespace lorimet::core::db {

Db::Graph Db::graph() const {
  DbInner& in = *inner_;
  Graph g;
  // The commit map is read while the head locks are held: no head moves and no commit a head
  // reaches is dropped while the two are read, so every head listed is among the commits.
  auto [handles, heads] = in.all_heads([&] {
    support::SharedLock commits(in.commits_mu);
    g.commits.reserve(in.commits.size());
    for (const auto& [id, slot] : in.commits)
      if (slot.c) g.commits.push_back(slot.c);
  });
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

}  // namespace lorimet::core::db
