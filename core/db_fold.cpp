// Bounded history: folding away what commits hold outside each branch's window and the maps
// merges still need, while every commit keeps its place in the history graph; and restoring a
// store from a snapshot of what a fold kept.
#include <algorithm>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/batch.hpp"
#include "core/db_inner.hpp"
#include "core/txn.hpp"

namespace lorimet::core::db {

using error::Error;

namespace {
using IdSet = std::unordered_set<id::CommitId, id::CommitIdHash>;
Result<void> number_ahead(DbInner& in);
}  // namespace

Result<Db::Folded> Db::fold(std::uint64_t retention, const std::function<void()>& at_instant) {
  DbInner& in = *inner_;
  support::Lock folding(in.fold_mu);
  // The searches for what merges need run first, outside the writer queue; a pass that had to
  // search leaves less to the next, until what the queue settles is only what moved meanwhile.
  for (int pass = 0; pass < 3; ++pass) {
    if (auto p = in.fold_bases.prepare(in); !p) return std::unexpected(p.error());
    if (in.fold_bases.last().searched == 0) break;
  }
  // So are the nodes of the commits made since the last fold, when this one drops something:
  // the queue then numbers only what was made meanwhile.
  if (fold_due(retention, 0))
    if (auto n = number_ahead(in); !n) return std::unexpected(n.error());
  FoldChange c(retention, at_instant, in.fold_bases);
  in.submit(*this, c);
  // Parents before children (a parent is older), put in order once the writers go on: the list
  // holds its commits, which nothing changes. What was dropped is freed with `c`, later still.
  if (c.result)
    std::sort(c.result->kept.begin(), c.result->kept.end(), [](const Folded::Kept& a, const Folded::Kept& b) {
      const commit::Commit& x = *a.commit;
      const commit::Commit& y = *b.commit;
      return x.generation != y.generation ? x.generation < y.generation : x.id < y.id;
    });
  return std::move(c.result);
}

void Db::set_retention(std::uint64_t retention) { inner_->retention.store(retention); }

void Db::set_graph(std::shared_ptr<graph::Graph> graph) { inner_->graph = std::move(graph); }

bool Db::fold_due(std::uint64_t retention, std::uint64_t margin) const {
  if (retention == 0) return false;
  auto [handles, heads] = inner_->all_heads();
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!heads[i]) continue;
    const std::uint64_t floor = handles[i].second->floor_.load();
    if (heads[i]->seq >= floor && heads[i]->seq - floor >= retention + margin) return true;
  }
  return false;
}

namespace {

// Gives every commit held that has no node yet one in the graph: worked out parents first,
// then given the next numbers in the order of their ids, as one batch. A commit made again after
// its fold gets a node again (the graph does not look for the old one: a search takes two nodes
// of one id for one commit).
class Numbering {
 public:
  explicit Numbering(const DbInner& in) : in_(in), base_(in.graph->size()) {}

  // With in.commits_mu held: `todo`, every commit held that has no number.
  Result<void> run(std::vector<const commit::Commit*> todo) { return number_all(std::move(todo), false); }

  // With no lock held: `todo`, kept held by references the caller took (and so each one's
  // parents that are held), each worked out under commits_mu for a moment.
  Result<void> run_unlocked(std::span<const commit::CommitPtr> todo) {
    std::vector<const commit::Commit*> list;
    list.reserve(todo.size());
    for (const commit::CommitPtr& c : todo) list.push_back(c.get());
    return number_all(std::move(list), true);
  }

  // The numbers given, by commit.
  std::unordered_map<id::CommitId, graph::Number, id::CommitIdHash> given;

 private:
  Result<void> number_all(std::vector<const commit::Commit*> todo, bool lock_each) NO_THREAD_SAFETY_ANALYSIS {
    std::sort(todo.begin(), todo.end(), [](const commit::Commit* a, const commit::Commit* b) {
      return a->generation != b->generation ? a->generation < b->generation : a->id < b->id;
    });
    for (const commit::Commit* c : todo) {
      std::optional<support::SharedLock> lock;
      if (lock_each) lock.emplace(in_.commits_mu);
      if (auto n = number(*c); !n) return std::unexpected(n.error());
    }
    // The batch in the order of ids: each number given so far (a node's place in the order it
    // was worked out) becomes its place there.
    std::vector<std::size_t> order(batch_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return batch_[a].id < batch_[b].id; });
    std::unordered_map<graph::Number, graph::Number> placed;
    graph::Number next = base_;
    for (std::size_t i : order) {
      placed.emplace(provisional_[i], next);
      next += in_.graph->span_of(batch_[i]);
    }
    auto final_of = [&](graph::Number n) {
      auto it = placed.find(n);
      return it == placed.end() ? n : it->second;
    };
    std::vector<graph::Node> sorted;
    sorted.reserve(batch_.size());
    for (std::size_t i : order) {
      graph::Node node = batch_[i];
      graph::Parents parents;
      for (graph::Number p : node.parents) parents.push_back(final_of(p));
      node.parents = std::move(parents);
      node.jump = final_of(node.jump);
      sorted.push_back(std::move(node));
    }
    if (auto a = in_.graph->append(sorted); !a) return a;
    for (auto& [id, n] : given) n = final_of(n);
    return {};
  }

  // A node already in the graph, or of this batch.
  Result<graph::Node> node(graph::Number n) const {
    if (n >= base_) {
      auto it = std::lower_bound(provisional_.begin(), provisional_.end(), n);
      if (it != provisional_.end() && *it == n) return batch_[static_cast<std::size_t>(it - provisional_.begin())];
    }
    return in_.graph->node(n);
  }

  // For a commit whose first parent is not known: the number of the first commit an earlier
  // build kept down its first-parent line, when it named one that is held (kNone otherwise).
  Result<graph::Number> earlier_first(const commit::Commit& c) NO_THREAD_SAFETY_ANALYSIS {
    const commit::Commit* first = in_.earlier_first(c);
    if (!first) return graph::kNone;
    return number(*first);
  }

  // The commit's number, worked out now if it has none.
  Result<graph::Number> number(const commit::Commit& c) NO_THREAD_SAFETY_ANALYSIS {
    if (const DbInner::Slot* s = in_.slot_of(c.id); s && s->number != graph::kNone) return s->number;
    if (auto g = given.find(c.id); g != given.end()) return g->second;
    graph::Node node;
    node.id = c.id;
    for (const id::CommitId& p : c.parents) {
      graph::Number n = graph::kUnknown;
      if (const commit::Commit* held = in_.held(p)) {
        // Parents come first by generation; the order is a parent's anyway.
        auto pn = number(*held);
        if (!pn) return pn;
        n = *pn;
      } else {
        // Restored from a snapshot an earlier build folded: its place is known only if the
        // commit was made again and numbered since.
        auto found = in_.graph->find(p);
        if (!found) return std::unexpected(found.error());
        if (*found) n = **found;
      }
      node.parents.push_back(n);
    }
    if (!graph::fits(c.generation, c.seq))
      return std::unexpected(Error::Journal{"the history is too long for the history graph"});
    node.generation = static_cast<std::uint32_t>(c.generation);
    node.seq = static_cast<std::uint32_t>(c.seq);
    std::uint32_t side = graph::kNone;
    if (node.parents.size() > 1) {
      side = 0;
      if (std::none_of(node.parents.begin() + 1, node.parents.end(), [](graph::Number n) { return n == graph::kUnknown; })) {
        auto low = lowest_brought_in(in_, c.parents[0], c.parents.span().subspan(1));
        if (!low) return std::unexpected(low.error());
        side = static_cast<std::uint32_t>(std::min<std::uint64_t>(*low, graph::kNone));
      }
    }
    node.low = side;
    if (!node.parents.empty() && node.parents[0] != graph::kUnknown) {
      auto jump = graph::jump_for(node.parents[0], side, [&](graph::Number n) { return this->node(n); });
      if (!jump) return std::unexpected(jump.error());
      std::tie(node.jump, node.low) = *jump;
    } else if (auto first = earlier_first(c); !first) {
      return std::unexpected(first.error());
    } else if (*first != graph::kNone) {
      // Its first parent is not known, but the earlier build named the first commit it kept down
      // the line: the jump lands there, for reads at a sequence, and `low` 0 keeps every search
      // from stepping over what lies between.
      node.jump = *first;
      node.low = 0;
    }
    const graph::Number n = next_;
    const std::uint64_t after = std::uint64_t{n} + in_.graph->span_of(node);
    if (after >= graph::kLimit) return std::unexpected(Error::Journal{"the history graph is full"});
    next_ = static_cast<graph::Number>(after);
    batch_.push_back(std::move(node));
    provisional_.push_back(n);
    given.emplace(c.id, n);
    return n;
  }

  const DbInner& in_;
  const graph::Number base_;                // the batch's first number
  graph::Number next_ = base_;              // the next number to work a node out under
  std::vector<graph::Node> batch_;          // worked out in this order: parents first
  std::vector<graph::Number> provisional_;  // ... under these numbers (ascending)
};

Result<void> number_ahead(DbInner& in) {
  // A reference on each commit to number: it, and its parents held through it, stay held
  // however the branches move meanwhile.
  std::vector<commit::CommitPtr> todo;
  std::vector<id::CommitId> taken;
  {
    support::WriteLock lock(in.commits_mu);
    for (auto& [id, slot] : in.commits) {
      if (!slot.c || slot.number != graph::kNone) continue;
      ++slot.refs;
      taken.push_back(id);
      todo.push_back(slot.c);
    }
  }
  struct Release {
    DbInner& in;
    std::vector<id::CommitId>& ids;
    ~Release() { in.release(ids); }
  } release{in, taken};
  if (todo.empty()) return {};
  Numbering numbering(in);
  if (auto n = numbering.run_unlocked(todo); !n) return n;
  support::WriteLock lock(in.commits_mu);
  for (const auto& [id, n] : numbering.given)
    if (auto it = in.commits.find(id); it != in.commits.end() && it->second.c && it->second.number == graph::kNone)
      it->second.number = n;
  return {};
}

}  // namespace

Change::Step FoldChange::evaluate(Batch& b) {
  if (!(b.first() && b.led_by(writer()))) return Step::Wait;
  DbInner& in = b.inner();
  in.retention.store(retention_);
  if (at_instant_) at_instant_();
  // Every published branch and head: only a leader publishes, and this is the leader, so
  // nothing below changes the commit map but this fold.
  auto [handles, heads] = in.all_heads();
  auto fail = [&](Error e) {
    result = std::unexpected(std::move(e));
    return Step::Taken;
  };

  // What stays held: each branch's window (its last `retention` commits down its first
  // parents), and pinned until the next fold, each live branch's fork point and the maps the
  // merges of every two live heads build on, their lowest common ancestors. The search runs on
  // the whole graph, so it finds the same ones before and after any fold; a fold keeps them,
  // so a merge of two heads of today builds on what it would have without folds. Later heads
  // build on these or on commits made since. The searches were made before the fold joined the
  // queue (core/fold_bases.hpp): here only the heads that moved since are settled.
  IdSet kept, pinned;
  std::vector<std::uint64_t> floors(handles.size(), 0);
  Db::Folded out;
  Numbering numbering(in);
  {
    support::SharedLock lock(in.commits_mu);
    auto bases = bases_.pins(in, handles, heads);
    if (!bases) return fail(bases.error());
    out.searched = bases_.last().searched;
    for (const id::CommitId& base : *bases)
      if (in.held(base)) pinned.insert(base);
    std::optional<std::vector<std::uint64_t>> seqs;  // made at the first gap, for every gap
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (!heads[i]) continue;
      const commit::Commit* c = heads[i].get();
      const std::uint64_t top = c->seq;
      kept.insert(c->id);
      while (retention_ == 0 || top - c->seq + 1 < retention_) {
        if (c->parents.empty()) break;
        const commit::Commit* p = in.held(c->parents.front());
        if (!p) {
          // A gap in the window (a fork made below where its source's history was folded):
          // what the line still holds within the window is the window's too.
          if (!seqs) seqs = in.held_seqs();
          auto below = in.held_below(*c, *seqs);
          if (!below) return fail(below.error());
          p = *below;
          if (!p || (retention_ != 0 && top - p->seq + 1 > retention_)) break;
        }
        c = p;
        kept.insert(c->id);
      }
      floors[i] = c->seq;
      if (in.held(handles[i].second->forked_at)) pinned.insert(handles[i].second->forked_at);
    }
    kept.insert(pinned.begin(), pinned.end());
    // Before anything goes, every commit held gets its place in the graph.
    std::vector<const commit::Commit*> unnumbered;
    for (const auto& [id, slot] : in.commits) {
      if (!slot.c) continue;
      if (!kept.contains(id)) ++out.dropped;
      if (slot.number == graph::kNone) unnumbered.push_back(slot.c.get());
    }
    if (out.dropped > 0)
      if (auto n = numbering.run(std::move(unnumbered)); !n) return fail(n.error());
  }

  {
    support::WriteLock published(in.publish_mu);
    support::WriteLock commits(in.commits_mu);
    for (const auto& [id, n] : numbering.given) in.commits.find(id)->second.number = n;
    // What goes goes, and the references anew: each live head, each pin, and each held commit's
    // parents that are held; a commit whose parent is not held awaits it. Two passes over what
    // is held; the kept list is put in order after the queue step (Db::fold).
    for (auto it = in.commits.begin(); it != in.commits.end();) {
      if (it->second.c && !kept.contains(it->first)) {
        dropped.push_back(std::move(it->second.c));
        it = in.commits.erase(it);
      } else {
        it->second.refs = 0;
        ++it;
      }
    }
    for (const commit::CommitPtr& h : heads)
      if (h) ++in.commits.find(h->id)->second.refs;
    in.pins.assign(pinned.begin(), pinned.end());
    for (const id::CommitId& p : in.pins) ++in.commits.find(p)->second.refs;
    in.awaiting.clear();
    out.kept.reserve(kept.size());
    for (const auto& [id, slot] : in.commits) {
      if (!slot.c) continue;
      bool whole = true;  // its first parent is not held
      for (std::size_t i = 0; i < slot.c->parents.size(); ++i) {
        const id::CommitId& p = slot.c->parents[i];
        if (auto ps = in.commits.find(p); ps != in.commits.end() && ps->second.c) {
          ++ps->second.refs;
          if (i == 0) whole = false;
        } else {
          in.awaiting[p].push_back(id);
        }
      }
      out.kept.push_back(Db::Folded::Kept{slot.c, slot.number, whole, pinned.contains(id)});
    }
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!heads[i]) continue;
    handles[i].second->floor_.store(floors[i]);
    out.branches.push_back(
        Db::Folded::Branch{handles[i].first, handles[i].second->forked_at, heads[i]->id, floors[i]});
  }
  result = std::move(out);
  return Step::Taken;
}

Result<id::CommitId> Db::restore(Restored r) {
  DbInner& in = *inner_;
  const id::CommitId id = commit::Commit::compute_id(r.parents.span(), r.message, r.ops);
  support::WriteLock published(in.publish_mu);
  support::WriteLock lock(in.commits_mu);
  if (r.number != graph::kNone && r.number >= in.graph->size()) {
    return std::unexpected(Error::Journal{fmt::format(
        "the snapshot names node {} of the history graph, which holds {}", r.number, in.graph->size())});
  }
  if (auto it = in.commits.find(id); it != in.commits.end() && it->second.c) {
    // Held already (the genesis every store starts with): the snapshot still says its node and
    // whether it is pinned.
    if (it->second.number == graph::kNone) it->second.number = r.number;
    if (r.pinned && std::find(in.pins.begin(), in.pins.end(), id) == in.pins.end()) {
      ++it->second.refs;
      in.pins.push_back(id);
    }
    return id;
  }
  auto c = std::make_shared<commit::Commit>();
  c->id = id;
  c->seq = r.seq;
  if (r.entries) {
    c->entries = std::move(*r.entries);
  } else {
    const commit::Commit* first = r.parents.empty() ? nullptr : in.held(r.parents.front());
    if (!first) {
      return std::unexpected(Error::Journal{"a kept commit has neither its entries nor its first parent"});
    }
    c->entries = first->entries;
    txn::apply_ops(c->entries, r.ops, r.seq);
  }
  c->parents = std::move(r.parents);
  c->message = std::move(r.message);
  c->ops = std::move(r.ops);
  in.link_locked(*c, r.below, r.generation);
  DbInner::Slot& slot = in.commits[id];
  for (const id::CommitId& p : c->parents) {
    if (auto ps = in.commits.find(p); ps != in.commits.end() && ps->second.c) {
      ++ps->second.refs;
    } else {
      in.awaiting[p].push_back(id);
    }
  }
  if (r.first_kept && !c->parents.empty() && !in.held(c->parents.front()))
    in.earlier_lines.insert_or_assign(id, *r.first_kept);
  slot.c = std::move(c);
  slot.number = r.number;
  if (r.pinned) {
    ++slot.refs;
    in.pins.push_back(id);
  }
  in.arrived_locked(id);
  return id;
}

Result<void> Db::restore_branch(std::string_view name, const id::CommitId& forked_at,
                                const id::CommitId& head, std::uint64_t floor) {
  DbInner& in = *inner_;
  support::WriteLock published(in.publish_mu);
  auto found = in.find_branch(name);
  if (!found) {
    if (auto made = in.create_unrecorded(name, forked_at, in.acquire(forked_at)); !made) return made;
    found = in.find_branch(name);
  }
  commit::CommitPtr c = in.acquire(head);
  if (!c) return std::unexpected(Error::NoSuchCommit{head});
  in.publish(**found, head, std::move(c));
  (*found)->floor_.store(floor);
  return {};
}

}  // namespace lorimet::core::db
