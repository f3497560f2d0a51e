// Discarding branches, the sweep of unreachable commits, and journal replay.

#include "core/batch.hpp"
#include "core/db.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet::core::db {

using error::Error;

Result<void> Db::discard(std::string_view name) {
  DiscardChange c(name);
  inner_->submit(*this, c);
  return std::move(c.result);
}

// The ring is rotated so the slot at discarded_next comes first. With four slots and
// discarded_next 1, the order is 1, 2, 3, 0.
std::vector<Discarded> Db::discarded() const {
  DbInner& in = *inner_;
  support::Lock lock(in.discarded_mu);
  const auto start = in.discarded.begin() + static_cast<std::ptrdiff_t>(in.discarded_next);
  std::vector<Discarded> out(start, in.discarded.end());
  out.insert(out.end(), in.discarded.begin(), start);
  return out;
}

void Db::collect_unreachable() {
  DbInner& in = *inner_;
  {
    // Counts are exact, so the unreachable commits are those whose count is zero and what
    // only they reach.
    support::WriteLock lock(in.commits_mu);
    for (const auto& [id, slot] : in.commits) {
      // Each id counted zero is queued in zeros; drop_zeros then removes them.
      if (slot.refs == 0) in.zeros.push_back(id);
    }
  }
  // While any replay or record defers, the zeros wait for end_replay to drop them.
  if (in.deferring.load() == 0) in.drop_zeros();
}

void Db::begin_replay() { inner_->deferring.fetch_add(1); }

void Db::end_replay() {
  int depth = inner_->deferring.load();
  // Lowers the depth by one, never below zero. compare_exchange_weak reloads depth on failure.
  // Only the call that takes it from 1 to 0 drops the zeros.
  while (depth > 0 && !inner_->deferring.compare_exchange_weak(depth, depth - 1)) {
  }
  if (depth == 1) inner_->drop_zeros();
}

namespace {

// Merges the lambdas below into one visitor for std::visit.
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
    // Raises the deferral for this record and lowers it on every return. It never drops zeros
    // itself.
    explicit Deferred(DbInner& i) : in(i) { in.deferring.fetch_add(1); }
    ~Deferred() { in.deferring.fetch_sub(1); }
  } deferred(in);
  if (auto* d = std::get_if<Record::Discard>(&record.v)) {
    // A discard goes through discard() and the writer queue, outside publish_mu. A branch already
    // gone makes replaying it a success.
    if (!has_branch(d->name)) return {};
    return discard(d->name);
  }
  support::WriteLock published(in.publish_mu);
  return std::visit(
      Overloaded{
          [&](Record::Commit& c) -> Result<void> {
            // A commit needs a parent because its entries are rebuilt from the first parent's.
            if (c.parents.empty()) {
              return std::unexpected(Error::Journal{"a commit record has no parent"});
            }
            // The parents are taken first: they become the new commit's references.
            commit::CommitPtr parent;
            // acquire_all yields the id of a parent that is not held, if any. Otherwise every
            // parent is referenced and `parent` is set for the entries.
            if (auto gone = in.acquire_all(c.parents, &parent)) {
              return std::unexpected(Error::NoSuchCommit{*gone});
            }
            CommitParts parts;
            parts.entries = parent->entries;
            // The entries are rebuilt from the record's ops before those ops are moved into parts.
            txn::apply_ops(parts.entries, c.ops, c.seq);
            parts.ops = std::move(c.ops);
            parts.message = std::move(c.message);
            parts.parents = commit::ParentList(std::span<const id::CommitId>(c.parents));
            parts.seq = c.seq;
            auto made = in.make_commit(std::move(parts));
            // The id is read before adopt consumes `made`.
            const id::CommitId id = made->id;
            commit::CommitPtr held = in.adopt(std::move(made), parent);
            if (auto handle = in.find_branch(c.branch)) {
              in.publish(**handle, id, std::move(held));
              return {};
            }
            // With no such branch, one is created at the new commit.
            return in.create_unrecorded(c.branch, id, std::move(held));
          },
          [&](Record::Fork& f) -> Result<void> {
            // Replaying a fork of a name that exists succeeds without change.
            if (in.find_branch(f.name)) return {};
            commit::CommitPtr held = in.acquire(f.commit);
            if (!held) return std::unexpected(Error::NoSuchCommit{f.commit});
            if (auto made = in.create_unrecorded(f.name, f.commit, std::move(held)); !made) return made;
            // The source as it stands at this point of the history is the branch forked from.
            if (f.source)
              if (auto from = in.find_branch(*f.source))
                if (auto made = in.find_branch(f.name)) (*made)->set_source(*f.source, *from);
            return {};
          },
          [&](Record::Move& m) -> Result<void> {
            auto handle = in.find_branch(m.name);
            commit::CommitPtr held = in.acquire(m.commit);
            if (!held) return std::unexpected(Error::NoSuchCommit{m.commit});
            if (!handle) {
              // The reference just acquired is released, so the counts stay exact when the branch
              // is unknown.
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
