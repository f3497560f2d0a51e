// Discarding branches, the sweep of unreachable commits, and journal replay.
#include <queue>
#include <unordered_set>

#include "core/db.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet_core::db {

using error::Error;

namespace {
constexpr std::size_t kDiscardRing = 100;
}

void DbInner::sweep_locked() {
  std::vector<id::CommitId> heads;
  {
    std::shared_lock lock(branches_mu);
    heads.reserve(branches.size());
    for (const auto& [name, h] : branches) heads.push_back(h->head());
  }
  std::vector<commit::CommitPtr> dropped;  // released after the lock
  {
    std::unique_lock lock(commits_mu);
    std::unordered_set<id::CommitId, id::CommitIdHash> reached;
    std::queue<id::CommitId> queue;
    for (const auto& h : heads) queue.push(h);
    while (!queue.empty()) {
      const id::CommitId id = queue.front();
      queue.pop();
      if (!reached.insert(id).second) continue;
      auto it = commits.find(id);
      if (it == commits.end()) continue;
      for (const auto& p : it->second->parents) queue.push(p);
    }
    for (auto it = commits.begin(); it != commits.end();) {
      if (reached.contains(it->first)) {
        ++it;
      } else {
        dropped.push_back(std::move(it->second));
        it = commits.erase(it);
      }
    }
  }
}

Result<void> Db::discard(std::string_view name) {
  DbInner& in = *inner_;
  if (name == in.default_branch) {
    return std::unexpected(Error::CannotDiscardDefault{std::string(name)});
  }
  // Exclusive topology for the whole discard, sweep included: nothing adds a commit or moves a
  // head onto one until the unreachable commits are gone.
  std::unique_lock topo(in.topology);
  std::unique_lock branches_lock(in.branches_mu);
  auto it = in.branches.find(name);
  if (it == in.branches.end()) return std::unexpected(Error::NoSuchBranch{std::string(name)});
  if (auto r = in.record(journal::Record::Discard{std::string(name)}); !r) return r;
  std::shared_ptr<BranchHandle> handle = std::move(it->second);
  in.branches.erase(it);

  id::CommitId head;
  {
    std::lock_guard head_lock(handle->head_mu_);
    handle->removed_ = true;  // a commit already under way on it now fails
    head = handle->head_;
  }
  std::uint64_t commits = 0;
  {
    std::shared_lock lock(in.commits_mu);
    auto h = in.commits.find(head);
    auto f = in.commits.find(handle->forked_at);
    if (h != in.commits.end()) {
      const std::uint64_t hs = h->second->seq;
      if (f == in.commits.end()) {
        commits = hs;
      } else {
        const std::uint64_t fs = f->second->seq;
        commits = hs > fs ? hs - fs : 0;
      }
    }
  }
  {
    std::lock_guard lock(in.discarded_mu);
    if (in.discarded.size() >= kDiscardRing) in.discarded.pop_front();
    in.discarded.push_back(Discarded{std::string(name), handle->forked_at, commits});
  }
  in.access.forget(name);
  branches_lock.unlock();

  {
    std::lock_guard lock(in.replay_mu);
    if (in.replay_depth > 0) {
      in.sweep_pending = true;
      return {};
    }
  }
  in.sweep_locked();
  return {};
}

std::vector<Discarded> Db::discarded() const {
  std::lock_guard lock(inner_->discarded_mu);
  return {inner_->discarded.begin(), inner_->discarded.end()};
}

void Db::collect_unreachable() {
  std::unique_lock topo(inner_->topology);
  inner_->sweep_locked();
}

void Db::begin_replay() {
  std::lock_guard lock(inner_->replay_mu);
  ++inner_->replay_depth;
}

void Db::end_replay() {
  bool sweep = false;
  {
    std::lock_guard lock(inner_->replay_mu);
    if (inner_->replay_depth > 0 && --inner_->replay_depth == 0 && inner_->sweep_pending) {
      inner_->sweep_pending = false;
      sweep = true;
    }
  }
  if (sweep) collect_unreachable();
}

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Result<void> Db::apply_record(journal::Record record) {
  DbInner& in = *inner_;
  using journal::Record;
  if (auto* d = std::get_if<Record::Discard>(&record.v)) {
    if (!has_branch(d->name)) return {};
    return discard(d->name);
  }
  std::shared_lock topo(in.topology);
  return std::visit(
      Overloaded{
          [&](Record::Commit& c) -> Result<void> {
            if (c.parents.empty()) {
              return std::unexpected(Error::Journal{"a commit record has no parent"});
            }
            auto parent = in.fetch_commit(c.parents.front());
            if (!parent) return std::unexpected(parent.error());
            CommitParts parts;
            parts.entries = (*parent)->entries;
            txn::apply_ops(parts.entries, c.ops, c.seq);
            parts.ops = std::move(c.ops);
            parts.message = std::move(c.message);
            parts.parents = commit::ParentList(std::span<const id::CommitId>(c.parents));
            parts.seq = c.seq;
            const id::CommitId id = in.insert_commit(in.make_commit(std::move(parts)))->id;
            if (auto handle = in.find_branch(c.branch)) {
              std::lock_guard head_lock((*handle)->head_mu_);
              (*handle)->head_ = id;
              return {};
            }
            return in.create_branch_locked(c.branch, id, false);
          },
          [&](Record::Fork& f) -> Result<void> {
            if (in.find_branch(f.name)) return {};
            if (auto c = in.fetch_commit(f.commit); !c) return std::unexpected(c.error());
            return in.create_branch_locked(f.name, f.commit, false);
          },
          [&](Record::Move& m) -> Result<void> {
            if (auto c = in.fetch_commit(m.commit); !c) return std::unexpected(c.error());
            auto handle = in.find_branch(m.name);
            if (!handle) return std::unexpected(handle.error());
            std::lock_guard head_lock((*handle)->head_mu_);
            (*handle)->head_ = m.commit;
            return {};
          },
          [&](Record::Discard&) -> Result<void> { return {}; },
      },
      record.v);
}

}  // namespace lorimet_core::db
