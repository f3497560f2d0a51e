#pragma once
// The checks a list of planned tasks must pass to stand as a plan. Each reports the first
// problem it finds as one message, or nothing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/board/plans/plan.hpp"

namespace lorimet::board::plans {

inline constexpr std::size_t kMaxTasks = 200;
inline constexpr std::size_t kMaxDependencies = 32;
inline constexpr std::size_t kMaxAcceptChars = 1000;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 3600;

// Task id -> the ids it depends on, in written order (the board's tasks, for one namespace).
using DependencyMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The size of the plan and the form of each task, task by task in list order.
std::optional<std::string> check_shape(const std::vector<PlanTask>& tasks);

// Every dependency of the plan names a task of the plan or of `existing`, and the plan's
// tasks (replacing existing ones of the same id) together with the existing ones hold no
// cycle. Unknown dependencies are reported before any cycle.
std::optional<std::string> check_graph(const std::vector<PlanTask>& tasks,
                                       const DependencyMap& existing);

// The depth-first step of check_graph. (A namespace cannot share the function's name.)
namespace check_graph_ {

enum class Mark { InProgress, Finished };

// The dependency map of one run: the plan's tasks over the existing map, without copying it.
class Graph {
 public:
  Graph(const std::vector<PlanTask>& tasks, const DependencyMap& existing);
  // The dependencies of `id`, or nullptr when it has no entry.
  const std::vector<std::string>* find(std::string_view id) const;
  // Calls f(id) for every id of the graph in ascending byte order, each once; stops early and
  // returns what f returned when that is a message.
  template <class F>
  std::optional<std::string> each_id(F&& f) const;

 private:
  const DependencyMap& existing_;
  std::map<std::string_view, const std::vector<std::string>*> plan_;
};

using Marks = std::map<std::string_view, Mark>;

// Visits `id` and everything below it, depth first in written order, marking ids in progress
// while on `path` and finished after. Returns the cycle message when a dependency leads back
// onto the path. Keeps its own stack, so a long chain cannot exhaust the thread's stack.
// `id` and the strings the marks refer to must outlive the marks.
std::optional<std::string> visit(std::string_view id, const Graph& graph, Marks& marks,
                                 std::vector<std::string_view>& path);

template <class F>
std::optional<std::string> Graph::each_id(F&& f) const {
  auto e = existing_.begin();
  auto p = plan_.begin();
  while (e != existing_.end() || p != plan_.end()) {
    std::string_view next;
    if (p == plan_.end() || (e != existing_.end() && std::string_view(e->first) < p->first)) {
      next = e->first;
      ++e;
    } else {
      next = p->first;
      if (e != existing_.end() && std::string_view(e->first) == p->first) ++e;
      ++p;
    }
    if (auto m = f(next)) return m;
  }
  return std::nullopt;
}

}  // namespace check_graph_

// The graph check for a plan seen without a board: a dependency outside the plan is taken to
// be a task already on the board. Gives those outside ids (ascending, each once), or the
// graph check's message. Does not run check_shape.
[[nodiscard]]
std::expected<std::vector<std::string>, std::string> check_alone(
    const std::vector<PlanTask>& tasks);

}  // namespace lorimet::board::plans
