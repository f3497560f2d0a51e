// Discarding branches, the sweep of unreachable commits, and journal replay.

#include "core/db.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet::core::db {

using error::Error;

Result<void> Db::discard(std::string_view name) {
  DbInner& in = *inner_;
  if (name == in.default_branch) {
    return std::unexpected(Error::CannotDiscardDefault{std::string(name)});
  }
  auto found = in.find_branch(name);
  if (!found) return std::unexpected(found.error());
  BranchHandle& handle = **found;
  // The branch's commit lock orders the record after every change to the branch and keeps
  // new ones out; readers and other branches' writers never wait for it.
  std::lock_guard commit_lock(handle.commit_mu_);
  if (handle.discarded()) return std::unexpected(Error::NoSuchBranch{std::string(name)});
  Discarded noted{std::string(name), handle.forked_at, 0};  // made before: nothing below allocates
  if (auto r = in.record(journal::Record::Discard{std::string(name)}); !r) return r;

  commit::CommitPtr head;
  {
    std::lock_guard head_lock(handle.head_mu_);
    handle.removed_ = true;  // reads through a handle taken earlier now fail
    head = handle.head_;
  }
  {
    std::unique_lock lock(in.branches_mu);
    auto it = in.branches.find(name);
    if (it != in.branches.end() && it->second == *found) in.branches.erase(it);
  }
  std::uint64_t commits = 0;
  if (head) {
    const std::uint64_t hs = head->seq;
    if (auto f = in.find_commit(handle.forked_at)) {
      commits = hs > f->seq ? hs - f->seq : 0;
    } else {
      commits = hs;
    }
  }
  noted.commits = commits;
  {
    std::lock_guard lock(in.discarded_mu);
    if (in.discarded.size() < DbInner::kDiscardRing) {
      in.discarded.push_back(std::move(noted));
    } else {
      in.discarded[in.discarded_next] = std::move(noted);
      in.discarded_next = (in.discarded_next + 1) % DbInner::kDiscardRing;
    }
  }
  // The branch's head reference goes; what only it reached goes with it.
  if (head) in.release(std::span<const id::CommitId>(&head->id, 1));
  return {};
}

std::vector<Discarded> Db::discarded() const {
  std::lock_guard lock(inner_->discarded_mu);
  const auto& ring = inner_->discarded;
  std::vector<Discarded> out(ring.begin() + static_cast<std::ptrdiff_t>(inner_->discarded_next),
                             ring.end());
  out.insert(out.end(), ring.begin(),
             ring.begin() + static_cast<std::ptrdiff_t>(inner_->discarded_next));
  return out;
}

void Db::collect_unreachable() {
  DbInner& in = *inner_;
  {
    // Counts are exact, so the unreachable commits are those whose count is zero and what
    // only they reach.
    std::unique_lock lock(in.commits_mu);
    for (const auto& [id, slot] : in.commits) {
      if (slot.refs == 0) in.zeros.push_back(id);
    }
  }
  if (in.replay_depth.load() == 0) in.drop_zeros();
}

void Db::begin_replay() { inner_->replay_depth.fetch_add(1); }

void Db::end_replay() {
  int depth = inner_->replay_depth.load();
  while (depth > 0 && !inner_->replay_depth.compare_exchange_weak(depth, depth - 1)) {
  }
  if (depth == 1) inner_->drop_zeros();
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
  // Whatever a record leaves unreachable stays until end_replay or collect_unreachable: a
  // later record may still name it.
  struct Deferred {
    DbInner& in;
    explicit Deferred(DbInner& i) : in(i) { in.replay_depth.fetch_add(1); }
    ~Deferred() { in.replay_depth.fetch_sub(1); }
  } deferred(in);
  if (auto* d = std::get_if<Record::Discard>(&record.v)) {
    if (!has_branch(d->name)) return {};
    return discard(d->name);
  }
  return std::visit(
      Overloaded{
          [&](Record::Commit& c) -> Result<void> {
            if (c.parents.empty()) {
              return std::unexpected(Error::Journal{"a commit record has no parent"});
            }
            // The parents are taken first: they become the new commit's references.
            commit::CommitPtr parent;
            if (auto gone = in.acquire_all(c.parents, &parent)) {
              return std::unexpected(Error::NoSuchCommit{*gone});
            }
            CommitParts parts;
            parts.entries = parent->entries;
            txn::apply_ops(parts.entries, c.ops, c.seq);
            parts.ops = std::move(c.ops);
            parts.message = std::move(c.message);
            parts.parents = commit::ParentList(std::span<const id::CommitId>(c.parents));
            parts.seq = c.seq;
            auto made = in.make_commit(std::move(parts));
            const id::CommitId id = made->id;
            commit::CommitPtr held = in.adopt(std::move(made), parent);
            if (auto handle = in.find_branch(c.branch)) {
              in.publish(**handle, id, std::move(held));
              return {};
            }
            return in.create_branch(c.branch, id, std::move(held), false);
          },
          [&](Record::Fork& f) -> Result<void> {
            if (in.find_branch(f.name)) return {};
            commit::CommitPtr held = in.acquire(f.commit);
            if (!held) return std::unexpected(Error::NoSuchCommit{f.commit});
            return in.create_branch(f.name, f.commit, std::move(held), false);
          },
          [&](Record::Move& m) -> Result<void> {
            auto handle = in.find_branch(m.name);
            commit::CommitPtr held = in.acquire(m.commit);
            if (!held) return std::unexpected(Error::NoSuchCommit{m.commit});
            if (!handle) {
              in.release(std::span<const id::CommitId>(&m.commit, 1));
              return std::unexpected(handle.error());
            }
            in.publish(**handle, m.commit, std::move(held));
            return {};
          },
          [&](Record::Discard&) -> Result<void> { return {}; },
      },
      record.v);
}

}  // namespace lorimet::core::db
