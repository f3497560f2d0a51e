// The writer queue: joining it, leading a batch, and judging each kind of change.
#include <algorithm>
#include <array>

#include "core/batch.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet::core::db {

using error::Error;

// ---------------------------------------------------------------------------------------------
// The queue

namespace {

thread_local WritesHere t_writes;

// On the writer's thread, once its change is settled.
void count(const Change& change) noexcept {
  if (change.published()) ++t_writes.published;
  if (change.uncertain()) ++t_writes.uncertain;
}

}  // namespace

WritesHere writes_here() noexcept { return t_writes; }

void DbInner::submit(const Db& db, Change& change) {
  support::Lock lk(queue_mu);
  if (!leading && queue.empty()) {
    // No one leads and no one waits: the writer leads a batch of its own change without
    // queueing it, and wakes no one unless a writer came meanwhile.
    leading = alone = true;
    lk.unlock();
    {
      Change* const only = &change;
      Batch batch(*this, db);
      batch.run(std::span<Change* const>(&only, 1));
    }
    lk.lock();
    leading = alone = false;
    if (!queue.empty()) queue.front()->wake_.notify_one();
    lk.unlock();
    count(change);
    change.rethrow_if_thrown();
    return;
  }
  queue.push_back(&change);
  while (!change.done_) {
    // Whoever runs leads when no one does, taking the queue from its front: a writer never
    // waits for company, nor for a waiter to be scheduled first. Only a caller's staging
    // function at the front waits for its own thread, which it runs on.
    Change* front = queue.front();
    if (leading || (front != &change && front->own_thread())) {
      change.wake_.wait(lk.held());
      continue;
    }
    leading = true;
    std::array<Change*, Batch::kMaxChanges> changes;
    const std::size_t n = std::min(queue.size(), changes.size());
    std::copy_n(queue.begin(), n, changes.begin());
    lk.unlock();
    std::size_t taken;
    {
      Batch batch(*this, db);
      taken = batch.run(std::span<Change* const>(changes.data(), n));
    }
    lk.lock();
    for (std::size_t i = 0; i < taken; ++i) {
      Change* c = queue.front();
      queue.pop_front();
      c->done_ = true;
      c->wake_.notify_one();
    }
    leading = false;
    // The front leads next, unless a writer arriving meanwhile takes over first.
    if (!queue.empty()) queue.front()->wake_.notify_one();
  }
  lk.unlock();
  count(change);
  change.rethrow_if_thrown();
}

std::size_t Db::queued() const {
  support::Lock lk(inner_->queue_mu);
  return inner_->queue.size() + (inner_->alone ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// The pending state

Result<Batch::Branch*> Batch::branch(std::string_view name) {
  if (auto it = branches_.find(name); it != branches_.end()) {
    if (it->second.removed) return std::unexpected(Error::NoSuchBranch{std::string(name)});
    return &it->second;
  }
  auto handle = in_.find_branch(name);
  if (!handle) return std::unexpected(handle.error());
  Branch b;
  b.handle = std::move(*handle);
  {
    support::Lock lock(b.handle->head_mu_);
    if (b.handle->removed_) return std::unexpected(Error::NoSuchBranch{std::string(name)});
    b.head_id = b.handle->head_id_;
    b.head = b.handle->head_;
  }
  // The published state needs no undo: it stays what it is until this batch publishes.
  return &branches_.emplace(std::string(name), std::move(b)).first->second;
}

bool Batch::exists(std::string_view name) {
  if (auto it = branches_.find(name); it != branches_.end()) return !it->second.removed;
  // Only a leader removes a published branch, and it takes it off the map as it does.
  support::SharedLock lock(in_.branches_mu);
  return in_.branches.contains(name);
}

bool Batch::changed(std::string_view name) const {
  auto it = branches_.find(name);
  return it != branches_.end() && it->second.changed;
}

commit::CommitPtr Batch::find(const id::CommitId& id) const {
  if (auto it = made_.find(id); it != made_.end()) return it->second;
  return in_.find_commit(id);
}

txn::Txn Batch::transaction(std::string_view name, const Branch& b) const {
  return txn::Txn(db_, std::string(name), b.handle, b.head);
}

std::optional<CommitParts> Batch::parts_of(txn::Txn& t, std::optional<std::string> message) {
  return t.into_parts(std::move(message));
}

Result<std::optional<CommitParts>> Batch::one_change(const Branch& b, std::string_view key,
                                                     const entry::Value* value) const {
  return txn::Txn::one_change(db_, *b.head, key, value);
}

access::Reads Batch::reads_of(const Branch& b) {
  support::Lock lock(b.handle->access_mu_);
  return b.handle->reads_;
}

Batch::Branch& Batch::edit(std::string_view name) {
  auto it = branches_.find(name);
  const bool saved = std::any_of(mark_.branches.begin(), mark_.branches.end(),
                                 [&](const auto& p) { return p.first == name; });
  if (!saved) {
    // A branch this batch has not changed yet holds the published state, which nothing
    // changes before the batch ends: undoing forgets it, and it is read afresh when asked for.
    mark_.branches.emplace_back(std::string(name), it == branches_.end() || !it->second.changed
                                                       ? std::nullopt
                                                       : std::optional<Branch>(it->second));
  }
  if (it == branches_.end()) it = branches_.emplace(std::string(name), Branch{}).first;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// What a change writes

void Batch::part(int p) {
  close_unit();
  part_ = p;
  unit_records_ = records_;
  unit_effects_ = effects_.size();
}

void Batch::add(Effect e, std::size_t record_bytes) {
  effects_.push_back(std::move(e));
  if (record_bytes > 0) {
    ++records_;
    bytes_ += record_bytes;
  }
}

void Batch::close_unit() {
  if (part_ < 0) return;
  units_.push_back(Unit{current_, part_, unit_records_, records_, unit_effects_, effects_.size()});
  part_ = -1;
}

id::CommitId Batch::commit(std::string_view name, CommitParts parts) {
  const std::size_t bytes =
      journal::commit_record_size(name, parts.parents.size(), parts.message, parts.ops);
  std::shared_ptr<commit::Commit> c = in_.make_commit(std::move(parts));
  const id::CommitId id = c->id;
  Branch& b = edit(name);
  if (made_.emplace(id, c).second) mark_.made.push_back(id);
  b.head_id = id;
  b.head = c;
  b.changed = true;
  Effect e{Effect::Kind::Commit, b.handle, c, id, {}, std::string(name), {}};
  add(std::move(e), bytes);
  return id;
}

void Batch::move(std::string_view name, const id::CommitId& to, commit::CommitPtr c) {
  Branch& b = edit(name);
  b.head_id = to;
  b.head = std::move(c);
  b.changed = true;
  add(Effect{Effect::Kind::Move, b.handle, nullptr, to, {}, std::string(name), {}},
      journal::encoded_size(journal::Record::Move{std::string(name), to}));
}

void Batch::create(std::string_view name, const id::CommitId& at, access::Reads reads,
                   bool recorded, const Branch* source, std::string_view source_name) {
  auto handle = std::make_shared<BranchHandle>(at, nullptr, std::move(reads));
  if (source != nullptr) handle->set_source(std::string(source_name), source->handle);
  // The branch map's node is made now, so that inserting it once the record is written
  // allocates nothing.
  std::map<std::string, std::shared_ptr<BranchHandle>, std::less<>> node_maker;
  node_maker.emplace(std::string(name), handle);
  Branch& b = edit(name);
  b = Branch{handle, at, find(at), false, true};
  std::string from = source != nullptr ? std::string(source_name) : std::string();
  const std::size_t bytes =
      recorded ? journal::fork_record_size(name, source != nullptr ? std::optional<std::string_view>(from) : std::nullopt)
               : 0;
  add(Effect{Effect::Kind::Create, handle, nullptr, at, node_maker.extract(node_maker.begin()),
             std::string(name), {}},
      bytes);
  effects_.back().recorded = recorded;
  effects_.back().source = std::move(from);
}

void Batch::discard(std::string_view name, Discarded noted) {
  Branch& b = edit(name);
  b.removed = true;
  b.changed = true;
  add(Effect{Effect::Kind::Discard, b.handle, nullptr, {}, {}, std::string(name), std::move(noted)},
      journal::encoded_size(journal::Record::Discard{std::string(name)}));
}

// ---------------------------------------------------------------------------------------------
// Judging, undoing, writing and publishing

void Batch::begin(Change* c) {
  current_ = c;
  part_ = -1;
  mark_.effects = effects_.size();
  mark_.units = units_.size();
  mark_.records = records_;
  mark_.bytes = bytes_;
  mark_.branches.clear();
  mark_.made.clear();
}

void Batch::rollback() {
  part_ = -1;
  effects_.erase(effects_.begin() + static_cast<std::ptrdiff_t>(mark_.effects), effects_.end());
  units_.erase(units_.begin() + static_cast<std::ptrdiff_t>(mark_.units), units_.end());
  records_ = mark_.records;
  bytes_ = mark_.bytes;
  for (auto it = mark_.branches.rbegin(); it != mark_.branches.rend(); ++it) {
    if (it->second) {
      branches_.insert_or_assign(it->first, *it->second);
    } else {
      branches_.erase(it->first);
    }
  }
  for (const id::CommitId& id : mark_.made) made_.erase(id);
  mark_.branches.clear();
  mark_.made.clear();
}

std::size_t Batch::run(std::span<Change* const> changes) noexcept {
  for (Change* c : changes) {
    begin(c);
    Change::Step step = Change::Step::Taken;
    try {
      step = c->evaluate(*this);
      close_unit();
    } catch (...) {
      // Out of memory judging it (or a staging function that threw): it fails alone.
      try {
        rollback();
      } catch (...) {
      }
      c->thrown_ = std::current_exception();
    }
    // The first change never waits: it sees published state and always fits.
    if (step == Change::Step::Wait && !first()) {
      rollback();
      break;
    }
    ++taken_;
  }
  finish();
  return taken_;
}

std::vector<journal::Record> Batch::records() {
  std::vector<journal::Record> out;
  out.reserve(records_);
  for (Effect& e : effects_) {
    switch (e.kind) {
      case Effect::Kind::Commit: {
        // The ops travel to the journal and back without being copied.
        commit::Commit& c = *e.made;
        out.emplace_back(journal::Record::Commit{e.name, c.parents.to_vector(), c.seq, c.message,
                                                 std::move(c.ops)});
        break;
      }
      case Effect::Kind::Create:
        if (e.recorded) {
          journal::Record::Fork f{e.name, e.id, std::nullopt};
          if (!e.source.empty()) f.source = e.source;
          out.emplace_back(std::move(f));
        }
        break;
      case Effect::Kind::Move:
        out.emplace_back(journal::Record::Move{e.name, e.id});
        break;
      case Effect::Kind::Discard:
        out.emplace_back(journal::Record::Discard{e.name});
        break;
    }
  }
  return out;
}

void Batch::give_back(std::vector<journal::Record>& recs) noexcept {
  std::size_t i = 0;
  for (Effect& e : effects_) {
    if (e.kind == Effect::Kind::Create && !e.recorded) continue;
    if (i >= recs.size()) return;
    if (e.kind == Effect::Kind::Commit) {
      e.made->ops = std::move(std::get<journal::Record::Commit>(recs[i].v).ops);
    }
    ++i;
  }
}

void Batch::finish() {
  // Slots for the new commits first: storing them once their records are written must not
  // fail, or the log and the store would part.
  std::size_t reserved = 0;
  std::exception_ptr failed;
  try {
    support::WriteLock lock(in_.commits_mu);
    for (const Effect& e : effects_) {
      if (e.kind != Effect::Kind::Commit) continue;
      in_.reserve_slot(e.id);
      ++reserved;
    }
    in_.zeros.reserve(in_.zeros.size() + effects_.size());
  } catch (...) {
    failed = std::current_exception();
  }

  journal::Appended appended{records_, std::nullopt};
  // Nothing can have reached the journal when it was never asked, or when it refused the
  // records while keeping them out of it.
  bool kept_out = true;
  if (!failed && records_ > 0) {
    support::SharedLock jl(in_.journal_mu);
    if (in_.journal) {
      try {
        std::vector<journal::Record> recs = records();
        kept_out = false;  // until the journal says so
        appended = in_.journal->append_all(recs);
        kept_out = appended.kept_out;
        give_back(recs);
      } catch (...) {
        failed = std::current_exception();
      }
    }
  }
  if (failed) {
    appended.accepted = 0;
    appended.error.reset();
  }

  // Which units the journal took: all their records, and for a unit without records every
  // record before it (none when the batch failed as a whole).
  const bool whole_failed = failed || (appended.error && appended.accepted == 0);
  auto taken = [&](const Unit& u) {
    if (whole_failed) return false;
    if (u.records_end > u.records_begin) return u.records_end <= appended.accepted;
    return u.records_begin <= appended.accepted;
  };

  // Published in order; commits the batch leaves unreachable are dropped at its end, so every
  // commit a change of the batch saw stays until all of them are published.
  in_.deferring.fetch_add(1);
  std::size_t published_effects = 0;
  {
    support::WriteLock published(in_.publish_mu);
    for (const Unit& u : units_) {
      if (!taken(u)) break;
      for (std::size_t i = u.effects_begin; i < u.effects_end; ++i) publish(effects_[i]);
      if (u.effects_end > u.effects_begin) u.change->published_ = true;
      published_effects = u.effects_end;
    }
  }
  // The slots of the commits not published are given up (only the first `reserved` commits
  // got one when reserving stopped half way).
  std::size_t commits = 0;
  for (std::size_t i = 0; i < effects_.size(); ++i) {
    if (effects_[i].kind != Effect::Kind::Commit) continue;
    if (commits++ >= reserved) break;
    if (i >= published_effects) in_.abandon_slot(effects_[i].id);
  }
  if (in_.deferring.fetch_sub(1) == 1) {
    try {
      in_.drop_zeros();
    } catch (...) {
      // Out of memory: what could not be dropped stays until collect_unreachable.
    }
  }

  // Results: every change already holds the one its batch gives it when published.
  for (const Unit& u : units_) {
    if (taken(u)) continue;
    if (!kept_out && u.records_end > u.records_begin) u.change->uncertain_ = true;
    if (failed) {
      u.change->thrown_ = failed;
    } else {
      u.change->refused(u.part, Error::Journal{appended.error.value_or(std::string())});
    }
  }
}

void Batch::publish(Effect& e) noexcept {
  switch (e.kind) {
    case Effect::Kind::Commit: {
      std::shared_ptr<commit::Commit>& c = e.made;
      // Every parent is held: published before the batch (drops wait for its end) or stored
      // by an earlier effect.
      if (in_.acquire_all(c->parents.span())) {
        in_.abandon_slot(e.id);
        return;
      }
      in_.publish(*e.handle, e.id, in_.fill_slot(c));
      return;
    }
    case Effect::Kind::Create: {
      commit::CommitPtr held = in_.acquire(e.id);
      {
        // Not yet visible to anyone: the lock is uncontended, taken as for every head.
        support::Lock head(e.handle->head_mu_);
        e.handle->head_ = std::move(held);
      }
      support::WriteLock lock(in_.branches_mu);
      in_.branches.insert(std::move(e.node));
      return;
    }
    case Effect::Kind::Move:
      in_.publish(*e.handle, e.id, in_.acquire(e.id));
      return;
    case Effect::Kind::Discard: {
      BranchHandle& handle = *e.handle;
      commit::CommitPtr head;
      {
        support::Lock lock(handle.head_mu_);
        handle.removed_ = true;  // reads through a handle taken earlier now fail
        head = handle.head_;
      }
      {
        support::WriteLock lock(in_.branches_mu);
        auto it = in_.branches.find(e.name);
        if (it != in_.branches.end() && it->second == e.handle) in_.branches.erase(it);
      }
      {
        support::Lock lock(in_.discarded_mu);
        if (in_.discarded.size() < DbInner::kDiscardRing) {
          in_.discarded.push_back(std::move(e.noted));
        } else {
          in_.discarded[in_.discarded_next] = std::move(e.noted);
          in_.discarded_next = (in_.discarded_next + 1) % DbInner::kDiscardRing;
        }
      }
      // The branch's head reference goes; what only it reached goes with it.
      if (head) in_.release(std::span<const id::CommitId>(&head->id, 1));
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The changes

namespace {
// A change refused on its own: its result is the error, and it writes nothing.
template <class T>
Change::Step refuse(Result<T>& result, error::Error e) {
  result = std::unexpected(std::move(e));
  return Change::Step::Taken;
}
}  // namespace

bool StageChange::own_thread() const noexcept { return kind_ == Kind::Write; }

Change::Step StageChange::evaluate(Batch& b) {
  // A caller's staging function runs on its own thread, first in its batch, where the
  // published state is all there is.
  if (own_thread() && !(b.first() && b.led_by(writer()))) return Step::Wait;
  auto found = b.branch(branch_);
  if (!found) return refuse(result, found.error());
  const Batch::Branch& br = **found;
  if (!br.head) return refuse(result, Error::NoSuchCommit{br.head_id});
  std::optional<CommitParts> parts;
  if (kind_ == Kind::Write) {
    txn::Txn t = b.transaction(branch_, br);
    if (auto staged = (*stage)(t); !staged) return refuse(result, staged.error());
    parts = Batch::parts_of(t, std::nullopt);
  } else {
    auto made = b.one_change(br, key, kind_ == Kind::Put ? value : nullptr);
    if (!made) return refuse(result, made.error());
    parts = std::move(*made);
  }
  const id::CommitId head = br.head_id;
  // Under a budget a put never evicts its own entry, so one the budget counts must fit alone.
  std::optional<evict::BudgetSettings> budget;
  if (evict_after) budget = b.inner().budget_settings();
  if (budget && parts && !budget->exempts(key)) {
    if (const entry::EntryPtr* mine = parts->entries.find(key);
        mine && (*mine)->accounted_size > budget->memory_budget) {
      return refuse(result, Error::OverBudget{std::string(key), (*mine)->accounted_size,
                                              budget->memory_budget});
    }
  }
  if (!parts) {
    b.part(0);
    result = head;
    return Step::Taken;
  }
  if (!b.fits(journal::commit_record_size(branch_, 1, message_, parts->ops))) {
    return Step::Wait;
  }
  // Judged once only from here on: the message goes to the commit without a copy.
  parts->message = std::move(message_);
  b.part(0);
  result = b.commit(branch_, std::move(*parts));
  // An entry the budget does not count adds nothing to what it counts: writing one (a task, a
  // handoff note) never evicts another, even where a merge left the branch over budget.
  if (budget && !budget->exempts(key)) {
    b.part(1);
    evicted = b.evict(branch_, *budget, key);
  }
  return Step::Taken;
}

void StageChange::refused(int part, const error::Error& e) {
  if (part == 0) {
    result = std::unexpected(e);
  } else {
    evicted = std::unexpected(e);
  }
}

Change::Step CommitChange::evaluate(Batch& b) {
  auto fail = [&](error::Error e) { return refuse(result, std::move(e)); };
  auto found = b.branch(branch_);
  if (!found) return fail(found.error());
  const Batch::Branch& br = **found;
  // A transaction's branch discarded (and perhaps made again) since it was opened.
  if (handle_ && br.handle != handle_) return fail(Error::NoSuchBranch{std::string(branch_)});
  if (br.head_id != expected_) {
    return fail(Error::BranchMoved{std::string(branch_), expected_, br.head_id});
  }
  // A caller that planned against a commit of another branch (a merge's second parent) may
  // have seen it dropped by a discard since.
  for (const id::CommitId& p : parts_.parents) {
    if (!b.find(p)) return fail(Error::NoSuchCommit{p});
  }
  if (!b.fits(journal::commit_record_size(branch_, parts_.parents.size(), parts_.message,
                                          parts_.ops))) {
    return Step::Wait;
  }
  b.part(0);
  result = b.commit(branch_, std::move(parts_));
  return Step::Taken;
}

Change::Step ForwardChange::evaluate(Batch& b) {
  auto fail = [&](error::Error e) { return refuse(result, std::move(e)); };
  auto found = b.branch(branch_);
  if (!found) return fail(found.error());
  if ((*found)->head_id != expected_) {
    return fail(Error::BranchMoved{std::string(branch_), expected_, (*found)->head_id});
  }
  // A caller may have read `to` from another branch that a discard has dropped since.
  commit::CommitPtr c = b.find(to_);
  if (!c) return fail(Error::NoSuchCommit{to_});
  if (!b.fits(1 + 8 + branch_.size() + 32)) return Step::Wait;
  b.part(0);
  b.move(branch_, to_, std::move(c));
  result = to_;
  return Step::Taken;
}

Change::Step CreateChange::evaluate(Batch& b) {
  auto fail = [&](error::Error e) { return refuse(result, std::move(e)); };
  id::CommitId at = this->at;
  access::Reads reads;
  const Batch::Branch* from = nullptr;  // a fork's source, which its record names
  switch (kind_) {
    case Kind::At:
      break;
    case Kind::Fork: {
      auto src = b.branch(source);
      if (!src) return fail(src.error());
      at = (*src)->head_id;
      reads = Batch::reads_of(**src);  // the fork starts with the source's access log
      from = *src;
      break;
    }
    case Kind::ForkAt: {
      // Read down published history: a source a change of this batch moved waits.
      if (b.changed(source)) return Step::Wait;
      auto c = b.inner().at(source, seq);
      if (!c) return fail(c.error());
      at = (*c)->id;
      auto src = b.branch(source);
      if (!src) return fail(src.error());
      from = *src;
      break;
    }
  }
  if (auto v = validate_branch_name(name_); !v) return fail(v.error());
  if (b.exists(name_)) return fail(Error::BranchExists{std::string(name_)});
  if (!b.fits(journal::fork_record_size(name_, from != nullptr ? std::optional<std::string_view>(source) : std::nullopt)))
    return Step::Wait;
  b.part(0);
  b.create(name_, at, std::move(reads), recorded, from, source);
  result = at;
  return Step::Taken;
}

Change::Step DiscardChange::evaluate(Batch& b) {
  auto fail = [&](error::Error e) { return refuse(result, std::move(e)); };
  if (name_ == b.inner().default_branch) {
    return fail(Error::CannotDiscardDefault{std::string(name_)});
  }
  auto found = b.branch(name_);
  if (!found) return fail(found.error());
  const Batch::Branch& br = **found;
  Discarded noted{std::string(name_), br.handle->forked_at, 0};
  if (br.head) {
    const std::uint64_t hs = br.head->seq;
    if (auto f = b.find(br.handle->forked_at)) {
      noted.commits = hs > f->seq ? hs - f->seq : 0;
    } else {
      noted.commits = hs;
    }
  }
  if (!b.fits(1 + 8 + name_.size())) return Step::Wait;
  b.part(0);
  b.discard(name_, std::move(noted));
  result = {};
  return Step::Taken;
}

Change::Step EvictChange::evaluate(Batch& b) {
  b.part(0);
  const auto settings = b.inner().budget_settings();
  if (!settings) return Step::Taken;
  auto evicted = b.evict(branch_, *settings, std::nullopt);
  if (!evicted) {
    result = std::unexpected(std::move(evicted).error());
  } else if (*evicted) {
    result = (*evicted)->commit;
  }
  return Step::Taken;
}

}  // namespace lorimet::core::db
