// Bounded history: folding away what commits hold outside each branch's window and the maps
// merges still need, while every commit keeps its place in the history graph; and restoring a
// store from a snapshot of what a fold kept.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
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
// Room first reserved for the commits stored or dropped between a fold's plan and its step in
// the queue (DbInner::churn grows past it).
constexpr std::size_t kChurnRoom = std::size_t{1} << 17;
// The rounds a fold catches up in before it joins the queue, and what is few enough to leave.
constexpr int kRounds = 6;
constexpr std::size_t kFewLeft = 256;
// What a fold does outside the queue with commits_mu held is done this many at a time.
constexpr std::size_t kStretch = 1024;
}  // namespace

// What a fold works out before it joins the writer queue, so that the queue, which every writer
// waits behind, settles only what changed meanwhile (DbInner::churn lists it). A head's window
// down a line of held first parents is the same whenever that head is held (each commit of it
// holds its first parent, and one made again was made on a parent held), so a head the plan
// walked without a gap needs no walk in the queue, and one that moved on is walked only down to
// a head the plan walked.
struct FoldPlan {
  // Every commit held when the plan looked: its node then, and whether its first parent was held.
  struct Held {
    commit::CommitPtr c;
    graph::Number number = graph::kNone;
    bool first_held = false;
    // Its slot in the commit map. A slot stays where it is until erased, and only a drop, which
    // DbInner::churn notes, erases a held commit's: the queue empties those on the list it has
    // not seen touched through this, not by a search of the map each.
    DbInner::Slot* slot = nullptr;
  };
  std::vector<Held> held;
  // Heads walked without a gap: the sequences of their windows, the head's first.
  std::unordered_map<id::CommitId, std::vector<std::uint64_t>, id::CommitIdHash> chains;
  // Every window walked, and the branches' fork points.
  IdSet keep;
  // The commits held then outside `keep`: they go, but for what the queue finds needed now.
  struct Drop {
    id::CommitId id;
    std::vector<id::CommitId> inside, outside;  // its parents on the list, and the others
    DbInner::Slot* slot = nullptr;              // as Held::slot
    const commit::Commit* c = nullptr;          // the commit it held
  };
  std::vector<Drop> drop;
  std::vector<std::size_t> with_outside;  // the entries of `drop` with a parent off the list
  // For a commit on the list, the entries of `drop` it is a parent of.
  std::unordered_map<id::CommitId, std::vector<std::size_t>, id::CommitIdHash> listed_children;
  IdSet dropping;  // their ids
  IdSet kept_since;  // ... in the window of a head the plan walked later
  // Held commits off the list with a parent on it: (parent, child).
  std::vector<std::pair<id::CommitId, id::CommitId>> edges;
  std::vector<id::CommitId> unnumbered;  // held then without a node (until numbered ahead)
  std::size_t churn_seen = 0;            // what number_ahead looked at of DbInner::churn
  std::unordered_map<id::CommitId, graph::Number, id::CommitIdHash> numbered;  // given since
  // What DbInner::churn listed before the queue, looked at then (the first `absorbed` of it):
  // each id is in `touched`, and spared if on the list. Unless the queue finds it listed again
  // later, each stands as it was looked at.
  struct Early {
    id::CommitId id;
    commit::CommitPtr c;  // when held then
    graph::Number number = graph::kNone;
    bool first_held = false;      // its first parent was held then
    bool parent_listed = false;   // a parent of it is on the list
  };
  std::vector<Early> early;
  std::size_t absorbed = 0;
  IdSet again;  // listed more than once in those: the queue looks at them again

  // What the queue settled, for the list of what is kept, made after it.
  IdSet touched;   // stored or dropped since the plan looked
  IdSet spared;    // on the list, but needed now or touched
  IdSet cascaded;  // off the list, but left with no reference by what goes
  IdSet pinned;
  std::vector<Db::Folded::Kept> touched_kept;  // touched commits held at the fold's instant
  std::unordered_map<id::CommitId, graph::Number, id::CommitIdHash> given;  // nodes given then

  bool gone(const id::CommitId& id) const {
    return (dropping.contains(id) && !spared.contains(id)) || cascaded.contains(id);
  }
};

namespace {
Result<std::size_t> number_ahead(DbInner& in, FoldPlan& plan);
Result<void> plan_fold(DbInner& in, std::uint64_t retention, FoldPlan& plan);
Result<void> extend_plan(DbInner& in, std::uint64_t retention, FoldPlan& plan);
Result<void> number_rounds(DbInner& in, FoldPlan& plan);
void note_from_now(DbInner& in);
template <class Each>
bool each_slot(DbInner& in, Each&& each);
std::size_t absorb_churn(DbInner& in, FoldPlan& plan);
void erase_emptied(DbInner& in, std::span<const id::CommitId> ids);
// The list of what a fold kept, at its instant, from its plan and what the queue settled.
std::vector<Db::Folded::Kept> kept_list(const FoldPlan& plan);
}  // namespace

Result<Db::Folded> Db::fold(std::uint64_t retention, const std::function<void()>& at_instant,
                            const std::function<void()>& planned) {
  DbInner& in = *inner_;
  support::Lock folding(in.fold_mu);
  // However the fold ends, nothing notes what the writers store or drop after it.
  struct StopNoting {
    DbInner& in;
    ~StopNoting() {
      support::WriteLock lock(in.commits_mu);
      in.noting_churn = false;
      in.churn = {};
    }
  } stop_noting{in};
  // The searches for what merges need run first, outside the writer queue; a pass that had to
  // search leaves less to the next, until what the queue settles is only what moved meanwhile.
  // Every search outside the queue is counted, whether the fold gets through or not (those in
  // the queue, once it has). Runs under fold_mu, which the analysis cannot follow into the
  // lambda.
  auto prepare = [&]() NO_THREAD_SAFETY_ANALYSIS {
    auto p = in.fold_bases.prepare(in);
    in.fold_searches += in.fold_bases.last().searched;
    return p;
  };
  for (int pass = 0; pass < 3; ++pass) {
    if (auto p = prepare(); !p) return std::unexpected(p.error());
    if (in.fold_bases.last().searched == 0) break;
  }
  // So are the nodes of the commits made since the last fold, when this one drops something,
  // and the windows and what goes: the queue then numbers and walks only what was made meanwhile.
  if (fold_due(retention, 0)) {
    FoldPlan ahead;
    note_from_now(in);
    // One missed here is numbered with those made since.
    (void)each_slot(in, [&](const id::CommitId& id, DbInner::Slot& slot) {
      if (slot.c && slot.number == graph::kNone) ahead.unnumbered.push_back(id);
    });
    if (auto n = number_rounds(in, ahead); !n) return std::unexpected(n.error());
  }
  FoldPlan plan;
  if (auto p = plan_fold(in, retention, plan); !p) return std::unexpected(p.error());
  // Then what moved and was made while the plan was made.
  if (auto e = extend_plan(in, retention, plan); !e) return std::unexpected(e.error());
  if (planned) planned();
  // Then, in rounds each shorter than the one before, what the writers did while the last one
  // ran: the commits they made are numbered and noted, the heads they moved walked and their
  // bases settled, so that the queue is left with what a short round let through.
  const bool due = fold_due(retention, 0);
  for (int round = 0; round < kRounds; ++round) {
    std::size_t numbered = 0;
    if (due) {
      auto n = number_ahead(in, plan);
      if (!n) return std::unexpected(n.error());
      numbered = *n;
    }
    if (auto e = extend_plan(in, retention, plan); !e) return std::unexpected(e.error());
    if (auto p = prepare(); !p) return std::unexpected(p.error());
    if (absorb_churn(in, plan) + numbered < kFewLeft) break;
  }
  if (planned) planned();
  FoldChange c(retention, at_instant, in.fold_bases, plan);
  in.submit(*this, c);
  erase_emptied(in, c.emptied);
  if (!c.result) return std::move(c.result);
  in.fold_searches += c.result->searched;
  // Once the writers go on: the commits of the list stay as they were (the plan holds them),
  // and so do the answers (fold_mu is held). What was dropped is freed with `c` and `plan`,
  // later still.
  c.result->kept = kept_list(plan);
  c.result->answers = in.fold_bases.kept();
  return std::move(c.result);
}

void Db::set_retention(std::uint64_t retention) { inner_->retention.store(retention); }

std::uint64_t Db::fold_searches() const noexcept { return inner_->fold_searches.load(); }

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

// Runs `each` on every element of `items` with commits_mu held for writing, for a stretch of
// them at a time: a writer waits for one stretch at most.
template <class Items, class Each>
void in_stretches(DbInner& in, Items&& items, Each&& each, std::size_t stretch = kStretch) {
  auto it = std::begin(items);
  const auto end = std::end(items);
  while (it != end) {
    support::WriteLock lock(in.commits_mu);
    for (std::size_t n = 0; n < stretch && it != end; ++n, ++it) each(*it);
  }
}

// Calls `each(id, slot)` on every slot of the commit map, with commits_mu shared for a stretch of
// buckets at a time (about kStretch slots): a writer waits for one stretch at most. A slot
// stored or emptied meanwhile may be seen or not, as it was before or after (DbInner::churn,
// noting from before the first stretch, lists it). False, part way, when the map grew its
// buckets meanwhile, which moves slots between them.
template <class Each>
bool each_slot(DbInner& in, Each&& each) NO_THREAD_SAFETY_ANALYSIS {
  std::size_t bucket = 0;
  std::size_t buckets = 0;
  for (;;) {
    support::SharedLock lock(in.commits_mu);
    if (buckets == 0) buckets = in.commits.bucket_count();
    if (in.commits.bucket_count() != buckets) return false;
    const std::size_t span = std::max<std::size_t>(64, kStretch * buckets / std::max<std::size_t>(1, in.commits.size()));
    const std::size_t end = std::min(buckets, bucket + span);
    for (; bucket < end; ++bucket)
      for (auto it = in.commits.begin(bucket); it != in.commits.end(bucket); ++it) each(it->first, it->second);
    if (bucket == buckets) return true;
  }
}

// How many it numbered.
Result<std::size_t> number_ahead(DbInner& in, FoldPlan& plan) {
  // A reference on each commit to number: it, and its parents held through it, stay held
  // however the branches move meanwhile.
  std::vector<commit::CommitPtr> todo;
  std::vector<id::CommitId> taken;
  // Runs under commits_mu, which the analysis cannot follow into the lambda.
  auto take = [&](const id::CommitId& id) NO_THREAD_SAFETY_ANALYSIS {
    auto it = in.commits.find(id);
    if (it == in.commits.end() || !it->second.c || it->second.number != graph::kNone) return;
    ++it->second.refs;
    taken.push_back(id);
    todo.push_back(it->second.c);
  };
  // What the plan saw without a node, then what was stored since it looked.
  in_stretches(in, std::exchange(plan.unnumbered, {}), take);
  for (bool more = true; more;) {
    support::WriteLock lock(in.commits_mu);
    const std::size_t end = std::min(in.churn.size(), plan.churn_seen + kStretch);
    more = end - plan.churn_seen == kStretch;
    for (; plan.churn_seen < end; ++plan.churn_seen) take(in.churn[plan.churn_seen]);
  }
  struct Release {
    DbInner& in;
    std::vector<id::CommitId>& ids;
    ~Release() {
      for (std::size_t i = 0; i < ids.size(); i += kStretch)
        in.release(std::span<const id::CommitId>(ids).subspan(i, std::min(kStretch, ids.size() - i)));
    }
  } release{in, taken};
  if (todo.empty()) return 0;
  Numbering numbering(in);
  if (auto n = numbering.run_unlocked(todo); !n) return std::unexpected(n.error());
  // Each node is in the graph already: a commit whose number is not set yet is searched as one
  // made since, as before the graph had it.
  in_stretches(in, numbering.given, [&](const auto& given) NO_THREAD_SAFETY_ANALYSIS {
    const auto& [id, n] = given;
    if (auto it = in.commits.find(id); it != in.commits.end() && it->second.c && it->second.number == graph::kNone) {
      it->second.number = n;
      plan.numbered.emplace(id, n);
    }
  });
  return todo.size();
}

}  // namespace

namespace {

// With in.commits_mu held: the window of a head whose sequence is `top` (its last `retention`
// commits down its first parents) from `c` down, into `kept`, and the window's floor. `gap`:
// the walk went past a commit whose first parent is not held (a fork made below where its
// source's history was folded), where what the line still holds within the window is the
// window's too; `seqs` is made there once. Where the walk meets a head in `chains` (walked
// without a gap, its window's sequences head first), the rest of the window is that one's.
struct Walked {
  std::uint64_t floor = 0;
  bool gap = false;
};
Result<Walked> walk_window(const DbInner& in, const commit::Commit* c, std::uint64_t retention,
                           std::optional<std::vector<std::uint64_t>>& seqs, IdSet& kept,
                           const decltype(FoldPlan::chains)* chains = nullptr,
                           std::vector<std::uint64_t>* chain = nullptr) NO_THREAD_SAFETY_ANALYSIS {
  Walked w;
  const std::uint64_t top = c->seq;
  auto within = [&](std::uint64_t seq) { return retention == 0 || top - seq + 1 < retention; };
  kept.insert(c->id);
  if (chain) chain->push_back(c->seq);
  while (within(c->seq)) {
    if (c->parents.empty()) break;
    const commit::Commit* p = in.held(c->parents.front());
    if (!p) {
      w.gap = true;
      if (!seqs) seqs = in.held_seqs();
      auto below = in.held_below(*c, *seqs);
      if (!below) return std::unexpected(below.error());
      p = *below;
      if (!p || (retention != 0 && top - p->seq + 1 > retention)) break;
    }
    c = p;
    if (chains) {
      if (auto known = chains->find(c->id); known != chains->end()) {
        // Its window lies below a head's at most as far, along the same line.
        const std::vector<std::uint64_t>& rest = known->second;
        auto end = std::find_if(rest.begin(), rest.end(), [&](std::uint64_t s) { return !within(s); });
        if (end != rest.end()) ++end;
        if (chain) chain->insert(chain->end(), rest.begin(), end);
        w.floor = *(end - 1);
        return w;
      }
    }
    kept.insert(c->id);
    if (chain) chain->push_back(c->seq);
  }
  w.floor = c->seq;
  return w;
}

// Notes from now on what is stored or dropped (DbInner::churn), anew.
void note_from_now(DbInner& in) {
  std::vector<id::CommitId> room;
  room.reserve(kChurnRoom);
  support::WriteLock lock(in.commits_mu);
  in.churn = std::move(room);
  in.churn_full = false;
  in.noting_churn = true;
}

// Looks at what DbInner::churn listed since the last look, a short stretch at a time (a writer
// waits for one at most): how many it looked at.
std::size_t absorb_churn(DbInner& in, FoldPlan& plan) NO_THREAD_SAFETY_ANALYSIS {
  constexpr std::size_t kStretch = 4096;
  const std::size_t from = plan.absorbed;
  for (;;) {
    support::SharedLock lock(in.commits_mu);
    if (in.churn_full) break;  // the queue plans again
    const std::size_t end = std::min(in.churn.size(), plan.absorbed + kStretch);
    if (plan.absorbed == end) break;
    for (; plan.absorbed < end; ++plan.absorbed) {
      const id::CommitId& id = in.churn[plan.absorbed];
      FoldPlan::Early e{id, nullptr, graph::kNone, false, false};
      if (const DbInner::Slot* s = in.slot_of(id)) {
        e.c = s->c;
        e.number = s->number;
        const auto& parents = s->c->parents;
        e.first_held = !parents.empty() && in.held(parents.front());
        e.parent_listed = std::any_of(parents.begin(), parents.end(),
                                      [&](const id::CommitId& p) { return plan.dropping.contains(p); });
      }
      if (plan.dropping.contains(id)) plan.spared.insert(id);
      // Listed twice: the queue looks at it again.
      if (!plan.touched.insert(id).second) plan.again.insert(id);
      plan.early.push_back(std::move(e));
    }
  }
  return plan.absorbed - from;
}

// Gives the commits held without a node one, outside the queue, in rounds: each numbers what
// the writers made while the one before ran.
Result<void> number_rounds(DbInner& in, FoldPlan& plan) {
  for (int round = 0; round < 4; ++round) {
    auto n = number_ahead(in, plan);
    if (!n) return std::unexpected(n.error());
    if (*n < 64) break;
  }
  return {};
}

Result<void> plan_fold(DbInner& in, std::uint64_t retention, FoldPlan& plan) {
  // What is stored or dropped from here on is noted, for the queue.
  note_from_now(in);
  auto [handles, heads] = in.all_heads();
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (!heads[i]) continue;
    plan.keep.insert(handles[i].second->forked_at);
    if (plan.chains.contains(heads[i]->id)) continue;
    // One head at a time: a writer waits at most for one window's walk.
    support::SharedLock lock(in.commits_mu);
    if (in.held(heads[i]->id) != heads[i].get()) continue;  // moved on and dropped meanwhile
    std::optional<std::vector<std::uint64_t>> seqs;
    std::vector<std::uint64_t> chain;
    auto w = walk_window(in, heads[i].get(), retention, seqs, plan.keep, &plan.chains, &chain);
    if (!w) return std::unexpected(w.error());
    if (!w->gap) plan.chains.emplace(heads[i]->id, std::move(chain));
  }
  auto copy = [&](const id::CommitId&, DbInner::Slot& slot) {
    if (slot.c) plan.held.push_back(FoldPlan::Held{slot.c, slot.number, false, &slot});
  };
  // The map grows its buckets by doubling them, so a look again all but surely finds them as
  // they are; after a few, the last is made under one lock.
  bool whole = false;
  for (int look = 0; look < 3 && !whole; ++look) {
    plan.held.clear();
    whole = each_slot(in, copy);
  }
  if (!whole) {
    plan.held.clear();
    support::SharedLock lock(in.commits_mu);
    for (auto& [id, slot] : in.commits) copy(id, slot);
  }
  // The rest without a lock: the list holds its commits, which nothing changes.
  IdSet all;
  all.reserve(plan.held.size());
  for (const FoldPlan::Held& h : plan.held) all.insert(h.c->id);
  for (FoldPlan::Held& h : plan.held) {
    const commit::Commit& c = *h.c;
    h.first_held = !c.parents.empty() && all.contains(c.parents.front());
    if (h.number == graph::kNone) plan.unnumbered.push_back(c.id);
    if (!plan.keep.contains(c.id)) plan.dropping.insert(c.id);
  }
  for (const FoldPlan::Held& h : plan.held) {
    const commit::Commit& c = *h.c;
    if (plan.dropping.contains(c.id)) {
      FoldPlan::Drop d{c.id, {}, {}, h.slot, h.c.get()};
      for (const id::CommitId& p : c.parents) {
        if (plan.dropping.contains(p)) {
          d.inside.push_back(p);
          plan.listed_children[p].push_back(plan.drop.size());
        } else {
          d.outside.push_back(p);
        }
      }
      if (!d.outside.empty()) plan.with_outside.push_back(plan.drop.size());
      plan.drop.push_back(std::move(d));
    } else {
      for (const id::CommitId& p : c.parents)
        if (plan.dropping.contains(p)) plan.edges.emplace_back(p, c.id);
    }
  }
  return {};
}

// The heads that moved since the plan walked, walked down to where it walked: the queue then
// walks only what moves after this. What such a walk meets on the list stays.
Result<void> extend_plan(DbInner& in, std::uint64_t retention, FoldPlan& plan) {
  auto [handles, heads] = in.all_heads();
  for (const commit::CommitPtr& head : heads) {
    if (!head || plan.chains.contains(head->id)) continue;
    support::SharedLock lock(in.commits_mu);
    if (in.held(head->id) != head.get()) continue;
    std::optional<std::vector<std::uint64_t>> seqs;
    std::vector<std::uint64_t> chain;
    IdSet walked;
    auto w = walk_window(in, head.get(), retention, seqs, walked, &plan.chains, &chain);
    if (!w) return std::unexpected(w.error());
    if (w->gap) continue;
    for (const id::CommitId& id : walked)
      if (plan.dropping.contains(id)) plan.kept_since.insert(id);
    plan.chains.emplace(head->id, std::move(chain));
  }
  return {};
}

// Erases the slots a fold emptied, a short batch at a time, so that a writer waits for one
// batch at most. A slot filled or reserved again meanwhile (the commit made again) stays, and
// from then on counts like any other (until then, commit_count() leaves it out).
void erase_emptied(DbInner& in, std::span<const id::CommitId> ids) {
  in_stretches(in, ids, [&](const id::CommitId& id) NO_THREAD_SAFETY_ANALYSIS {
    --in.emptied_slots;
    auto it = in.commits.find(id);
    if (it != in.commits.end() && !it->second.c && it->second.pending == 0) in.commits.erase(it);
  }, 256);
}

std::vector<Db::Folded::Kept> kept_list(const FoldPlan& plan) {
  std::vector<Db::Folded::Kept> kept;
  kept.reserve(plan.held.size() + plan.touched_kept.size());
  IdSet touched_held;
  touched_held.reserve(plan.touched_kept.size());
  for (const Db::Folded::Kept& k : plan.touched_kept) touched_held.insert(k.commit->id);
  auto number_of = [&](const id::CommitId& id, graph::Number n) {
    if (n != graph::kNone) return n;
    if (auto g = plan.numbered.find(id); g != plan.numbered.end()) return g->second;
    if (auto g = plan.given.find(id); g != plan.given.end()) return g->second;
    return n;
  };
  for (const FoldPlan::Held& h : plan.held) {
    const commit::Commit& c = *h.c;
    if (plan.touched.contains(c.id) || plan.gone(c.id)) continue;
    bool first_held = false;
    if (!c.parents.empty()) {
      const id::CommitId& p = c.parents.front();
      first_held = plan.touched.contains(p) ? touched_held.contains(p) : h.first_held && !plan.gone(p);
    }
    kept.push_back(Db::Folded::Kept{h.c, number_of(c.id, h.number), !first_held, plan.pinned.contains(c.id)});
  }
  for (Db::Folded::Kept k : plan.touched_kept) {
    k.number = number_of(k.commit->id, k.number);
    kept.push_back(std::move(k));
  }
  // Parents before children (a parent is older).
  std::sort(kept.begin(), kept.end(), [](const Db::Folded::Kept& a, const Db::Folded::Kept& b) {
    const commit::Commit& x = *a.commit;
    const commit::Commit& y = *b.commit;
    return x.generation != y.generation ? x.generation < y.generation : x.id < y.id;
  });
  return kept;
}

}  // namespace

Change::Step FoldChange::evaluate(Batch& b) {
  if (!(b.first() && b.led_by(writer()))) return Step::Wait;
  DbInner& in = b.inner();
  in.retention.store(retention_);
  if (at_instant_) at_instant_();
  auto fail = [&](Error e) {
    result = std::unexpected(std::move(e));
    return Step::Taken;
  };
  FoldPlan& plan = plan_;
  {
    bool full = false;
    {
      support::SharedLock lock(in.commits_mu);
      full = in.churn_full;
    }
    // More changed meanwhile than could be noted: plan again, here, where nothing changes.
    if (full) {
      plan = FoldPlan{};
      if (auto p = plan_fold(in, retention_, plan); !p) return fail(p.error());
    }
  }
  // Every published branch and head: only a leader publishes, and this is the leader, so
  // nothing below changes the commit map but this fold.
  auto [handles, heads] = in.all_heads();

  // What stays held: each branch's window (its last `retention` commits down its first
  // parents), and pinned until the next fold, each live branch's fork point and the maps the
  // merges of every two live heads build on, their lowest common ancestors. The search runs on
  // the whole graph, so it finds the same ones before and after any fold; a fold keeps them,
  // so a merge of two heads of today builds on what it would have without folds. Later heads
  // build on these or on commits made since. The searches, the windows and the list of what
  // goes were worked out before the fold joined the queue (core/fold_bases.hpp, FoldPlan):
  // here only the heads that moved since are walked, down to where the plan walked.
  //
  // What goes is the plan's list less what is needed now or changed meanwhile, and what only
  // those held (a count that falls to zero outside every window and pin). References change
  // only around what goes: its held parents lose one each, its held children await it, and
  // the pins that are no longer pins lose theirs (new ones gain one). What the plan kept beyond
  // what is needed now (windows of heads that moved on, commits made meanwhile) stays until
  // the next fold.
  IdSet walked;
  std::unordered_map<id::CommitId, std::int64_t, id::CommitIdHash> delta;
  std::vector<std::pair<id::CommitId, id::CommitId>> awaits;    // (parent that goes, child held)
  std::vector<std::pair<id::CommitId, id::CommitId>> unawaits;  // (parent not held, child that goes)
  std::vector<std::uint64_t> floors(handles.size(), 0);
  Db::Folded out;
  Numbering numbering(in);
  {
    support::SharedLock lock(in.commits_mu);
    // What was listed since the last look before the queue, and what was listed twice.
    IdSet late = std::move(plan.again);
    late.insert(in.churn.begin() + static_cast<std::ptrdiff_t>(plan.absorbed), in.churn.end());
    plan.touched.insert(late.begin(), late.end());
    auto bases = bases_.pins(in, handles, heads);
    if (!bases) return fail(bases.error());
    out.searched = bases_.last().searched;
    for (const id::CommitId& base : *bases)
      if (in.held(base)) plan.pinned.insert(base);
    std::optional<std::vector<std::uint64_t>> seqs;  // made at the first gap, for every gap
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (!heads[i]) continue;
      if (in.held(handles[i].second->forked_at)) plan.pinned.insert(handles[i].second->forked_at);
      if (auto s = plan.chains.find(heads[i]->id); s != plan.chains.end()) {
        floors[i] = s->second.back();
        continue;
      }
      auto w = walk_window(in, heads[i].get(), retention_, seqs, walked, &plan.chains);
      if (!w) return fail(w.error());
      floors[i] = w->floor;
    }
    for (const IdSet* needed : {&plan.pinned, &walked, &late, &plan.kept_since})
      for (const id::CommitId& id : *needed)
        if (plan.dropping.contains(id)) plan.spared.insert(id);
    // The references that fall, and those that rise.
    std::vector<id::CommitId> fell;
    // Runs under this lock, which the analysis cannot follow into the lambda.
    auto lose = [&](const id::CommitId& parent, const id::CommitId& child) NO_THREAD_SAFETY_ANALYSIS {
      if (plan.gone(parent)) return;
      if (in.held(parent)) {
        --delta[parent];
        fell.push_back(parent);
      } else {
        unawaits.emplace_back(parent, child);
      }
    };
    for (std::size_t i : plan.with_outside) {
      const FoldPlan::Drop& d = plan.drop[i];
      if (!plan.spared.contains(d.id))
        for (const id::CommitId& p : d.outside) lose(p, d.id);
    }
    // A parent on the list loses references only if it stays: one to each child that goes.
    for (const id::CommitId& p : plan.spared) {
      auto children = plan.listed_children.find(p);
      if (children == plan.listed_children.end()) continue;
      for (std::size_t i : children->second)
        if (!plan.spared.contains(plan.drop[i].id)) lose(p, plan.drop[i].id);
    }
    for (const id::CommitId& p : in.pins)
      if (in.held(p) && !plan.gone(p)) {
        --delta[p];
        fell.push_back(p);
      }
    for (const id::CommitId& p : plan.pinned) ++delta[p];
    while (!fell.empty()) {
      const id::CommitId id = fell.back();
      fell.pop_back();
      if (plan.gone(id) || plan.pinned.contains(id) || walked.contains(id) || plan.keep.contains(id)) continue;
      const DbInner::Slot* s = in.slot_of(id);
      if (!s || static_cast<std::int64_t>(s->refs) + delta[id] > 0) continue;
      plan.cascaded.insert(id);
      for (const id::CommitId& p : s->c->parents) lose(p, id);
    }
    // The held children of what goes await it: those the plan saw, those on its list that
    // stay, and those stored since.
    auto awaiting_parents = [&](const commit::Commit& c) {
      for (const id::CommitId& p : c.parents)
        if (plan.gone(p)) awaits.emplace_back(p, c.id);
    };
    for (const auto& [parent, child] : plan.edges)
      if (plan.gone(parent) && !plan.touched.contains(child) && !plan.gone(child)) awaits.emplace_back(parent, child);
    for (const id::CommitId& id : plan.spared)
      if (!plan.touched.contains(id) && !plan.gone(id)) awaiting_parents(*in.held(id));
    std::vector<const commit::Commit*> unnumbered;
    auto keep_touched = [&](const commit::CommitPtr& c, graph::Number number, bool first_held) {
      plan.touched_kept.push_back(Db::Folded::Kept{c, number, !first_held, plan.pinned.contains(c->id)});
    };
    for (const id::CommitId& id : late) {
      const DbInner::Slot* s = in.slot_of(id);
      if (!s) continue;
      if (s->number == graph::kNone) unnumbered.push_back(s->c.get());
      if (plan.gone(id)) continue;
      awaiting_parents(*s->c);
      const auto& parents = s->c->parents;
      keep_touched(s->c, s->number, !parents.empty() && in.held(parents.front()) && !plan.gone(parents.front()));
    }
    // Those looked at before the queue and not listed since stand as they were then; only what
    // goes can have changed around them (a touched commit is spared when on the list).
    for (FoldPlan::Early& e : plan.early) {
      if (!e.c || late.contains(e.id)) continue;
      if (e.number == graph::kNone && !plan.numbered.contains(e.id)) unnumbered.push_back(e.c.get());
      if (plan.cascaded.contains(e.id)) continue;
      // Its parents go only if on the list or left with no reference.
      auto goes = [&](const id::CommitId& p) { return e.parent_listed ? plan.gone(p) : plan.cascaded.contains(p); };
      if (e.parent_listed || !plan.cascaded.empty())
        for (const id::CommitId& p : e.c->parents)
          if (goes(p)) awaits.emplace_back(p, e.id);
      const auto& parents = e.c->parents;
      bool first_held = false;
      if (!parents.empty()) {
        const id::CommitId& p = parents.front();
        first_held = (late.contains(p) ? in.held(p) != nullptr : e.first_held) && !goes(p);
      }
      keep_touched(e.c, e.number, first_held);
    }
    // Before anything goes, every commit held gets its place in the graph.
    const bool any = plan.drop.size() > plan.spared.size() || !plan.cascaded.empty();
    if (any) {
      for (const id::CommitId& id : plan.unnumbered)
        if (const DbInner::Slot* s = in.slot_of(id); s && s->number == graph::kNone) unnumbered.push_back(s->c.get());
      if (auto n = numbering.run(std::move(unnumbered)); !n) return fail(n.error());
    }
  }
  plan.given = numbering.given;

  // Room made before the locks, and the list of what changed freed after them.
  dropped.reserve(plan.drop.size() + plan.cascaded.size());
  emptied.reserve(plan.drop.size() + plan.cascaded.size());
  std::vector<id::CommitId> noted;
  {
    support::WriteLock published(in.publish_mu);
    support::WriteLock commits(in.commits_mu);
    for (const auto& [id, n] : numbering.given) in.commits.find(id)->second.number = n;
    // Runs under this lock, which the analysis cannot follow into the lambda.
    // The slot stays, emptied as if only reserved (no reader takes it for held), and is erased
    // after the queue: erasing many slots is slow, and the writers wait for none of it.
    auto empty = [&](const id::CommitId& id, DbInner::Slot& slot) {
      dropped.push_back(std::move(slot.c));
      slot.refs = 0;
      slot.number = graph::kNone;
      emptied.push_back(id);
      ++out.dropped;
    };
    auto drop = [&](const id::CommitId& id) NO_THREAD_SAFETY_ANALYSIS {
      auto it = in.commits.find(id);
      if (it != in.commits.end() && it->second.c) empty(id, it->second);
    };
    for (const FoldPlan::Drop& d : plan.drop) {
      if (!plan.spared.contains(d.id)) {
        // Not touched since the plan: its slot holds the commit the plan saw.
        if (d.slot && d.slot->c.get() == d.c) {
          empty(d.id, *d.slot);
        } else {
          drop(d.id);
        }
      }
    }
    for (const id::CommitId& id : plan.cascaded) drop(id);
    in.emptied_slots += emptied.size();
    for (const auto& [parent, child] : unawaits) {
      if (auto w = in.awaiting.find(parent); w != in.awaiting.end()) {
        std::erase(w->second, child);
        if (w->second.empty()) in.awaiting.erase(w);
      }
    }
    for (const auto& [id, d] : delta) {
      if (d == 0) continue;
      auto it = in.commits.find(id);
      if (it == in.commits.end() || !it->second.c) continue;
      const auto refs = static_cast<std::int64_t>(it->second.refs) + d;
      it->second.refs = refs > 0 ? static_cast<std::uint64_t>(refs) : 0;
    }
    in.pins.assign(plan.pinned.begin(), plan.pinned.end());
    for (const auto& [parent, child] : awaits) in.awaiting[parent].push_back(child);
    // What changes from here on is the writers' own.
    in.noting_churn = false;
    noted.swap(in.churn);
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!heads[i]) continue;
    handles[i].second->floor_.store(floors[i]);
    out.branches.push_back(
        Db::Folded::Branch{handles[i].first, handles[i].second->forked_at, heads[i]->id, floors[i],
                           handles[i].second->source()});
  }
  result = std::move(out);
  return Step::Taken;
}

std::optional<std::string> Db::recount_references() const {
  DbInner& in = *inner_;
  auto [handles, heads] = in.all_heads();
  support::SharedLock lock(in.commits_mu);
  std::unordered_map<id::CommitId, std::uint64_t, id::CommitIdHash> refs;
  std::unordered_map<id::CommitId, std::vector<id::CommitId>, id::CommitIdHash> awaiting;
  for (const commit::CommitPtr& h : heads) {
    if (!h) continue;
    if (!in.held(h->id)) return fmt::format("the head {} is not held", h->id);
    ++refs[h->id];
  }
  for (const id::CommitId& p : in.pins)
    if (in.held(p)) ++refs[p];
  for (const auto& [id, slot] : in.commits) {
    if (!slot.c) continue;
    for (const id::CommitId& p : slot.c->parents) {
      if (in.held(p)) {
        ++refs[p];
      } else {
        awaiting[p].push_back(id);
      }
    }
  }
  for (const auto& [id, slot] : in.commits) {
    if (!slot.c) continue;
    const std::uint64_t want = refs.contains(id) ? refs.at(id) : 0;
    if (slot.refs != want) return fmt::format("{} counts {}, recounted {}", id, slot.refs, want);
  }
  auto sorted = [](auto m) {
    for (auto& [p, children] : m) std::sort(children.begin(), children.end());
    return std::map<id::CommitId, std::vector<id::CommitId>>(m.begin(), m.end());
  };
  if (sorted(in.awaiting) != sorted(awaiting))
    return fmt::format("awaiting lists {} parents, recounted {}", in.awaiting.size(), awaiting.size());
  return std::nullopt;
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
  in.note_churn(id);
  return id;
}

bool Db::restore_answers(std::span<const Folded::Branch> branches,
                         std::span<const std::optional<Folded::Answer>> answers) {
  DbInner& in = *inner_;
  const std::size_t n = branches.size();
  if (answers.size() != (n < 2 ? 0 : n * (n - 1) / 2)) return false;
  std::vector<std::pair<std::string, std::shared_ptr<BranchHandle>>> handles;
  std::vector<commit::CommitPtr> heads;
  std::unordered_set<const BranchHandle*> seen;
  for (const Folded::Branch& b : branches) {
    auto handle = in.find_branch(b.name);
    if (!handle || !seen.insert(handle->get()).second) return false;
    auto head = in.fetch_head(b.name, **handle);
    if (!head || (*head)->id != b.head) return false;
    handles.emplace_back(b.name, std::move(*handle));
    heads.push_back(std::move(*head));
  }
  support::Lock folding(in.fold_mu);
  in.fold_bases.restore(handles, heads, answers);
  return true;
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

Result<void> Db::restore_source(std::string_view name, std::string_view source) {
  auto found = inner_->find_branch(name);
  if (!found) return std::unexpected(found.error());
  auto from = inner_->find_branch(source);
  if (!from) return std::unexpected(from.error());
  (*found)->set_source(std::string(source), *from);
  return {};
}

}  // namespace lorimet::core::db
