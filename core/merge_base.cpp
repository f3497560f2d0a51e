// The search for the lowest common ancestors of two commits on the whole history graph.
#include "core/merge_base.hpp"

#include <algorithm>
#include <queue>
#include <unordered_map>

#include "core/db_inner.hpp"

namespace lorimet::core::db {
namespace {

using error::Error;
using graph::Number;

// Both ancestries are painted from the top down by generation: a commit's ancestors all have
// smaller generations, so a commit taken from the queue has had every painted child taken
// before it and its paint is final. A commit painted by both sides is a common ancestor; the
// first one met on any line is a lowest one, and everything below it is painted stale. Once
// one side has no live (unstale) commit left in the queue, nothing further down can become a
// lowest common ancestor, so a fork made at the head costs what lies above its fork point.
//
// The graph is the whole history: the commits the store holds, and below them the nodes of
// the commits whose contents folds dropped. Marks are keyed by commit id, so a commit held
// again (made again after its fold) and its node are one commit, as they are.
//
// A run of history only one side reaches is stepped over at once: when the commit taken has
// one parent, and a node's jump (a first-parent ancestor through commits of one known parent
// each) lands above every commit still queued, nothing between can be painted by anyone else
// (all painting flows down from queued commits, whose generations are lower), and each commit
// between would only hand its one parent the same paint. So a branch forked long ago costs
// O(log n) steps down the other side's linear history, not its length.
//
// A parent whose place an earlier build's fold did not keep is not known: where a live side
// reaches one, whatever lies below it could change the answer, so there is none.
class Search {
 public:
  explicit Search(const DbInner& in) NO_THREAD_SAFETY_ANALYSIS : in_(in), graph_(*in.graph) {}

  Result<MergeBase> run(const id::CommitId& source, const id::CommitId& target);

 private:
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
  };

  Result<const graph::Node*> node(Number n);
  Result<void> paint(Step step, std::uint8_t with);
  // The parents of a commit taken from the queue, into `out`; false when one is not known.
  Result<bool> parents_of(const Mark& m, std::vector<Step>& out);
  // The step down from a commit of one parent, `parent`: the lowest node of its run that lands
  // above everything queued, or the parent itself.
  Result<Step> down_the_run(const Mark& m, Step parent);
  void count(std::uint8_t paint, std::ptrdiff_t d) {
    if (paint & kStale) return;
    if (paint & kTarget) live_[0] += d;
    if (paint & kSource) live_[1] += d;
  }

  const DbInner& in_;
  const graph::Graph& graph_;
  std::unordered_map<id::CommitId, Mark, id::CommitIdHash> marks_;
  std::unordered_map<Number, graph::Node> nodes_;  // the graph's nodes read so far
  std::priority_queue<Queued> queue_;
  std::ptrdiff_t live_[2] = {0, 0};  // queued live commits painted by the target, by the source
};

Result<const graph::Node*> Search::node(Number n) {
  if (auto it = nodes_.find(n); it != nodes_.end()) return &it->second;
  auto read = graph_.node(n);
  if (!read) return std::unexpected(read.error());
  return &nodes_.emplace(n, std::move(*read)).first->second;
}

Result<void> Search::paint(Step step, std::uint8_t with) NO_THREAD_SAFETY_ANALYSIS {
  const id::CommitId* id = step.id;
  if (!id) {
    auto n = node(step.number);
    if (!n) return std::unexpected(n.error());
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

Result<bool> Search::parents_of(const Mark& m, std::vector<Step>& out) NO_THREAD_SAFETY_ANALYSIS {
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
      if ((*n)->parents.size() != parents.size() || (*n)->parents[i] == graph::kUnknown) return false;
      out.push_back(Step{nullptr, (*n)->parents[i]});
    }
    return true;
  }
  auto n = node(m.number);
  if (!n) return std::unexpected(n.error());
  for (Number p : (*n)->parents) {
    if (p == graph::kUnknown) return false;
    out.push_back(Step{nullptr, p});
  }
  return true;
}

Result<Search::Step> Search::down_the_run(const Mark& m, Step parent) {
  if (m.number == graph::kNone || queue_.empty()) return parent;
  const std::uint64_t above = queue_.top().generation;
  Step land = parent;
  for (Number at = m.number;;) {
    auto n = node(at);
    if (!n) return std::unexpected(n.error());
    if ((*n)->jump == graph::kNone) break;
    auto j = node((*n)->jump);
    if (!j) return std::unexpected(j.error());
    if ((*j)->generation <= above) break;
    at = (*n)->jump;
    land = Step{nullptr, at};
  }
  return land;
}

Result<MergeBase> Search::run(const id::CommitId& source, const id::CommitId& target) NO_THREAD_SAFETY_ANALYSIS {
  // A start the store does not hold may still have its node; one nobody knows has no history
  // to share.
  auto start = [&](const id::CommitId& id, std::uint8_t side) NO_THREAD_SAFETY_ANALYSIS -> Result<void> {
    if (in_.held(id)) return paint(Step{&id, graph::kNone}, side);
    auto n = graph_.find(id);
    if (!n) return std::unexpected(n.error());
    if (!*n) return {};
    return paint(Step{nullptr, **n}, side);
  };
  if (auto s = start(target, kTarget); !s) return std::unexpected(s.error());
  if (auto s = start(source, kSource); !s) return std::unexpected(s.error());

  MergeBase out;
  auto refuse = [&](const Mark& m, std::uint8_t with) {
    out.unknown = true;
    out.unknown_seq = m.seq;
    out.unknown_on_source = !(with & kTarget);
  };
  std::vector<id::CommitId> lowest;
  std::vector<Step> parents;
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
    parents.clear();
    auto known = parents_of(m, parents);
    if (!known) return std::unexpected(known.error());
    if (!*known) {
      if (with & kStale) continue;  // below a lowest common ancestor: nothing to look for there
      refuse(m, with);
      return out;
    }
    if (parents.size() == 1) {
      auto down = down_the_run(m, parents.front());
      if (!down) return std::unexpected(down.error());
      parents.front() = *down;
    }
    for (const Step& p : parents)
      if (auto r = paint(p, with); !r) return std::unexpected(r.error());
  }
  // One side is done. A live commit of the other whose history below is not known might
  // still reach one of the first side's: with generations an earlier build worked out from
  // less than the whole history, that cannot be ruled out by the order alone.
  while (!queue_.empty()) {
    Mark& m = *queue_.top().mark;
    queue_.pop();
    if (m.paint & kStale) continue;
    parents.clear();
    auto known = parents_of(m, parents);
    if (!known) return std::unexpected(known.error());
    if (!*known) {
      refuse(m, m.paint);
      return out;
    }
  }
  std::sort(lowest.begin(), lowest.end(), [&](const id::CommitId& a, const id::CommitId& b) {
    const std::uint64_t ga = marks_.at(a).generation, gb = marks_.at(b).generation;
    return ga != gb ? ga > gb : a < b;
  });
  out.bases = std::move(lowest);
  return out;
}

}  // namespace

Result<MergeBase> find_merge_base(const DbInner& in, const id::CommitId& source,
                                  const id::CommitId& target) {
  return Search(in).run(source, target);
}

}  // namespace lorimet::core::db
