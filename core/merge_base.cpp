// The searches on the whole history graph: the lowest common ancestors of two commits, and the
// lowest generation a merge brings in through its other parents.
#include "core/merge_base.hpp"

#include <algorithm>
#include <queue>
#include <unordered_map>

#include "core/db_inner.hpp"

namespace lorimet::core::db {
namespace {

using error::Error;
using graph::Number;

// Both searches paint ancestries from the top down by generation: a commit's ancestors all have
// smaller generations, so a commit taken from the queue has had every painted child taken
// before it and its paint is final.
//
// The graph is the whole history: the commits the store holds, and below them the nodes of
// the commits whose contents folds dropped. Marks are keyed by commit id, so a commit held
// again (made again after its fold) and its node, or two nodes of it, are one commit, as they
// are.
//
// History only some paint reaches is stepped over at once. Nothing of generation above every
// commit still queued can be painted any more (all painting flows down from queued commits,
// whose generations are lower), so when the commit taken hands its paint down a first-parent
// line whose commits, and what their other parents bring in (a node's `low`), all lie above
// the queue, each of them would only hand the same paint down the line: the paint goes to the
// node the line's jump lands on. So a branch forked long ago costs O(log n) steps down the
// other side's history, merges of short-lived branches included, not its length.
//
// A parent whose place an earlier build's fold did not keep is not known: where a side reaches
// one, whatever lies below it could change the answer.
class Painter {
 protected:
  explicit Painter(const DbInner& in) NO_THREAD_SAFETY_ANALYSIS : in_(in), graph_(*in.graph) {}

  enum : std::uint8_t { kTarget = 1, kSource = 2, kBoth = 3, kStale = 4 };
  struct Mark {
    const commit::Commit* held = nullptr;  // the commit, when the store holds it
    Number number = graph::kNone;          // its node, once numbered
    std::uint64_t generation = 0;
    std::uint64_t seq = 0;
    std::uint8_t paint = 0;
    bool queued = false;
  };
  // Highest generation first, then (for a fixed order) the greatest id; entries point into
  // `marks_`, whose elements stay where they are.
  struct Queued {
    std::uint64_t generation;
    const id::CommitId* id;
    Mark* mark;
    bool operator<(const Queued& o) const {
      return generation != o.generation ? generation < o.generation : *id < *o.id;
    }
  };
  // A commit to paint: a held one by id, or a node by number.
  struct Step {
    const id::CommitId* id = nullptr;
    Number number = graph::kNone;
    // The node whose parent it is (kept in `nodes_`), checked to lie above it when painted;
    // `line`: its first parent.
    const graph::Node* from = nullptr;
    Number from_number = graph::kNone;
    bool line = false;
  };
  // What the commit taken hands down: its parents (less those whose history lies above the
  // queue) or the node a jump lands on, and the lowest generation what was stepped over brings
  // in (kNone: nothing).
  struct Down {
    std::vector<Step> steps;
    std::uint64_t passed_low = graph::kNone;
    bool known = true;  // false: a parent is not known
  };

  // Counts a queued commit's paint in or out (the searches count what they wait for).
  virtual void count(std::uint8_t paint, std::ptrdiff_t d) = 0;

  Result<const graph::Node*> node(Number n);
  Result<void> start(const id::CommitId& id, std::uint8_t side);
  Result<void> paint(Step step, std::uint8_t with);
  // The parents of a commit taken from the queue, into `out`; false when one is not known.
  Result<bool> parents_of(const Mark& m, std::vector<Step>& out);
  Result<void> down_from(const Mark& m, Down& out);

  const DbInner& in_;
  const graph::Graph& graph_;
  std::unordered_map<id::CommitId, Mark, id::CommitIdHash> marks_;
  std::unordered_map<Number, graph::Node> nodes_;  // the graph's nodes read so far
  std::priority_queue<Queued> queue_;
};

Result<const graph::Node*> Painter::node(Number n) {
  if (auto it = nodes_.find(n); it != nodes_.end()) return &it->second;
  auto read = graph_.node(n);
  if (!read) return std::unexpected(read.error());
  return &nodes_.emplace(n, std::move(*read)).first->second;
}

Result<void> Painter::start(const id::CommitId& id, std::uint8_t side) NO_THREAD_SAFETY_ANALYSIS {
  // A start the store does not hold may still have its node; one nobody knows has no history
  // to share.
  if (in_.held(id)) return paint(Step{&id, graph::kNone}, side);
  auto n = graph_.find(id);
  if (!n) return std::unexpected(n.error());
  if (!*n) return {};
  return paint(Step{nullptr, **n}, side);
}

Result<void> Painter::paint(Step step, std::uint8_t with) NO_THREAD_SAFETY_ANALYSIS {
  const id::CommitId* id = step.id;
  if (!id) {
    auto n = node(step.number);
    if (!n) return std::unexpected(n.error());
    // Each step lands lower (else the graph is damaged): no search goes round.
    if (step.from)
      if (auto c = graph::check_below(graph_, step.from_number, *step.from, step.number, **n, step.line); !c)
        return std::unexpected(c.error());
    id = &(*n)->id;
  }
  auto [it, fresh] = marks_.try_emplace(*id);
  Mark& m = it->second;
  if (fresh) {
    if (const DbInner::Slot* s = in_.slot_of(*id)) {
      m.held = s->c.get();
      m.number = s->number != graph::kNone ? s->number : step.number;
      m.generation = m.held->generation;
      m.seq = m.held->seq;
    } else if (step.number != graph::kNone) {
      auto n = node(step.number);
      if (!n) return std::unexpected(n.error());
      m.number = step.number;
      m.generation = (*n)->generation;
      m.seq = (*n)->seq;
    } else {
      marks_.erase(it);
      return std::unexpected(Error::NoSuchCommit{*id});
    }
  }
  if ((m.paint | with) == m.paint) return {};
  if (m.queued) count(m.paint, -1);
  m.paint |= with;
  if (fresh) {
    queue_.push(Queued{m.generation, &it->first, &m});
    m.queued = true;
  }
  if (m.queued) count(m.paint, 1);
  return {};
}

Result<bool> Painter::parents_of(const Mark& m, std::vector<Step>& out) NO_THREAD_SAFETY_ANALYSIS {
  if (m.held) {
    const commit::ParentList& parents = m.held->parents;
    for (std::size_t i = 0; i < parents.size(); ++i) {
      if (in_.held(parents[i])) {
        out.push_back(Step{&parents[i], graph::kNone});
        continue;
      }
      // A parent whose contents a fold dropped: its node, named by this commit's own. A commit
      // with no node (restored from a snapshot an earlier build folded) does not know it.
      if (m.number == graph::kNone) return false;
      auto n = node(m.number);
      if (!n) return std::unexpected(n.error());
      if (auto c = graph::check_place(graph_, m.number, **n, m.held->id); !c) return std::unexpected(c.error());
      if ((*n)->parents.size() != parents.size() || (*n)->parents[i] == graph::kUnknown) return false;
      out.push_back(Step{nullptr, (*n)->parents[i], *n, m.number, i == 0});
    }
    return true;
  }
  auto n = node(m.number);
  if (!n) return std::unexpected(n.error());
  for (std::size_t i = 0; i < (*n)->parents.size(); ++i) {
    const Number p = (*n)->parents[i];
    if (p == graph::kUnknown) return false;
    out.push_back(Step{nullptr, p, *n, m.number, i == 0});
  }
  return true;
}

Result<void> Painter::down_from(const Mark& m, Down& out) {
  out.steps.clear();
  out.passed_low = graph::kNone;
  auto known = parents_of(m, out.steps);
  if (!known) return std::unexpected(known.error());
  out.known = *known;
  if (!out.known || out.steps.empty() || m.number == graph::kNone || queue_.empty()) return {};
  const std::uint64_t above = queue_.top().generation;
  auto at = node(m.number);
  if (!at) return std::unexpected(at.error());
  // What the commit's other parents bring in lies above the queue: only its first parent
  // matters.
  if ((*at)->low == graph::kNone || (*at)->low > above) {
    if ((*at)->low != graph::kNone) out.passed_low = (*at)->low;
    out.steps.resize(1);
  }
  // Down the line, while a jump lands above the queue over nothing that brings in history below
  // it. Each jump lands lower (else the graph is damaged), so the walk ends.
  Number at_n = m.number;
  while ((*at)->jump != graph::kNone && ((*at)->low == graph::kNone || (*at)->low > above)) {
    auto j = node((*at)->jump);
    if (!j) return std::unexpected(j.error());
    if (auto c = graph::check_below(graph_, at_n, **at, (*at)->jump, **j, true); !c) return std::unexpected(c.error());
    if ((*j)->generation <= above) break;
    out.passed_low = std::min<std::uint64_t>(out.passed_low, (*at)->low);
    out.steps = {Step{nullptr, (*at)->jump}};
    at_n = (*at)->jump;
    at = j;
  }
  return {};
}

// The lowest common ancestors of two commits. A commit painted by both sides is a common
// ancestor; the first one met on any line is a lowest one, and everything below it is painted
// stale. Once one side has no live (unstale) commit left in the queue, nothing further down can
// become a lowest common ancestor, so a fork made at the head costs what lies above its fork
// point.
class Lowest final : Painter {
 public:
  explicit Lowest(const DbInner& in) : Painter(in) {}
  Result<MergeBase> run(const id::CommitId& source, const id::CommitId& target);

 private:
  void count(std::uint8_t paint, std::ptrdiff_t d) override {
    if (paint & kStale) return;
    if (paint & kTarget) live_[0] += d;
    if (paint & kSource) live_[1] += d;
  }
  std::ptrdiff_t live_[2] = {0, 0};  // queued live commits painted by the target, by the source
};

Result<MergeBase> Lowest::run(const id::CommitId& source, const id::CommitId& target) {
  if (auto s = start(target, kTarget); !s) return std::unexpected(s.error());
  if (auto s = start(source, kSource); !s) return std::unexpected(s.error());
  MergeBase out;
  auto refuse = [&](const Mark& m, std::uint8_t with) {
    out.unknown = true;
    out.unknown_seq = m.seq;
    out.unknown_on_source = !(with & kTarget);
  };
  std::vector<id::CommitId> lowest;
  // The first commit below a common ancestor found whose history below is not known: what lies
  // there is below that ancestor, but it may join it to another common ancestor found, which
  // would then not be a lowest one.
  const Mark* stale_unknown = nullptr;
  Down down;
  while (!queue_.empty() && live_[0] > 0 && live_[1] > 0) {
    const id::CommitId& id = *queue_.top().id;
    Mark& m = *queue_.top().mark;
    queue_.pop();
    count(m.paint, -1);
    m.queued = false;
    std::uint8_t with = m.paint;
    if ((with & (kBoth | kStale)) == kBoth) {
      lowest.push_back(id);
      with |= kStale;
    }
    if (auto d = down_from(m, down); !d) return std::unexpected(d.error());
    if (!down.known) {
      if (with & kStale) {
        // Below a lowest common ancestor: no other one lies there, but see stale_unknown.
        if (!stale_unknown) stale_unknown = &m;
        continue;
      }
      refuse(m, with);
      return out;
    }
    for (const Step& p : down.steps)
      if (auto r = paint(p, with); !r) return std::unexpected(r.error());
  }
  // One side is done. A live commit of the other whose history below is not known might
  // still reach one of the first side's: with generations an earlier build worked out from
  // less than the whole history, that cannot be ruled out by the order alone.
  // Stale commits still queued matter only where two or more ancestors were found: their
  // history below, not known, might join one found to another.
  std::vector<Step> parents;
  while (!queue_.empty()) {
    Mark& m = *queue_.top().mark;
    queue_.pop();
    const bool stale = m.paint & kStale;
    if (stale && (stale_unknown || lowest.size() < 2)) continue;
    parents.clear();
    auto known = parents_of(m, parents);
    if (!known) return std::unexpected(known.error());
    if (!*known) {
      if (stale) {
        stale_unknown = &m;
        continue;
      }
      refuse(m, m.paint);
      return out;
    }
  }
  // Two ancestors found, and history not known below one of them: that history may reach the
  // other, which would not be a lowest one then. Generations an earlier build worked out from
  // less than the whole history cannot rule that out, so the search refuses.
  if (stale_unknown && lowest.size() > 1) {
    // Both sides reach that commit: the refusal names the source's side.
    refuse(*stale_unknown, kSource);
    return out;
  }
  std::sort(lowest.begin(), lowest.end(), [&](const id::CommitId& a, const id::CommitId& b) {
    const std::uint64_t ga = marks_.at(a).generation, gb = marks_.at(b).generation;
    return ga != gb ? ga > gb : a < b;
  });
  out.bases = std::move(lowest);
  return out;
}

// The lowest generation of the commits the other parents reach and the first does not: the
// first parent's history is painted as the target's, the others' as the source's, until no
// commit painted only by the source is left. What a step over a line passes stands above where
// it lands (and its `low`), so the figure may be lower than the truth, never higher: stepping
// over on its account stays exact. 0 where a commit painted only by the source has a parent not
// known.
class Side final : Painter {
 public:
  explicit Side(const DbInner& in) : Painter(in) {}
  Result<std::uint64_t> run(const id::CommitId& first, std::span<const id::CommitId> others);

 private:
  void count(std::uint8_t paint, std::ptrdiff_t d) override {
    if ((paint & kBoth) == kSource) only_source_ += d;
  }
  std::ptrdiff_t only_source_ = 0;
};

Result<std::uint64_t> Side::run(const id::CommitId& first, std::span<const id::CommitId> others) {
  if (auto s = start(first, kTarget); !s) return std::unexpected(s.error());
  for (const id::CommitId& o : others)
    if (auto s = start(o, kSource); !s) return std::unexpected(s.error());
  std::uint64_t low = graph::kNone;
  Down down;
  while (!queue_.empty() && only_source_ > 0) {
    Mark& m = *queue_.top().mark;
    queue_.pop();
    count(m.paint, -1);
    m.queued = false;
    const bool only_source = (m.paint & kBoth) == kSource;
    if (only_source) low = std::min(low, m.generation);
    if (auto d = down_from(m, down); !d) return std::unexpected(d.error());
    if (!down.known) {
      // A history the first parent's may hide a part of is left out: the figure can only fall.
      if (only_source) return 0;
      continue;
    }
    if (only_source && down.steps.size() == 1 && !down.steps.front().id) {
      // Stepped down a line: what lies between stands above where it lands.
      auto landing = node(down.steps.front().number);
      if (!landing) return std::unexpected(landing.error());
      low = std::min({low, down.passed_low, std::uint64_t{(*landing)->generation} + 1});
    }
    for (const Step& p : down.steps)
      if (auto r = paint(p, m.paint); !r) return std::unexpected(r.error());
  }
  return low;
}

}  // namespace

Result<MergeBase> find_merge_base(const DbInner& in, const id::CommitId& source,
                                  const id::CommitId& target) {
  return Lowest(in).run(source, target);
}

Result<std::uint64_t> lowest_brought_in(const DbInner& in, const id::CommitId& first,
                                        std::span<const id::CommitId> others) {
  return Side(in).run(first, others);
}

}  // namespace lorimet::core::db
