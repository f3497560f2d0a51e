/*
 * Turns validated puts and deletes into commits. A Txn takes the base commit's entry map, id and
 * seq at open, and stages each change in a key-ordered map where a later change to the same key
 * replaces the earlier one. into_parts turns the staged changes into ops, applies them with
 * apply_ops to that map at base_seq_ + 1, and commit hands the parts to the database's submit.
 * one_change builds the same parts for a single change without staging it, and get previews a
 * staged put with the fields apply_ops would set.
 */
#include "core/txn.hpp"

#include <fmt/format.h>

#include "core/batch.hpp"
#include "core/db_inner.hpp"

namespace lorimet::core::txn {

using error::Error;

// A put always builds a new Entry rather than editing the old one. Keeping the old created_seq
// means a key first made at seq 3 and overwritten at seq 9 still reads created_seq 3,
// last_access_seq 9.
void apply_ops(commit::EntryMap& map, std::span<const entry::Op> ops, std::uint64_t seq) {
  for (const entry::Op& op : ops) {
    if (const auto* p = op.put()) {
      auto e = std::make_shared<entry::Entry>();
      const entry::Value& v = p->value;
      e->value = v.value;
      e->embedding = v.embedding;
      e->importance = v.importance;
      e->ttl_commits = v.ttl_commits;
      e->meta = v.meta;
      // The old entry is looked up before set replaces it, so its created_seq can still be read.
      const entry::EntryPtr* old = map.find(p->key);
      e->created_seq = old ? (*old)->created_seq : seq;
      e->last_access_seq = seq;
      e->accounted_size = entry::accounted_size(p->key, *e);
      map.set(p->key, std::move(e));
    } else {
      // Every op that is not a put removes the key.
      map.erase(op.key());
    }
  }
}

Txn::Txn(db::Db db, std::string branch, std::shared_ptr<db::BranchHandle> handle,
         commit::CommitPtr base)
    : db_(std::move(db)),
      branch_(std::move(branch)),
      handle_(std::move(handle)),
      entries_(base->entries),
      base_(base->id),
      base_seq_(base->seq) {}

Result<Txn> Txn::open_on(const db::Db& db, std::string_view branch,
                         std::shared_ptr<db::BranchHandle> handle) {
  // Errors from fetching the head are passed through unchanged; open only adds the branch lookup
  // in front.
  auto base = db.inner_->fetch_head(branch, *handle);
  if (!base) return std::unexpected(base.error());
  return Txn(db, std::string(branch), std::move(handle), std::move(*base));
}

Result<Txn> Txn::open(const db::Db& db, std::string_view branch) {
  auto handle = db.inner_->find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  return open_on(db, branch, std::move(*handle));
}

namespace {
Result<void> check_key(std::string_view key) {
  if (key.empty()) return std::unexpected(Error::EmptyKey{});
  if (key.size() > error::kMaxKeyBytes) return std::unexpected(Error::KeyTooLong{key.size()});
  return {};
}
// An importance of -0.0 is stored as 0.0: one zero, whatever sign the writer's arithmetic gave.
entry::Value stored(entry::Value value) {
  if (value.importance == 0.0f) value.importance = 0.0f;
  return value;
}
}  // namespace

// Mirrors a put in apply_ops at the seq the commit would use. With a base at seq 7, a new key
// reads created_seq 8 and last_access_seq 8.
entry::EntryPtr Txn::get(std::string_view key) const {
  const entry::EntryPtr* base = entries_.find(key);
  auto it = staged_.find(key);
  if (it == staged_.end()) return base ? *base : nullptr;
  const auto* put = std::get_if<Staged::Put>(&it->second.v);
  // A staged delete reads as absent even when the base holds the key.
  if (!put) return nullptr;
  auto e = std::make_shared<entry::Entry>();
  const entry::Value& v = put->value;
  e->value = v.value;
  e->embedding = v.embedding;
  e->importance = v.importance;
  e->ttl_commits = v.ttl_commits;
  e->meta = v.meta;
  e->created_seq = base ? (*base)->created_seq : base_seq_ + 1;
  e->last_access_seq = base_seq_ + 1;
  e->accounted_size = entry::accounted_size(key, *e);
  return e;
}

Result<void> Txn::check_value(const db::Db& db, const entry::Value& value) {
  // Written as a negated range test so that NaN, for which every comparison is false, is also
  // rejected.
  if (!(value.importance >= 0.0f && value.importance <= 1.0f)) {
    return std::unexpected(Error::BadImportance{value.importance});
  }
  if (value.embedding) {
    const std::size_t n = value.embedding->size();
    if (n == 0) return std::unexpected(Error::EmptyEmbedding{});
    db::DbInner& in = *db.inner_;
    // Checking and setting the dimension under one write lock keeps two first embeddings of
    // different lengths from both being accepted.
    support::WriteLock lock(in.dimension_mu);
    if (!in.dimension) {
      in.dimension = n;
    } else if (*in.dimension != n) {
      return std::unexpected(Error::DimensionMismatch{*in.dimension, n});
    }
  }
  return {};
}

Result<void> Txn::put(std::string_view key, entry::Value value) {
  if (auto k = check_key(key); !k) return k;
  if (auto v = check_value(db_, value); !v) return v;
  staged_.insert_or_assign(std::string(key), Staged{Staged::Put{stored(std::move(value))}});
  return {};
}

Result<std::optional<db::CommitParts>> Txn::one_change(const db::Db& db,
                                                        const commit::Commit& base,
                                                        std::string_view key,
                                                        const entry::Value* value) {
  if (auto k = check_key(key); !k) return std::unexpected(k.error());
  if (value) {
    if (auto v = check_value(db, *value); !v) return std::unexpected(v.error());
  } else if (!base.entries.contains(key)) {
    return std::nullopt;
  }
  std::vector<entry::Op> ops;
  ops.reserve(1);
  if (value) {
    ops.emplace_back(entry::Op::Put{std::string(key), stored(*value)});
  } else {
    ops.emplace_back(entry::Op::Delete{std::string(key)});
  }
  const std::uint64_t seq = base.seq + 1;
  // The base's map is copied so the base commit itself is left unchanged.
  commit::EntryMap entries = base.entries;
  apply_ops(entries, ops, seq);
  return db::CommitParts{std::move(entries), std::move(ops), std::nullopt,
                         commit::ParentList{base.id}, seq};
}

Result<void> Txn::del(std::string_view key) {
  if (auto k = check_key(key); !k) return k;
  staged_.insert_or_assign(std::string(key), Staged{Staged::Delete{}});
  return {};
}

std::optional<db::CommitParts> Txn::into_parts(std::optional<std::string> message) {
  std::vector<entry::Op> ops;
  ops.reserve(staged_.size());
  for (auto& [key, change] : staged_) {
    if (auto* put = std::get_if<Staged::Put>(&change.v)) {
      // The value can be moved out because staged_ is cleared right after the loop.
      ops.emplace_back(entry::Op::Put{key, std::move(put->value)});
    } else if (entries_.contains(key)) {
      ops.emplace_back(entry::Op::Delete{key});
    }
  }
  staged_.clear();
  // When every staged change was a dropped delete, there is nothing to commit.
  if (ops.empty()) return std::nullopt;
  const std::uint64_t seq = base_seq_ + 1;
  apply_ops(entries_, ops, seq);
  // entries_ is moved into the parts, so the transaction's map is spent; commit is callable only
  // on an rvalue.
  return db::CommitParts{std::move(entries_), std::move(ops), std::move(message),
                         commit::ParentList{base_}, seq};
}

Result<id::CommitId> Txn::commit(std::optional<std::string> message) && {
  auto parts = into_parts(std::move(message));
  // With nothing to commit, the base id is returned and nothing is submitted.
  if (!parts) return base_;
  db::CommitChange c(branch_, handle_, base_, std::move(*parts));
  db_.inner_->submit(db_, c);
  // submit leaves the outcome in c.result, including BranchMoved when the head moved since base_.
  return std::move(c.result);
}

}  // namespace lorimet::core::txn
