// The database: construction, the write road, branch creation and reads.
#include "core/db.hpp"

#include <algorithm>
#include <limits>


#include "core/batch.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"
#include "support/unicode.hpp"

namespace lorimet::core::db {

using error::Error;

// ---------------------------------------------------------------------------------------------
// DbInner helpers

Result<std::shared_ptr<BranchHandle>> DbInner::find_branch(std::string_view name) const {
  support::SharedLock lock(branches_mu);
  auto it = branches.find(name);
  if (it == branches.end()) return std::unexpected(Error::NoSuchBranch{std::string(name)});
  return it->second;
}

DbInner::Heads DbInner::all_heads(const std::function<void()>& while_held) const {
  Heads out;
  // No batch is published meanwhile (that takes microseconds, never the disk), so the heads
  // read one after another are those of one instant.
  support::SharedLock published(publish_mu);
  {
    support::SharedLock lock(branches_mu);
    out.handles.assign(branches.begin(), branches.end());
  }
  out.heads.reserve(out.handles.size());
  for (const auto& [name, h] : out.handles) {
    support::Lock lock(h->head_mu_);
    out.heads.push_back(h->removed_ ? nullptr : h->head_);
  }
  if (while_held) while_held();
  return out;
}

commit::CommitPtr DbInner::find_commit(const id::CommitId& id) const {
  support::SharedLock lock(commits_mu);
  auto it = commits.find(id);
  return it == commits.end() ? nullptr : it->second.c;
}

Result<commit::CommitPtr> DbInner::fetch_commit(const id::CommitId& id) const {
  auto c = find_commit(id);
  if (!c) return std::unexpected(Error::NoSuchCommit{id});
  return c;
}

Result<commit::CommitPtr> DbInner::fetch_head(std::string_view name,
                                              const BranchHandle& handle) const {
  support::Lock lock(handle.head_mu_);
  if (handle.removed_) return std::unexpected(Error::NoSuchBranch{std::string(name)});
  if (!handle.head_) return std::unexpected(Error::NoSuchCommit{handle.head_id_});
  return handle.head_;
}

Result<commit::CommitPtr> DbInner::head_commit(std::string_view name) const {
  auto handle = find_branch(name);
  if (!handle) return std::unexpected(handle.error());
  return fetch_head(name, **handle);
}

Result<void> DbInner::record(const journal::Record& rec) const {
  support::SharedLock lock(journal_mu);
  if (!journal) return {};
  auto r = journal->append(rec);
  if (!r) return std::unexpected(Error::Journal{std::move(r).error()});
  return {};
}

std::optional<evict::BudgetSettings> DbInner::budget_settings() const {
  if (!has_budget.load(std::memory_order_acquire)) return std::nullopt;
  support::SharedLock lock(budget_mu);
  return budget;
}

commit::CommitPtr DbInner::acquire(const id::CommitId& id) {
  support::WriteLock lock(commits_mu);
  auto it = commits.find(id);
  if (it == commits.end() || !it->second.c) return nullptr;
  ++it->second.refs;
  return it->second.c;
}

std::optional<id::CommitId> DbInner::acquire_all(std::span<const id::CommitId> ids,
                                                 commit::CommitPtr* first) {
  support::WriteLock lock(commits_mu);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = commits.find(ids[i]);
    if (it != commits.end() && it->second.c) {
      ++it->second.refs;
      if (i == 0 && first) *first = it->second.c;
      continue;
    }
    // Give back what was taken; each count was above zero before, so nothing drops.
    for (std::size_t j = 0; j < i; ++j) --commits.find(ids[j])->second.refs;
    if (first) first->reset();
    return ids[i];
  }
  return std::nullopt;
}

void DbInner::release_locked(std::vector<id::CommitId>& todo,
                             std::vector<commit::CommitPtr>& dropped) {
  const bool deferred = deferring.load(std::memory_order_acquire) > 0;
  while (!todo.empty()) {
    const id::CommitId id = todo.back();
    todo.pop_back();
    auto it = commits.find(id);
    if (it == commits.end() || it->second.refs == 0) continue;
    if (--it->second.refs > 0) continue;
    // The same commit is on its way in from another branch (its slot reserved): it stays,
    // and that commit's fill_slot or abandon_slot settles it.
    if (it->second.pending > 0) continue;
    if (deferred) {
      zeros.push_back(id);
      continue;
    }
    forget_locked(*it->second.c, todo);
    dropped.push_back(std::move(it->second.c));
    commits.erase(it);
    note_churn(id);
  }
}

void DbInner::forget_locked(const commit::Commit& c, std::vector<id::CommitId>& todo) {
  for (const id::CommitId& p : c.parents) {
    if (held(p)) {
      todo.push_back(p);
      continue;
    }
    auto w = awaiting.find(p);
    if (w == awaiting.end()) continue;
    std::erase(w->second, c.id);
    if (w->second.empty()) awaiting.erase(w);
  }
}

void DbInner::arrived_locked(const id::CommitId& id) {
  if (awaiting.empty()) return;
  auto w = awaiting.find(id);
  if (w == awaiting.end()) return;
  commits.find(id)->second.refs += w->second.size();
  awaiting.erase(w);
}

void DbInner::release(std::span<const id::CommitId> ids) noexcept {
  if (ids.empty()) return;
  std::vector<commit::CommitPtr> dropped;  // freed after the lock
  try {
    support::WriteLock lock(commits_mu);
    // A count that stays above zero needs no allocation: the usual case (an old head that is
    // the new head's parent) cannot fail.
    std::vector<id::CommitId> todo;
    for (const id::CommitId& id : ids) {
      auto it = commits.find(id);
      if (it == commits.end() || it->second.refs == 0) continue;
      if (it->second.refs > 1) {
        --it->second.refs;
      } else {
        todo.push_back(id);
      }
    }
    release_locked(todo, dropped);
  } catch (...) {
    // Out of memory mid-way: what could not be dropped stays until collect_unreachable.
  }
}

void DbInner::drop_zeros() {
  std::vector<commit::CommitPtr> dropped;
  support::WriteLock lock(commits_mu);
  // Usually none: the list keeps the room the next batch reserves in it.
  if (zeros.empty()) return;
  std::vector<id::CommitId> todo;
  for (const id::CommitId& id : std::exchange(zeros, {})) {
    auto it = commits.find(id);
    if (it == commits.end() || it->second.refs != 0 || !it->second.c || it->second.pending > 0)
      continue;
    forget_locked(*it->second.c, todo);
    dropped.push_back(std::move(it->second.c));
    commits.erase(it);
    note_churn(id);
    release_locked(todo, dropped);
  }
}

std::shared_ptr<commit::Commit> DbInner::make_commit(CommitParts parts) const {
  auto c = std::make_shared<commit::Commit>();
  c->id = commit::Commit::compute_id(parts.parents.span(), parts.message, parts.ops);
  c->parents = std::move(parts.parents);
  c->message = std::move(parts.message);
  c->ops = std::move(parts.ops);
  c->seq = parts.seq;
  c->entries = std::move(parts.entries);
  return c;
}

namespace {

// Fills in the bookkeeping that needs the parents held (and `below`, commits a snapshot of an
// earlier build says it reached through dropped parents); commits_mu is held.
template <class Lookup>
void link(commit::Commit& c, Lookup lookup, std::span<const id::CommitId> below,
          std::optional<std::uint64_t> generation) {
  std::uint64_t gen = 0;
  bool any = false;
  auto from = [&](const id::CommitId& p) {
    if (const commit::Commit* pc = lookup(p)) {
      gen = std::max(gen, pc->generation);
      any = true;
    }
  };
  for (const auto& p : c.parents) from(p);
  for (const auto& t : below) from(t);
  // A commit's generation is worked out from its parents, held whenever a commit is made: the
  // same commit made again after a fold gets the one its node has. A snapshot keeps them as
  // they were.
  c.generation = generation ? *generation : any ? gen + 1 : 0;
  const commit::Commit* p = c.parents.empty() ? nullptr : lookup(c.parents.front());
  if (p) {
    // Skew-binary jump pointers: jump two of the parent's equal-length jumps at once, else
    // jump to the parent. Any first-parent ancestor is then O(log depth) jumps away.
    c.depth = p->depth + 1;
    c.has_jump = true;
    const commit::Commit* pj = p->has_jump ? lookup(p->jump) : nullptr;
    if (pj && pj->has_jump && p->depth - p->jump_depth == pj->depth - pj->jump_depth) {
      c.jump = pj->jump;
      c.jump_depth = pj->jump_depth;
      c.jump_min_seq = std::min({c.seq, p->jump_min_seq, pj->jump_min_seq});
    } else {
      c.jump = p->id;
      c.jump_depth = p->depth;
      c.jump_min_seq = c.seq;
    }
  }
}

}  // namespace

void DbInner::link_locked(commit::Commit& c, std::span<const id::CommitId> below,
                          std::optional<std::uint64_t> generation) const {
  link(
      c,
      // Called by link within this call, under the lock, which the analysis cannot follow
      // into link.
      [&](const id::CommitId& id) NO_THREAD_SAFETY_ANALYSIS -> const commit::Commit* {
        auto p = commits.find(id);
        return p == commits.end() ? nullptr : p->second.c.get();
      },
      below, generation);
}

commit::CommitPtr DbInner::adopt(std::shared_ptr<commit::Commit> c,
                                 const commit::CommitPtr& parent) {
  std::vector<commit::CommitPtr> dropped;
  support::WriteLock lock(commits_mu);
  auto [it, inserted] = commits.try_emplace(c->id);
  if (!inserted && it->second.c) {
    ++it->second.refs;
    std::vector<id::CommitId> todo(c->parents.begin(), c->parents.end());
    release_locked(todo, dropped);
    return it->second.c;
  }
  try {
    link(
        *c,
        // Called by link within this call, under the lock, which the analysis cannot follow
        // into link.
        [&](const id::CommitId& id) NO_THREAD_SAFETY_ANALYSIS -> const commit::Commit* {
          if (parent && parent->id == id) return parent.get();
          auto p = commits.find(id);
          return p == commits.end() ? nullptr : p->second.c.get();
        },
        {}, std::nullopt);
  } catch (...) {
    if (inserted) commits.erase(it);
    throw;
  }
  it->second.c = std::move(c);
  ++it->second.refs;
  arrived_locked(it->first);
  note_churn(it->first);
  return it->second.c;
}

void DbInner::reserve_slot(const id::CommitId& id) {
  ++commits.try_emplace(id).first->second.pending;
}

void DbInner::abandon_slot(const id::CommitId& id) noexcept {
  std::vector<commit::CommitPtr> dropped;  // freed after the lock
  support::WriteLock lock(commits_mu);
  auto it = commits.find(id);
  if (it == commits.end()) return;
  if (--it->second.pending > 0 || it->second.refs > 0) return;
  if (!it->second.c) {
    commits.erase(it);
    return;
  }
  // Stored by another commit under way whose references have all gone meanwhile: this was
  // the last claim on it.
  try {
    std::vector<id::CommitId> todo;
    forget_locked(*it->second.c, todo);
    dropped.push_back(std::move(it->second.c));
    commits.erase(it);
    note_churn(id);
    release_locked(todo, dropped);
  } catch (...) {
    // Out of memory: what could not be dropped stays until collect_unreachable.
  }
}

commit::CommitPtr DbInner::fill_slot(std::shared_ptr<commit::Commit> c) noexcept {
  support::WriteLock lock(commits_mu);
  auto it = commits.find(c->id);  // reserved, so present
  --it->second.pending;
  ++it->second.refs;  // the head's
  if (it->second.c) {
    // The same commit was stored meanwhile (made alike on another branch): it holds its
    // parents already, so the pins taken for this one are given back (none reaches zero).
    for (const id::CommitId& p : c->parents) {
      if (auto pi = commits.find(p); pi != commits.end() && pi->second.refs > 1) --pi->second.refs;
    }
    return it->second.c;
  }
  link_locked(*c);
  it->second.c = std::move(c);
  arrived_locked(it->first);
  note_churn(it->first);
  return it->second.c;
}

void DbInner::publish(BranchHandle& handle, const id::CommitId& id, commit::CommitPtr c) {
  commit::CommitPtr old;
  {
    support::Lock lock(handle.head_mu_);
    handle.head_id_ = id;
    old = std::exchange(handle.head_, std::move(c));
  }
  if (old) release(std::span<const id::CommitId>(&old->id, 1));
}

Result<void> DbInner::create_unrecorded(std::string_view name, const id::CommitId& at,
                                        commit::CommitPtr held) {
  auto give_back = [&] {
    if (held) release(std::span<const id::CommitId>(&held->id, 1));
  };
  if (auto v = validate_branch_name(name); !v) {
    give_back();
    return v;
  }
  support::WriteLock lock(branches_mu);
  if (branches.contains(name)) {
    lock.unlock();
    give_back();
    return std::unexpected(Error::BranchExists{std::string(name)});
  }
  branches.emplace(std::string(name), std::make_shared<BranchHandle>(at, std::move(held)));
  return {};
}

void DbInner::note_reads(BranchHandle& handle, std::uint64_t seq,
                         std::span<const std::string_view> keys) const {
  if (keys.empty() || !has_budget.load(std::memory_order_relaxed)) return;
  support::Lock lock(handle.access_mu_);
  for (std::string_view key : keys) {
    handle.reads_.set(key, seq);
    if (handle.reread_overflow_) continue;
    if (handle.reread_.size() >= BranchHandle::kMaxReread) {
      handle.reread_.clear();
      handle.reread_overflow_ = true;
    } else {
      handle.reread_.emplace_back(key);
    }
  }
}

Result<commit::CommitPtr> DbInner::at(std::string_view branch, std::uint64_t seq) const {
  auto handle = find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  auto head = fetch_head(branch, **handle);
  if (!head) return head;
  commit::CommitPtr c = *head;
  if (seq > c->seq) {
    return std::unexpected(Error::NoCommitAtSeq{std::string(branch), seq, c->seq});
  }
  support::SharedLock lock(commits_mu);
  // The same commit as walking first parents until a sequence <= seq, but a jump is taken
  // whenever every commit it passes over has a sequence above `seq` (and it lands on a commit
  // held). Below the oldest commit held, the line goes on in the history graph: the commit at
  // `seq` is found there, and read when the store still holds what it holds.
  while (c->seq > seq) {
    if (c->parents.empty()) break;
    const commit::Commit* next = nullptr;
    if (c->has_jump && c->jump_min_seq > seq) next = held(c->jump);
    if (!next) next = held(c->parents.front());
    if (!next) {
      auto below = down_the_graph(*c, seq);
      if (!below) return std::unexpected(below.error());
      if (!*below) {
        lock.unlock();
        if ((*handle)->discarded()) return std::unexpected(Error::NoSuchBranch{std::string(branch)});
        // One floor for the branch, whichever sequence was asked for: where its log ends.
        return std::unexpected(Error::FoldedHistory{std::string(branch), kept_from(**head), retention.load()});
      }
      next = *below;
    }
    c = commits.find(next->id)->second.c;
  }
  return c;
}

Result<const commit::Commit*> DbInner::down_the_graph(const commit::Commit& c, std::uint64_t seq) const {
  const Slot* s = slot_of(c.id);
  if (!s || s->number == graph::kNone) {
    const commit::Commit* first = earlier_first(c);
    return first && first->seq >= seq ? first : nullptr;
  }
  graph::Number at_n = s->number;
  auto at = graph->node(at_n);
  if (!at) return std::unexpected(at.error());
  if (auto p = graph::check_place(*graph, at_n, *at, c.id); !p) return std::unexpected(p.error());
  // Each step lands lower on the line (checked: a graph that says otherwise is damaged), so the
  // walk ends.
  for (;;) {
    if (at->parents.empty()) return nullptr;
    graph::Number next = at->parents[0];
    if (next == graph::kUnknown) {
      // An earlier build dropped the line here; the jump, when there is one, lands on the first
      // commit it kept below. What lies between is not known.
      if (at->jump == graph::kNone) return nullptr;
      auto j = graph->node(at->jump);
      if (!j) return std::unexpected(j.error());
      if (j->seq < seq || j->seq >= at->seq) return nullptr;
      next = at->jump;
    } else if (at->jump != graph::kNone) {
      auto j = graph->node(at->jump);
      if (!j) return std::unexpected(j.error());
      if (j->seq >= seq) next = at->jump;
    }
    auto n = graph->node(next);
    if (!n) return std::unexpected(n.error());
    if (auto b = graph::check_below(*graph, at_n, *at, next, *n, true); !b) return std::unexpected(b.error());
    at_n = next;
    at = std::move(n);
    if (const commit::Commit* h = held(at->id)) return h;
    if (at->seq <= seq) return nullptr;
  }
}

const commit::Commit* DbInner::earlier_first(const commit::Commit& c) const {
  auto it = earlier_lines.find(c.id);
  const commit::Commit* first = it == earlier_lines.end() ? nullptr : held(it->second);
  return first && first->seq < c.seq ? first : nullptr;
}

std::vector<std::uint64_t> DbInner::held_seqs() const {
  std::vector<std::uint64_t> seqs;
  seqs.reserve(commits.size());
  for (const auto& [id, slot] : commits)
    if (slot.c) seqs.push_back(slot.c->seq);
  std::sort(seqs.begin(), seqs.end(), std::greater<>());
  return seqs;
}

Result<const commit::Commit*> DbInner::held_below(const commit::Commit& c) const {
  return held_below(c, held_seqs());
}

Result<const commit::Commit*> DbInner::held_below(const commit::Commit& c,
                                                  std::span<const std::uint64_t> seqs) const {
  const Slot* s = slot_of(c.id);
  if (!s || s->number == graph::kNone) return earlier_first(c);
  // The walk goes down the line by jumps to the highest sequence held that it has not passed
  // yet, so no held commit stands between where it is and where it lands.
  graph::Number at_n = s->number;
  auto at = graph->node(at_n);
  if (!at) return std::unexpected(at.error());
  if (auto p = graph::check_place(*graph, at_n, *at, c.id); !p) return std::unexpected(p.error());
  std::size_t i = 0;
  for (;;) {
    while (i < seqs.size() && seqs[i] >= at->seq) ++i;
    if (i == seqs.size() || at->parents.empty()) return nullptr;
    graph::Number next = at->parents[0];
    if (next == graph::kUnknown) {
      // An earlier build dropped the line here; the jump, when there is one, lands on the first
      // commit it kept below.
      if (at->jump == graph::kNone) return nullptr;
      next = at->jump;
    } else if (at->jump != graph::kNone) {
      auto j = graph->node(at->jump);
      if (!j) return std::unexpected(j.error());
      if (j->seq >= seqs[i]) next = at->jump;
    }
    auto n = graph->node(next);
    if (!n) return std::unexpected(n.error());
    // Each step goes down the line: one that does not is damage, not history.
    if (auto b = graph::check_below(*graph, at_n, *at, next, *n, true); !b) return std::unexpected(b.error());
    at_n = next;
    at = std::move(n);
    if (const commit::Commit* h = held(at->id)) return h;
  }
}

error::Error DbInner::not_held(const id::CommitId& id) const {
  auto found = graph->find(id);
  if (!found) return std::move(found).error();  // the graph could not be read: say so
  if (*found && in_live_history(id)) return Error::FoldedHistory{{}, 0, retention.load(), id};
  return Error::NoSuchCommit{id};
}

bool DbInner::in_live_history(const id::CommitId& id) const {
  // The graph keeps the node of every commit a fold numbered, also of one that only a branch
  // discarded since reached: that commit is gone as one discarded before any fold saw it is,
  // and answers the same. A search that cannot tell says what the graph knows.
  {
    // The parent of a commit held (the common case: a walk down a line reaching what a fold
    // dropped) needs no search.
    support::SharedLock lock(commits_mu);
    if (awaiting.contains(id)) return true;
  }
  auto [handles, heads] = all_heads();
  for (const commit::CommitPtr& h : heads) {
    if (!h) continue;
    auto found = merge_base(id, h->id);
    if (!found || found->unknown) return true;
    if (!found->bases.empty() && found->bases.front() == id) return true;
  }
  return false;
}

std::uint64_t DbInner::kept_from(const commit::Commit& head) const {
  support::SharedLock lock(commits_mu);
  const std::uint64_t window = retention.load();
  const commit::Commit* c = &head;
  std::optional<std::vector<std::uint64_t>> seqs;  // made at the first gap, for every gap
  while (!c->parents.empty()) {
    const commit::Commit* p = held(c->parents.front());
    if (!p) {
      // Past a gap, only as far as the branch's window reaches: older commits held there (a
      // fork point) answer reads, but the history kept whole ends above them. A graph that
      // cannot be read ends the walk here: the floor named is then one held.
      if (!seqs) seqs = held_seqs();
      auto below = held_below(*c, *seqs);
      if (!below || !*below) break;
      if (window != 0 && head.seq - (*below)->seq + 1 > window) break;
      p = *below;
    }
    c = p;
  }
  return c->seq;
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
  commit::CommitPtr g = inner->make_commit(std::move(genesis));
  // Nobody else sees `inner` yet; each lock is taken so its members are touched as always.
  {
    support::WriteLock lock(inner->commits_mu);
    inner->commits.emplace(g->id, DbInner::Slot{g, 1});
  }
  {
    support::WriteLock lock(inner->branches_mu);
    inner->branches.emplace(std::move(default_branch), std::make_shared<BranchHandle>(g->id, g));
  }
  return Db(std::move(inner));
}

const std::string& Db::default_branch() const noexcept { return inner_->default_branch; }

void Db::set_journal(std::shared_ptr<journal::Journal> journal) {
  support::WriteLock lock(inner_->journal_mu);
  inner_->journal.swap(journal);
  lock.unlock();  // the earlier journal is released outside the lock
}

Result<void> Db::record(const journal::Record& rec) const { return inner_->record(rec); }

Result<id::CommitId> Db::commit_onto(std::string_view branch, const id::CommitId& expected,
                                     CommitParts parts) {
  CommitChange c(branch, nullptr, expected, std::move(parts));
  inner_->submit(*this, c);
  return std::move(c.result);
}

Result<id::CommitId> Db::put(std::string_view branch, std::string_view key,
                             const entry::Value& value) {
  auto done = put_with_budget(branch, key, value);
  if (!done) return std::unexpected(done.error());
  if (!done->evicted) return std::unexpected(done->evicted.error());
  return done->commit;
}

namespace {
// A put's or a delete's commit message: the verb and the key (a plain join, cheaper than a
// formatted text on every write).
std::string message_for(std::string_view verb, std::string_view key) {
  std::string out;
  out.reserve(verb.size() + 1 + key.size());
  out.append(verb).append(1, ' ').append(key);
  return out;
}
}  // namespace

Result<Db::PutOutcome> Db::put_with_budget(std::string_view branch, std::string_view key,
                                           const entry::Value& value) {
  StageChange c(StageChange::Kind::Put, branch, message_for("put", key));
  c.key = key;
  c.value = &value;
  c.evict_after = true;
  inner_->submit(*this, c);
  if (!c.result) return std::unexpected(std::move(c.result).error());
  return PutOutcome{*c.result, std::move(c.evicted)};
}

Result<id::CommitId> Db::del(std::string_view branch, std::string_view key) {
  StageChange c(StageChange::Kind::Del, branch, message_for("delete", key));
  c.key = key;
  inner_->submit(*this, c);
  return std::move(c.result);
}

Result<id::CommitId> Db::write(std::string_view branch, const std::string& message,
                              int /*attempts*/,
                              const std::function<Result<void>(txn::Txn&)>& stage) {
  StageChange c(StageChange::Kind::Write, branch, message);
  c.stage = &stage;
  inner_->submit(*this, c);
  return std::move(c.result);
}

// ---------------------------------------------------------------------------------------------
// Lookups

std::optional<std::string> BranchHandle::source() const {
  std::shared_ptr<BranchHandle> from;
  std::string name;
  {
    support::Lock lock(head_mu_);
    from = source_.lock();
    name = source_name_;
  }
  // The source's own lock is taken only once this one is released: no two heads' locks nest.
  if (!from || from->discarded()) return std::nullopt;
  return name;
}

void BranchHandle::set_source(std::string name, const std::shared_ptr<BranchHandle>& from) {
  support::Lock lock(head_mu_);
  source_name_ = std::move(name);
  source_ = from;
}

bool Db::has_branch(std::string_view name) const {
  support::SharedLock lock(inner_->branches_mu);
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
  if (auto c = inner_->find_commit(id)) return c;
  return std::unexpected(inner_->not_held(id));
}

std::vector<commit::CommitPtr> Db::all_commits() const {
  support::SharedLock lock(inner_->commits_mu);
  std::vector<commit::CommitPtr> out;
  out.reserve(inner_->commits.size());
  for (const auto& [id, slot] : inner_->commits)
    if (slot.c) out.push_back(slot.c);
  lock.unlock();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  return out;
}

std::size_t Db::commit_count() const {
  support::SharedLock lock(inner_->commits_mu);
  return inner_->commits.size() - inner_->emptied_slots;
}

Result<commit::CommitPtr> Db::resolve(std::string_view ref) const {
  if (auto handle = inner_->find_branch(ref)) return inner_->fetch_head(ref, **handle);
  auto id = id::CommitId::from_hex(ref);
  if (!id) return std::unexpected(Error::NoSuchBranch{std::string(ref)});
  return commit(*id);
}

// ---------------------------------------------------------------------------------------------
// Branch creation

Result<void> Db::create_branch(std::string_view name, const id::CommitId& at) {
  CreateChange c(CreateChange::Kind::At, name);
  c.at = at;
  inner_->submit(*this, c);
  if (!c.result) return std::unexpected(std::move(c.result).error());
  return {};
}

Result<void> Db::create_branch_unrecorded(std::string_view name, const id::CommitId& at) {
  CreateChange c(CreateChange::Kind::At, name);
  c.at = at;
  c.recorded = false;
  inner_->submit(*this, c);
  if (!c.result) return std::unexpected(std::move(c.result).error());
  return {};
}

Result<id::CommitId> Db::fork(std::string_view source, std::string_view name) {
  CreateChange c(CreateChange::Kind::Fork, name);
  c.source = source;
  inner_->submit(*this, c);
  return std::move(c.result);
}

Result<id::CommitId> Db::fork_at(std::string_view source, std::uint64_t seq,
                                 std::string_view name) {
  CreateChange c(CreateChange::Kind::ForkAt, name);
  c.source = source;
  c.seq = seq;
  inner_->submit(*this, c);
  return std::move(c.result);
}

// ---------------------------------------------------------------------------------------------
// Reads

Result<entry::EntryPtr> Db::get(std::string_view branch, std::string_view key) const {
  auto handle = inner_->find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  auto c = inner_->fetch_head(branch, **handle);
  if (!c) return std::unexpected(c.error());
  const entry::EntryPtr* e = (*c)->entries.find(key);
  if (!e) return entry::EntryPtr();
  inner_->note_reads(**handle, (*c)->seq, std::span<const std::string_view>(&key, 1));
  return *e;
}

Result<view::KeyEntries> Db::list(std::string_view branch, std::string_view prefix,
                                  std::optional<std::size_t> limit) const {
  view::KeyEntries out;
  auto walked = each(branch, prefix, limit.value_or(std::numeric_limits<std::size_t>::max()),
                     [&](const std::string& key, const entry::EntryPtr& e) { out.emplace_back(key, e); });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Result<void> Db::each(std::string_view branch, std::string_view prefix, std::size_t limit,
                      const std::function<void(const std::string&, const entry::EntryPtr&)>& visit)
    const {
  auto handle = inner_->find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  auto c = inner_->fetch_head(branch, **handle);
  if (!c) return std::unexpected(c.error());
  const bool noting = inner_->has_budget.load(std::memory_order_relaxed);
  std::vector<std::string_view> keys;  // views into the head, which `c` keeps alive
  const auto& entries = (*c)->entries;
  std::size_t n = 0;
  for (auto it = entries.lower_bound(prefix); n < limit && it != entries.end(); ++it, ++n) {
    if (!std::string_view(it.key()).starts_with(prefix)) break;
    visit(it.key(), it.value());
    if (noting) keys.push_back(it.key());
  }
  if (!keys.empty()) inner_->note_reads(**handle, (*c)->seq, keys);
  return {};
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
  auto h = history(branch, limit);
  if (!h) return std::unexpected(h.error());
  return std::move(h->rows);
}

Result<Db::History> Db::history(std::string_view branch, std::optional<std::size_t> limit) const {
  DbInner& in = *inner_;
  auto handle = in.find_branch(branch);
  if (!handle) return std::unexpected(handle.error());
  auto head = in.fetch_head(branch, **handle);
  if (!head) return std::unexpected(head.error());
  const commit::CommitPtr head_commit = *head;
  commit::CommitPtr c = std::move(*head);
  History out;
  bool gap = false;  // a commit of the line was folded
  while (!limit || out.rows.size() < *limit) {
    const commit::Commit& k = *c;
    out.rows.push_back(commit::LogEntry{k.id, k.parents.to_vector(), k.seq, k.message,
                                        k.ops.size(), k.entries.size()});
    if (k.parents.empty() || (limit && out.rows.size() >= *limit)) break;
    const id::CommitId parent = k.parents.front();  // `k` goes with `c` below
    commit::CommitPtr next;
    {
      support::SharedLock lock(in.commits_mu);
      auto it = in.commits.find(parent);
      next = it == in.commits.end() ? nullptr : it->second.c;
      if (!next) {
        // Folded away: the line goes on in the history graph to the commits still held on it
        // (a fork point kept, a window that has a gap).
        gap = true;
        auto below = in.held_below(k);
        if (!below) return std::unexpected(below.error());
        if (*below) next = in.commits.find((*below)->id)->second.c;
      }
    }
    c = std::move(next);
    if (!c) {
      // Below the oldest commit held, the history was folded away (a branch discarded
      // meanwhile had its commits dropped).
      if ((*handle)->discarded()) return std::unexpected(Error::NoSuchBranch{std::string(branch)});
      break;
    }
  }
  // Some of the line was folded: the branch keeps history from its floor (older commits held
  // past it are listed too).
  if (gap && !(limit && out.rows.size() >= *limit)) {
    out.folded_from = in.kept_from(*head_commit);
    out.retention = in.retention.load();
  }
  return out;
}

std::vector<view::BranchInfo> Db::branches() const {
  DbInner& in = *inner_;
  auto [handles, heads] = in.all_heads();
  std::vector<view::BranchInfo> out;
  out.reserve(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!heads[i]) continue;
    const commit::Commit& c = *heads[i];
    out.push_back(view::BranchInfo{handles[i].first, c.id, c.seq, c.entries.size(),
                                   handles[i].second->forked_at,
                                   handles[i].first == in.default_branch});
  }
  return out;
}

}  // namespace lorimet::core::db
