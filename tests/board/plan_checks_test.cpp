// Plan checks: shape rules in their order, unknown dependencies, cycles, and check_alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/board/plans/checks.hpp"

namespace {

namespace plans = lorimet::board::plans;
using plans::DependencyMap;
using plans::PlanTask;

// Builds a task whose title is derived from its id, so it passes the blank-title rule unless a
// test overwrites the title; the dependency list defaults to empty.
PlanTask task(std::string id, std::vector<std::string> deps = {}) {
  PlanTask t;
  t.id = std::move(id);
  t.title = "title of " + t.id;
  t.depends_on = std::move(deps);
  return t;
}

// Makes n tasks named t0, t1, … with distinct ids and no dependencies, so only the task-count
// limit can fail; for example, many(201) yields t0 through t200.
std::vector<PlanTask> many(std::size_t n) {
  std::vector<PlanTask> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(task("t" + std::to_string(i)));
  return out;
}

// Turns check_shape's optional fault into a string, with "(none)" meaning the tasks passed, so
// each expectation compares a single value.
std::string shape(const std::vector<PlanTask>& tasks) {
  return plans::check_shape(tasks).value_or("(none)");
}

// Each limit is probed at its bound and one past it: 200 tasks pass and 201 fail, while an empty
// list fails with its own message.
TEST(PlanShape, LimitsAtAndPastTheirBounds) {
  EXPECT_EQ(shape(many(200)), "(none)");
  EXPECT_EQ(shape(many(201)), "a plan may hold at most 200 tasks; this one has 201");
  EXPECT_EQ(shape({}),
            "the plan has no tasks; each one is a `[[task]]` with an `id` and a `title`");

  // One task with n distinct dependencies named d0, d1, …; none of them exists, which does not
  // matter because check_shape never looks dependencies up.
  auto with_deps = [](std::size_t n) {
    std::vector<std::string> deps;
    for (std::size_t i = 0; i < n; ++i) deps.push_back("d" + std::to_string(i));
    return std::vector<PlanTask>{task("a", deps)};
  };
  EXPECT_EQ(shape(with_deps(32)), "(none)");
  EXPECT_EQ(shape(with_deps(33)), "task `a` depends on 33 tasks; at most 32");

  auto with_accept = [](std::size_t chars) {
    auto t = task("a");
    t.accept.emplace();
    // The euro sign is three bytes in UTF-8, so 1000 of them make 3000 bytes yet still pass: the
    // limit counts characters, not bytes.
    for (std::size_t i = 0; i < chars; ++i) t.accept->append("\xe2\x82\xac");  // three bytes
    return std::vector<PlanTask>{t};
  };
  EXPECT_EQ(shape(with_accept(1000)), "(none)");
  EXPECT_EQ(shape(with_accept(1001)), "task `a` has an acceptance command over 1000 characters");

  auto with_timeout = [](std::optional<std::uint64_t> s) {
    auto t = task("a");
    t.timeout_seconds = s;
    return std::vector<PlanTask>{t};
  };
  // An absent timeout passes, as do both ends of the range, 1 and 3600.
  for (auto ok : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1},
                  std::optional<std::uint64_t>{3600}})
    EXPECT_EQ(shape(with_timeout(ok)), "(none)");
  for (std::uint64_t bad : {0ull, 3601ull})
    EXPECT_EQ(shape(with_timeout(bad)), "task `a`: `timeout_seconds` must be 1 to 3600");
}

TEST(PlanShape, RulesRunInOrderTaskByTask) {
  auto blank = task("a");
  // Space, tab and the ideographic space U+3000 all count as blank, so this title is treated as
  // missing.
  blank.title = " \t\u3000";
  EXPECT_EQ(shape({blank}), "task `a` has no `title`");
  // Each task is checked whole before the next: the blank title comes before a later repeat.
  EXPECT_EQ(shape({blank, task("b"), task("b")}), "task `a` has no `title`");
  EXPECT_EQ(shape({task("b"), task("b")}), "the plan names task `b` twice");
  // The colon rule looks at every dependency before the self rule looks at any.
  EXPECT_EQ(shape({task("a", {"a", "other:x"})}),
            "task `a` depends on `other:x`, which names another project; a plan's "
            "dependencies are tasks in its own project");
  // The unknown `b` is not reported because check_shape does not resolve dependencies, so the self
  // rule is the one that fires.
  EXPECT_EQ(shape({task("a", {"b", "a"})}), "task `a` depends on itself");
  // A dependency named twice is fine; ids are not looked at for their characters.
  EXPECT_EQ(shape({task("", {"x", "x"})}), "(none)");
}

// `existing` is the board's dependency map, keyed by task id; it defaults to an empty board.
std::string graph(const std::vector<PlanTask>& tasks, const DependencyMap& existing = {}) {
  return plans::check_graph(tasks, existing).value_or("(none)");
}

constexpr const char* kCycle = "the plan has a cycle, so none of it could ever be ready: ";

TEST(PlanGraph, CyclesUnknownDependenciesAndTheBoard) {
  // The reported path starts at the first task in plan order and ends by repeating it.
  EXPECT_EQ(graph({task("a", {"b"}), task("b", {"a"})}), std::string(kCycle) + "a -> b -> a");
  // Task a leads into the cycle without being part of it, so the path begins at b, where the cycle
  // closes.
  EXPECT_EQ(graph({task("a", {"b"}), task("b", {"c"}), task("c", {"b"})}),
            std::string(kCycle) + "b -> c -> b");
  // Task b's unknown `zz` is reported even though a and b also form a cycle, so the
  // unknown-dependency fault wins over the cycle.
  EXPECT_EQ(graph({task("a", {"b"}), task("b", {"a", "zz"})}),
            "task `b` depends on `zz`, which is not a task in this project or this plan");

  // `gone` exists neither on the board nor in the plan, yet the next plan passes: only the plan's
  // own dependencies are checked for existence.
  const DependencyMap board = {{"x", {"y"}}, {"y", {}}, {"old", {"gone"}}};
  EXPECT_EQ(graph({task("a", {"x", "old"})}, board), "(none)");
  // A plan task restating a board task is checked with its new dependencies.
  EXPECT_EQ(graph({task("y", {"a"}), task("a", {"x"})}, board),
            std::string(kCycle) + "a -> x -> y -> a");
  // The board's x <-> y cycle is broken because the plan's y has no dependencies.
  EXPECT_EQ(graph({task("y")}, {{"x", {"y"}}, {"y", {"x"}}}), "(none)");
  // A cycle that lies wholly among board tasks is still reported, even though the plan never
  // touches them.
  EXPECT_EQ(graph({task("a")}, {{"p", {"q"}}, {"q", {"p"}}}), std::string(kCycle) + "p -> q -> p");
}

TEST(PlanGraph, LongChainsDoNotExhaustTheStack) {
  DependencyMap board;
  const int n = 100000;
  auto name = [](int i) { return "t" + std::to_string(i); };
  // Task t_i depends on t_i+1, which makes a chain 100001 tasks deep; t100000 ends it, so this
  // first check finds no cycle.
  for (int i = 0; i < n; ++i) board[name(i)] = {name(i + 1)};
  board[name(n)] = {};
  EXPECT_EQ(graph({task("a", {name(0)})}, board), "(none)");
  // Pointing the last task back to t0 closes a cycle through all 100001 tasks, so only the two
  // ends of the message are checked.
  board[name(n)] = {name(0)};
  const auto message = graph({task("a", {name(0)})}, board);
  EXPECT_TRUE(message.starts_with(std::string(kCycle) + "t0 -> t1 -> t2 -> "))
      << message.substr(0, 200);
  EXPECT_TRUE(message.ends_with(name(n) + " -> t0")) << message.substr(message.size() - 100);
}

TEST(PlanGraph, VisitKeepsMarksAcrossStartingPoints) {
  namespace cg = plans::check_graph_;
  const std::vector<PlanTask> tasks = {task("a", {"b", "c"}), task("b", {"c"}), task("c")};
  const DependencyMap none;
  // The graph is built from the three plan tasks and an empty board.
  cg::Graph g(tasks, none);
  cg::Marks marks;
  std::vector<std::string_view> path;
  // From a, the visit reaches b and c; on success every id it reached is marked Finished and the
  // path is unwound back to empty.
  EXPECT_EQ(cg::visit("a", g, marks, path), std::nullopt);
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(marks.size(), 3u);
  for (const auto& [id, mark] : marks) EXPECT_EQ(mark, cg::Mark::Finished) << id;
  // An id marked in progress that is reached again closes a cycle through the given path.
  marks = {{"c", cg::Mark::InProgress}};
  path = {"c"};
  // From b the visit reaches c, which is already InProgress, so the cycle reported is the path
  // from c through b back to c.
  EXPECT_EQ(cg::visit("b", g, marks, path), std::string(kCycle) + "c -> b -> c");
}

TEST(PlanAlone, OutsideDependenciesAndSelfCycles) {
  // check_alone has no board, so dependencies that are not plan tasks are returned instead of
  // faulted, sorted and without repeats: x is named twice but listed once, after w.
  auto outside = plans::check_alone({task("a", {"x"}), task("b", {"a", "x", "w"})});
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(*outside, (std::vector<std::string>{"w", "x"}));
  // Here a self-dependency comes out as the one-task cycle a -> a, not as the "depends on itself"
  // text that check_shape gives.
  EXPECT_EQ(plans::check_alone({task("a", {"a"})}).error(), std::string(kCycle) + "a -> a");
  EXPECT_EQ(plans::check_alone({task("a", {"b"}), task("b", {"a"})}).error(),
            std::string(kCycle) + "a -> b -> a");
}

}  // namespace
