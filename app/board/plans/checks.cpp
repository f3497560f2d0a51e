/*
 * Checks a list of planned tasks in two stages. check_shape looks at the list's size and at each
 * task alone, while check_graph lays the plan over a board's existing dependency map, then
 * searches for unknown dependencies and cycles. Graph and the marks hold views of the tasks' and
 * the map's strings, so both must outlive a check. check_alone runs the graph check with each
 * outside dependency taken as an existing task with no dependencies.
 */
#include "app/board/plans/checks.hpp"

#include <set>

#include <fmt/format.h>

#include "support/unicode.hpp"

namespace lorimet::board::plans {

namespace {

// `ids` holds views of earlier ids, so a repeat is caught at its second occurrence before anything
// else about it; the later checks run in a fixed order and only the first failure is reported.
std::optional<std::string> check_task(const PlanTask& t, std::set<std::string_view>& ids) {
  if (!ids.insert(t.id).second) return fmt::format("the plan names task `{}` twice", t.id);
  if (support::unicode::trim_white_space(t.title).empty())
    return fmt::format("task `{}` has no `title`", t.id);
  if (t.depends_on.size() > kMaxDependencies)
    return fmt::format("task `{}` depends on {} tasks; at most {}", t.id, t.depends_on.size(),
                       kMaxDependencies);
  for (const auto& d : t.depends_on)
    if (d.find(':') != std::string::npos)
      return fmt::format(
          "task `{}` depends on `{}`, which names another project; a plan's dependencies are "
          "tasks in its own project",
          t.id, d);
  for (const auto& d : t.depends_on)
    if (d == t.id) return fmt::format("task `{}` depends on itself", t.id);
  // The limit counts Unicode scalars, not bytes, so 1000 non-ASCII characters pass though they
  // take more bytes.
  if (t.accept && support::unicode::scalar_count(*t.accept) > kMaxAcceptChars)
    return fmt::format("task `{}` has an acceptance command over {} characters", t.id,
                       kMaxAcceptChars);
  if (t.timeout_seconds && (*t.timeout_seconds == 0 || *t.timeout_seconds > kMaxTimeoutSeconds))
    return fmt::format("task `{}`: `timeout_seconds` must be 1 to {}", t.id, kMaxTimeoutSeconds);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_shape(const std::vector<PlanTask>& tasks) {
  if (tasks.empty())
    return "the plan has no tasks; each one is a `[[task]]` with an `id` and a `title`";
  if (tasks.size() > kMaxTasks)
    return fmt::format("a plan may hold at most {} tasks; this one has {}", kMaxTasks,
                       tasks.size());
  std::set<std::string_view> ids;
  for (const auto& t : tasks)
    if (auto problem = check_task(t, ids)) return problem;
  return std::nullopt;
}

namespace check_graph_ {

// Only a pointer to each task's dependency list is stored, keyed by a view of its id, so `tasks`
// must outlive the graph.
Graph::Graph(const std::vector<PlanTask>& tasks, const DependencyMap& existing)
    : existing_(existing) {
  // A later task of the same id replaces an earlier one, as it replaces an existing task.
  for (const auto& t : tasks) plan_.insert_or_assign(t.id, &t.depends_on);
}

const std::vector<std::string>* Graph::find(std::string_view id) const {
  if (auto p = plan_.find(id); p != plan_.end()) return p->second;
  if (auto e = existing_.find(id); e != existing_.end()) return &e->second;
  return nullptr;
}

std::optional<std::string> visit(std::string_view id, const Graph& graph, Marks& marks,
                                 std::vector<std::string_view>& path) {
  // The recursion of a depth-first search, with its frames on the heap: each frame is the
  // dependency list of one id on the path and the index of the next dependency to follow.
  struct Frame {
    const std::vector<std::string>* deps;
    std::size_t next;
  };
  std::vector<Frame> stack;
  std::optional<std::string> cycle;
  auto enter = [&](std::string_view v) {
    // An id already marked is either finished, skipped because everything below it was searched
    // without a cycle, or in progress, meaning it is on the current path and closes a cycle.
    auto [it, fresh] = marks.try_emplace(v, Mark::InProgress);
    if (!fresh) {
      if (it->second == Mark::Finished) return;
      // Only ids on the path are in progress, so this scan finds v. Example: path a, b, c and v =
      // b gives `b -> c -> b`.
      std::size_t from = 0;
      while (path[from] != v) ++from;
      std::string text;
      for (std::size_t i = from; i < path.size(); ++i) text.append(path[i]).append(" -> ");
      text.append(v);
      cycle = fmt::format("the plan has a cycle, so none of it could ever be ready: {}", text);
      return;
    }
    path.push_back(v);
    stack.push_back({graph.find(v), 0});
  };
  enter(id);
  while (!cycle && !stack.empty()) {
    // `top` is used only to take the next dependency before enter runs, since enter may push and
    // move the frames; each round takes back() afresh.
    Frame& top = stack.back();
    if (top.deps && top.next < top.deps->size()) {
      enter((*top.deps)[top.next++]);
      continue;
    }
    marks[path.back()] = Mark::Finished;
    path.pop_back();
    stack.pop_back();
  }
  return cycle;
}

}  // namespace check_graph_

std::optional<std::string> check_graph(const std::vector<PlanTask>& tasks,
                                       const DependencyMap& existing) {
  const check_graph_::Graph graph(tasks, existing);
  for (const auto& t : tasks)
    for (const auto& d : t.depends_on)
      if (!graph.find(d))
        return fmt::format(
            "task `{}` depends on `{}`, which is not a task in this project or this plan", t.id,
            d);
  check_graph_::Marks marks;
  std::vector<std::string_view> path;
  // Every id is tried as a root in ascending order; a root finished by an earlier search returns
  // at once, so each id is searched once overall.
  return graph.each_id([&](std::string_view id) {
    path.clear();
    return check_graph_::visit(id, graph, marks, path);
  });
}

std::expected<std::vector<std::string>, std::string> check_alone(
    const std::vector<PlanTask>& tasks) {
  std::set<std::string_view> ids;
  for (const auto& t : tasks) ids.insert(t.id);
  // Each outside dependency becomes an entry with no dependencies; try_emplace keeps one per id
  // and the map sorts them, giving the returned list its ascending, duplicate-free form.
  DependencyMap outside;
  for (const auto& t : tasks)
    for (const auto& d : t.depends_on)
      if (!ids.contains(d)) outside.try_emplace(d);
  if (auto problem = check_graph(tasks, outside)) return std::unexpected(std::move(*problem));
  std::vector<std::string> list;
  list.reserve(outside.size());
  for (auto& [id, deps] : outside) list.push_back(id);
  return list;
}

}  // namespace lorimet::board::plans
