// The database: construction, the write road, branch creation and reads.
#include "core/db.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/db_inner.hpp"
#include "core/txn.hpp"
#include "support/unicode.hpp"

namespace lorimet_core::db {

using error::Error;

namespace {
constexpr int kWriteAttempts = 1024;
}

// ---------------------------------------------------------------------------------------------
// DbInner helpers

Result<std::shared_ptr<BranchHandle>> DbInner::find_branch(std::string_view name) const {
  std::shared_lock lock(branches_mu);
  auto it = branches.find(name);
  if (it == branches.end()) return std::unexpected(Error::NoSuchBranch{std::string(name)});
  return it->second;
}

commit::CommitPtr DbInner::find_commit(const id::CommitId& id) const {
  std::shared_lock lock(commits_mu);
  auto it = commits.find(id);
  return it == commits.end() ? nullptr : it->second;
}

Result<commit::CommitPtr> DbInner::fetch_commit(const id::CommitId& id) const {
  auto c = find_commit(id);
  if (!c) return std::unexpected(Error::NoSuchCommit{id});
  return c;
}

Result<commit::CommitPtr> DbInner::fetch_head(std::string_view name,
                                              const BranchHandle& handle) const {
  const id::CommitId head = handle.head();
  if (auto c = find_commit(head)) return c;
  if (handle.discarded()) return std::unexpected(Error::NoSuchBranch{std::string(name)});
  return std::unexpected(Error::NoSuchCommit{head});
}

Result<commit::CommitPtr> DbInner::head_commit(std::string_view name) const {
  auto handle = find_branch(name);
  if (!handle) return std::unexpected(handle.error());
  return fetch_head(name, **handle);
}

Result<void> DbInner::record(const journal::Record& rec) const {
  std::shared_lock lock(journal_mu);
  if (!journal) return {};
  auto r = journal->append(rec);
  if (!r) return std::unexpected(Error::Journal{std::move(r).error()});
  return {};
}

std::optional<evict::BudgetSettings> DbInner::budget_settings() const {
  std::shared_lock lock(budget_mu);
  return budget;
}

commit::CommitPtr DbInner::make_commit(CommitParts parts) const {
  auto c = std::make_shared<commit::Commit>();
  c->id = commit::Commit::compute_id(parts.parents.span(), parts.message, parts.ops);
  c->parents = std::move(parts.parents);
  c->message = std::move(parts.message);
  c->ops = std::move(parts.ops);
  c->seq = parts.seq;
  c->entries = std::move(parts.entries);

  std::shared_lock lock(commits_mu);
  auto lookup = [&](const id::CommitId& id) -> const commit::Commit* {
    auto it = commits.find(id);
    return it == commits.end() ? nullptr : it->second.get();
  };
  std::uint64_t gen = 0;
  bool any = false;
  for (const auto& p : c->parents) {
    if (const commit::Commit* pc = lookup(p)) {
      gen = std::max(gen, pc->generation);
      any = true;
    }
  }
  c->generation = any ? gen + 1 : 0;
  const commit::Commit* p = c->parents.empty() ? nullptr : lookup(c->parents.front());
  if (p) {
    // Skew-binary jump pointers: jump two of the parent's equal-length jumps at once, else
    // jump to the parent. Any first-parent ancestor is then O(log depth) jumps away.
    c->depth = p->depth + 1;
    c->has_jump = true;
    const commit::Commit* pj = p->has_jump ? lookup(p->jump) : nullptr;
    if (pj && pj->has_jump && p->depth - p->jump_depth == pj->depth - pj->jump_depth) {
      c->jump = pj->jump;
      c->jump_depth = pj->jump_depth;
      c->jump_min_seq = std::min({c->seq, p->jump_min_seq, pj->jump_min_seq});
    } else {
      c->jump = p->id;
      c->jump_depth = p->depth;
      c->jump_min_seq = c->seq;
    }
  }
  return c;
}

commit::CommitPtr DbInner::insert_commit(commit::CommitPtr c) {
  std::unique_lock lock(commits_mu);
  auto [it, inserted] = commits.try_emplace(c->id, c);
  return it->second;
}

Result<id::CommitId> DbInner::commit_onto_locked(std::string_view name,
                                                 const std::shared_ptr<BranchHandle>& handle,
                                                 const id::CommitId& expected,
                                                 CommitParts parts) {
  auto built = make_commit(std::move(parts));
  auto c = std::const_pointer_cast<commit::Commit>(built);
  std::lock_guard head_lock(handle->head_mu_);
  if (handle->removed_) return std::unexpected(Error::NoSuchBranch{std::string(name)});
  if (handle->head_ != expected) {
    return std::unexpected(Error::BranchMoved{std::string(name), expected, handle->head_});
  }
  // A caller that planned against a commit of another branch (a merge's second parent) may
  // have seen it swept by a discard since. Discards wait for the topology lock the caller
  // holds, so a parent present now stays present until the commit is in. Checked after the
  // head, so a stale expected head is BranchMoved (which writers retry) whatever became of it.
  for (const id::CommitId& parent : c->parents) {
    if (!find_commit(parent)) return std::unexpected(Error::NoSuchCommit{parent});
  }
  {
    std::shared_lock jl(journal_mu);
    if (journal) {
      // The ops travel to the journal and back without being copied.
      journal::Record rec = journal::Record::Commit{std::string(name), c->parents.to_vector(),
                                                    c->seq, c->message, std::move(c->ops)};
      auto r = journal->append(rec);
      c->ops = std::move(std::get<journal::Record::Commit>(rec.v).ops);
      if (!r) return std::unexpected(Error::Journal{std::move(r).error()});
    }
  }
  insert_commit(c);
  handle->head_ = c->id;
  return c->id;
}

Result<void> DbInner::create_branch_locked(std::string_view name, const id::CommitId& at,
                                           bool recorded) {
  if (auto v = validate_branch_name(name); !v) return v;
  std::unique_lock lock(branches_mu);
  if (branches.contains(name)) return std::unexpected(Error::BranchExists{std::string(name)});
  if (recorded) {
    if (auto r = record(journal::Record::Fork{std::string(name), at}); !r) return r;
  }
  branches.emplace(std::string(name), std::make_shared<BranchHandle>(at));
  return {};
}

Result<commit::CommitPtr> DbInner::at(std::string_view branch, std::uint64_t seq) const {
  auto head = head_commit(branch);
  if (!head) return head;
  commit::CommitPtr c = std::move(*head);
  if (seq > c->seq) {
    return std::unexpected(Error::NoCommitAtSeq{std::string(branch), seq, c->seq});
  }
  std::shared_lock lock(commits_mu);
  // The same commit as walking first parents until a sequence <= seq, but a jump is taken
  // whenever every commit it passes over has a sequence above `seq`.
  while (c->seq > seq) {
    id::CommitId next;
    if (c->has_jump && c->jump_min_seq > seq) {
      next = c->jump;
    } else if (!c->parents.empty()) {
      next = c->parents.front();
    } else {
      break;
    }
    auto it = commits.find(next);
    if (it == commits.end()) return std::unexpected(Error::NoSuchCommit{next});
    c = it->second;
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// Names

Result<void> validate_branch_name(std::string_view name) {
  auto refuse = [&] { return std::unexpected(Error::InvalidBranchName{std::string(name)}); };
  if (name.empty() || name.size() > 255) return refuse();
  auto chars = lorimet::support::unicode::decode(name);
  if (!chars) return refuse();
  for (char32_t ch : *chars) {
    if (ch <= 0x1F || (ch >= 0x7F && ch <= 0x9F)) return refuse();
    if (lorimet::support::unicode::is_white_space(ch)) return refuse();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Construction and the write road

Db Db::build(std::string default_branch) {
  auto inner = std::make_shared<DbInner>(default_branch);
  CommitParts genesis;
  genesis.message = "genesis";
  auto g = inner->make_commit(std::move(genesis));
  inner->commits.emplace(g->id, g);
  inner->branches.emplace(std::move(default_branch), std::make_shared<BranchHandle>(g->id));
  return Db(std::move(inner));
}

const std::string& Db::default_branch() const noexcept { return inner_->default_branch; }

void Db::set_journal(std::shared_ptr<journal::Journal> journal) {
  std::unique_lock lock(inner_->journal_mu);
  inner_->journal.swap(journal);
  lock.unlock();  // the earlier journal is released outside the lock
}

Result<void> Db::record(const journal::Record& rec) const { return inner_->record(rec); }

Result<id::CommitId> Db::commit_onto(std::string_view branch, const id::CommitId& expected,
                                     CommitParts parts) {
  std::shared_lock topo(inner_->topology);
  auto handle = inner_->find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  return inner_->commit_onto_locked(branch, *handle, expected, std::move(parts));
}

namespace {

// Runs one staged change under the branch's writer lock, retrying while the head moves.
template <class Stage>
Result<id::CommitId> write_with_retry(const Db& db, std::string_view branch,
                                      const std::shared_ptr<BranchHandle>& handle,
                                      const std::string& message, Stage&& stage,
                                      Result<txn::Txn> (*open)(const Db&, std::string_view,
                                                               std::shared_ptr<BranchHandle>)) {
  Result<id::CommitId> outcome = std::unexpected(Error::NoSuchBranch{std::string(branch)});
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    auto t = open(db, branch, handle);
    if (!t) return std::unexpected(t.error());
    if (auto s = stage(*t); !s) return std::unexpected(s.error());
    outcome = std::move(*t).commit(message);
    if (outcome || !outcome.error().holds<Error::BranchMoved>()) return outcome;
    std::this_thread::yield();
  }
  return outcome;
}

}  // namespace

Result<id::CommitId> Db::put(std::string_view branch, std::string_view key,
                             const entry::Value& value) {
  auto done = put_with_budget(branch, key, value);
  if (!done) return std::unexpected(done.error());
  if (!done->evicted) return std::unexpected(done->evicted.error());
  return done->commit;
}

Result<Db::PutOutcome> Db::put_with_budget(std::string_view branch, std::string_view key,
                                           const entry::Value& value) {
  const std::string message = fmt::format("put {}", key);
  auto handle = inner_->find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  Result<id::CommitId> id = [&] {
    std::unique_lock writer((*handle)->writer_);
    return write_with_retry(
        *this, branch, *handle, message, [&](txn::Txn& t) { return t.put(key, value); },
        &txn::Txn::open_on);
  }();
  if (!id) return std::unexpected(id.error());
  // The budget applies after the writer lock is released.
  return PutOutcome{*id, enforce_budget(branch)};
}

Result<id::CommitId> Db::del(std::string_view branch, std::string_view key) {
  const std::string message = fmt::format("delete {}", key);
  auto handle = inner_->find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  std::unique_lock writer((*handle)->writer_);
  return write_with_retry(
      *this, branch, *handle, message, [&](txn::Txn& t) { return t.del(key); },
      &txn::Txn::open_on);
}

// ---------------------------------------------------------------------------------------------
// Lookups

bool Db::has_branch(std::string_view name) const {
  std::shared_lock lock(inner_->branches_mu);
  return inner_->branches.contains(name);
}

Result<std::shared_ptr<BranchHandle>> Db::branch_handle(std::string_view name) const {
  return inner_->find_branch(name);
}

Result<id::CommitId> Db::head(std::string_view name) const {
  auto handle = inner_->find_branch(name);
  if (!handle) return std::unexpected(handle.error());
  return (*handle)->head();
}

Result<commit::CommitPtr> Db::commit(const id::CommitId& id) const {
  return inner_->fetch_commit(id);
}

std::vector<commit::CommitPtr> Db::all_commits() const {
  std::shared_lock lock(inner_->commits_mu);
  std::vector<commit::CommitPtr> out;
  out.reserve(inner_->commits.size());
  for (const auto& [id, c] : inner_->commits) out.push_back(c);
  return out;
}

Result<commit::CommitPtr> Db::resolve(std::string_view ref) const {
  if (auto handle = inner_->find_branch(ref)) return inner_->fetch_commit((*handle)->head());
  auto id = id::CommitId::from_hex(ref);
  if (!id) return std::unexpected(Error::NoSuchBranch{std::string(ref)});
  return inner_->fetch_commit(*id);
}

// ---------------------------------------------------------------------------------------------
// Branch creation

Result<void> Db::create_branch(std::string_view name, const id::CommitId& at) {
  std::shared_lock topo(inner_->topology);
  return inner_->create_branch_locked(name, at, true);
}

Result<void> Db::create_branch_unrecorded(std::string_view name, const id::CommitId& at) {
  std::shared_lock topo(inner_->topology);
  return inner_->create_branch_locked(name, at, false);
}

Result<id::CommitId> Db::fork(std::string_view source, std::string_view name) {
  std::shared_lock topo(inner_->topology);
  auto head = this->head(source);
  if (!head) return head;
  if (auto r = inner_->create_branch_locked(name, *head, true); !r) {
    return std::unexpected(r.error());
  }
  inner_->access.fork(source, name);
  return head;
}

Result<id::CommitId> Db::fork_at(std::string_view source, std::uint64_t seq,
                                 std::string_view name) {
  std::shared_lock topo(inner_->topology);
  auto c = inner_->at(source, seq);
  if (!c) return std::unexpected(c.error());
  if (auto r = inner_->create_branch_locked(name, (*c)->id, true); !r) {
    return std::unexpected(r.error());
  }
  return (*c)->id;
}

// ---------------------------------------------------------------------------------------------
// Reads

Result<entry::EntryPtr> Db::get(std::string_view branch, std::string_view key) const {
  auto c = inner_->head_commit(branch);
  if (!c) return std::unexpected(c.error());
  const entry::EntryPtr* e = (*c)->entries.find(key);
  if (!e) return entry::EntryPtr();
  if (inner_->budget_settings()) inner_->access.record(branch, (*c)->seq, key);
  return *e;
}

Result<view::KeyEntries> Db::list(std::string_view branch, std::string_view prefix,
                                  std::optional<std::size_t> limit) const {
  auto c = inner_->head_commit(branch);
  if (!c) return std::unexpected(c.error());
  view::KeyEntries out = view::list_prefix((*c)->entries, prefix, limit);
  if (!out.empty() && inner_->budget_settings()) {
    std::vector<std::string> keys;
    keys.reserve(out.size());
    for (const auto& kv : out) keys.push_back(kv.first);
    inner_->access.record(branch, (*c)->seq, keys);
  }
  return out;
}

Result<view::ReadView> Db::read(std::string_view branch) const {
  auto c = inner_->head_commit(branch);
  if (!c) return std::unexpected(c.error());
  return view::ReadView(std::move(*c));
}

Result<view::ReadView> Db::at(std::string_view branch, std::uint64_t seq) const {
  auto c = inner_->at(branch, seq);
  if (!c) return std::unexpected(c.error());
  return view::ReadView(std::move(*c));
}

Result<std::vector<commit::LogEntry>> Db::log(std::string_view branch,
                                              std::optional<std::size_t> limit) const {
  auto handle = inner_->find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  id::CommitId cur = (*handle)->head();
  std::vector<commit::LogEntry> rows;
  while (!limit || rows.size() < *limit) {
    auto c = inner_->fetch_commit(cur);
    if (!c) return std::unexpected(c.error());
    const commit::Commit& k = **c;
    rows.push_back(commit::LogEntry{k.id, k.parents.to_vector(), k.seq, k.message, k.ops.size(),
                                    k.entries.size()});
    if (k.parents.empty()) break;
    cur = k.parents.front();
  }
  return rows;
}

std::vector<view::BranchInfo> Db::branches() const {
  DbInner& in = *inner_;
  // Shared topology: no discard runs, so every head read below stays in the commit map.
  std::shared_lock topo(in.topology);
  std::vector<std::pair<std::string, std::shared_ptr<BranchHandle>>> handles;
  std::vector<id::CommitId> heads;
  {
    std::shared_lock lock(in.branches_mu);
    handles.assign(in.branches.begin(), in.branches.end());
    // All head locks at once, in name order: the heads are one instant's heads. Nobody else
    // holds more than one head lock, so this cannot deadlock.
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(handles.size());
    for (const auto& [name, h] : handles) held.emplace_back(h->head_mu_);
    heads.reserve(handles.size());
    for (const auto& [name, h] : handles) heads.push_back(h->head_);
  }
  std::vector<view::BranchInfo> out;
  out.reserve(handles.size());
  std::shared_lock lock(in.commits_mu);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    auto it = in.commits.find(heads[i]);
    if (it == in.commits.end()) continue;
    out.push_back(view::BranchInfo{handles[i].first, heads[i], it->second->seq,
                                   it->second->entries.size(), handles[i].second->forked_at,
                                   handles[i].first == in.default_branch});
  }
  return out;
}

}  // namespace lorimet_core::db
