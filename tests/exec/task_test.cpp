// The task and plan commands: the argument objects handed to the task tool, the lines made from
// its answers (read leniently: a mistyped member takes its default), and whole commands run
// against a board in a fresh store.
#include "app/exec/task.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/exec/exec.hpp"
#include "core/db.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"
#include "tests/common/pin_policy.hpp"

namespace lorimet::exec::task_test {
namespace {

using C = cli::Command;
using A = cli::TaskAction;
using P = cli::PlanAction;
using lorimet::core::db::Db;
using Lines = std::vector<std::string>;

// The environment is registered during static initialization, so it covers every test in this
// binary, with a policy path that cannot exist.
const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(
    new guards_test::PinPolicy("/nonexistent/lorimet-exec-task-test/policy.toml"));

// A parse failure is recorded as a test failure, and an empty Value is returned so that the loop
// over cases goes on.
Value json(std::string_view text) {
  auto v = support::json_read::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

std::string compact(const Value& v) { return support::json::compact(v); }

// A context on the local road that records every tool call it makes.
struct Recorder {
  std::vector<std::string> calls;  // "name compact-arguments"
  Context ctx{"web", std::nullopt, std::nullopt, tools::Shared::in_memory()};
  Recorder() {
    ctx.observe_tool_call = [this](std::string_view name, const Value& args) {
      calls.push_back(std::string(name) + " " + compact(args));
    };
  }
};

// Leaves out the namespace and allow_secret unless a test gives them.
C task(A action, std::optional<std::string> ns = std::nullopt,
       std::optional<std::string> allow_secret = std::nullopt) {
  return C::Task{std::move(action), std::move(ns), std::move(allow_secret)};
}
// A plan command with neither a namespace nor allow_secret.
C plan(P action) { return C::Plan{std::move(action), std::nullopt, std::nullopt}; }

// An answer of the task tool and the lines made from it.
struct LinesCase {
  const char* answer;
  Lines lines;
};

TEST(TaskLines, Sentences) {
  // Read leniently: a task that is not an object has an empty title, and a lease that is missing
  // or negative reads 0s. A claim not granted reads "already done" when the status is done, and
  // otherwise names the holder, or "someone" when the holder is not text. Seconds left that are
  // not a whole number read 0, so 1.5 gives 0s.
  const LinesCase cases[] = {
      {R"({"action":"add","key":"web:task:1","task":{"title":"write tests"}})",
       {"added web:task:1: write tests"}},
      {R"({"action":"add","key":"k","task":"write tests"})", {"added k: "}},
      // Other agents' texts are kept as they are: made visible only on a terminal, never here.
      {R"({"action":"claim","key":"k","held_by":"b\u001b[31mob\nx"})",
       {"k is held by b\x1b[31mob\nx (0s left); pick another task"}},
      {R"({"action":"claim","key":"k","claimed":true,"lease_seconds":3600})", {"claimed k for 3600s"}},
      {R"({"action":"claim","key":"k","claimed":true})", {"claimed k for 0s"}},
      {R"({"action":"claim","key":"k","claimed":true,"lease_seconds":-5})", {"claimed k for 0s"}},
      {R"({"action":"claim","key":"k","claimed":false,"status":"done"})", {"k is already done"}},
      {R"({"action":"claim","key":"k","claimed":false,"status":"claimed"})",
       {"k is held by someone (0s left); pick another task"}},
      {R"({"action":"claim","key":"k","claimed":"true","held_by":"bob","seconds_left":42})",
       {"k is held by bob (42s left); pick another task"}},
      {R"({"action":"claim","key":"k","held_by":7,"seconds_left":1.5})",
       {"k is held by someone (0s left); pick another task"}},
      {R"({"action":"renew","key":"k","renewed":true})", {"renewed k"}},
      {R"({"action":"renew","key":"k","renewed":1})", {"k is not yours any more; claim it again"}},
      {R"({"action":"release","key":"k","changed":false,"held_by":"bob"})",
       {"k is held by bob; only the holder can change it"}},
      {R"({"action":"release","key":"k","changed":false})",
       {"k is held by someone; only the holder can change it"}},
      {R"({"action":"release","key":"k","changed":true})", {"released k; it is open again"}},
      {R"({"action":"release","key":"k"})", {"released k; it is open again"}},
      {R"({"action":"done","key":"k","changed":false,"accepted":false,"held_by":"bob"})",
       {"k is held by bob; only the holder can change it"}},
      {R"({"action":"done","key":"k","accepted":false,"timed_out":true,"exit_code":2,
           "lesson":{"key":"web:lesson:9"}})",
       {"k is not done: its acceptance command ran out of time; it is open again",
        "  lesson kept as web:lesson:9"}},
      {R"({"action":"done","key":"k","changed":true,"accepted":false,"exit_code":-1})",
       {"k is not done: its acceptance command exited -1; it is open again"}},
      {R"({"action":"done","key":"k","accepted":false,"exit_code":9223372036854775807})",
       {"k is not done: its acceptance command exited 9223372036854775807; it is open again"}},
      {R"({"action":"done","key":"k","accepted":false,"exit_code":-9223372036854775808})",
       {"k is not done: its acceptance command exited -9223372036854775808; it is open again"}},
      {R"({"action":"done","key":"k","accepted":false,"exit_code":9223372036854775808})",
       {"k is not done: its acceptance command did not finish; it is open again"}},
      {R"({"action":"done","key":"k","accepted":false,"exit_code":1.5,"lesson":{"key":3}})",
       {"k is not done: its acceptance command did not finish; it is open again"}},
      {R"({"action":"done","key":"k","accepted":false,"exit_code":null,"timed_out":"yes"})",
       {"k is not done: its acceptance command did not finish; it is open again"}},
      {R"({"action":"done","key":"k","accepted":true,"now_ready":["a",1,"b"]})",
       {"k is done", "  now ready: a, b"}},
      {R"({"action":"done","key":"k","now_ready":[1,null,{}]})", {"k is done"}},
      {R"({"action":"done","key":"k","now_ready":"a"})", {"k is done"}},
      {R"({"action":"plan","written":[{"id":"a"}],"ready":["a"]})",
       {"wrote 1 task to the board", "  ready now: a"}},
      {R"({"action":"plan","written":[1,2],"ready":["a",false,"b"]})",
       {"wrote 2 tasks to the board", "  ready now: a, b"}},
      {R"({"action":"plan","written":[],"ready":[]})", {"wrote 0 tasks to the board", "  ready now: none"}},
      {R"({"action":"plan","written":3})", {"wrote 0 tasks to the board", "  ready now: none"}},
      // No key: every sentence still reads, with the empty text in its place.
      {R"({"action":"renew","renewed":true,"key":["k"]})", {"renewed "}},
      // Only the seven exact names give lines.
      {R"({"action":"Add","key":"k","task":{"title":"t"}})", {}},
      {R"({"key":"k","claimed":true})", {}},
      {R"({"action":5})", {}},
      {R"({"action":"plans"})", {}},
      {R"("add")", {}},
      {R"(null)", {}},
      {R"([{"action":"add"}])", {}},
  };
  for (const LinesCase& c : cases) EXPECT_EQ(task_lines(json(c.answer)), c.lines) << c.answer;
}

// The answers the command line ends as failures are exactly those whose lines say the request
// was turned down.
TEST(TaskLines, Refusals) {
  // A claim is refused unless `claimed` is the boolean true, and a renew unless `renewed` is. A
  // `changed` of false, or an `accepted` of false on done or reopen, is a refusal. A release with
  // neither member is no refusal, and neither are add, plan, list and null.
  const struct {
    const char* answer;
    bool refused;
  } cases[] = {
      {R"({"action":"claim","claimed":true})", false},
      {R"({"action":"claim","claimed":false,"held_by":"bob"})", true},
      {R"({"action":"claim","claimed":false,"status":"done"})", true},
      {R"({"action":"claim","claimed":"true"})", true},
      {R"({"action":"renew","renewed":true})", false},
      {R"({"action":"renew","renewed":false})", true},
      {R"({"action":"release","changed":true})", false},
      {R"({"action":"release"})", false},
      {R"({"action":"release","changed":false,"held_by":"bob"})", true},
      {R"({"action":"done","changed":true,"status":"done","accepted":true})", false},
      {R"({"action":"done","changed":true,"status":"done"})", false},
      {R"({"action":"done","changed":false,"held_by":"bob","accepted":true})", true},
      {R"({"action":"reopen","changed":false,"held_by":"bob","accepted":false})", true},
      {R"({"action":"reopen","changed":true,"accepted":false,"exit_code":1})", true},
      {R"({"action":"done","accepted":false,"reason":"conflict"})", true},
      {R"({"action":"add","key":"k"})", false},
      {R"({"action":"plan","written":[]})", false},
      {R"({"action":"list","tasks":[]})", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(task_refused(json(c.answer)), c.refused) << c.answer;
}

TEST(TaskLines, ListLayout) {
  // The id column is the widest id plus two blanks. The status is padded to 7 characters, the
  // width of "claimed", and then two blanks. A held task shows "claimed by <holder>" with just two
  // blanks after it, and a status longer than 7, such as "unfinished", also gets just two. In the
  // third case the widest id is 3, so a row with nothing is 3 + 2 + 7 + 2 = 14 blanks.
  const LinesCase cases[] = {
      {R"({"action":"list","tasks":[
           {"id":"a","status":"open","title":"first"},
           {"id":"abcd","status":"claimed","held_by":"bob","title":"second"},
           {"id":"b","status":"unfinished","title":"third"}]})",
       {"a     open     first", "abcd  claimed by bob  second", "b     unfinished  third"}},
      // Characters, not bytes: "éé" is as wide as "ab".
      {R"({"action":"list","tasks":[{"id":"éé","status":"done","title":"x"},{"id":"ab","status":"open","title":"y"}]})",
       {"éé  done     x", "ab  open     y"}},
      // Missing or mistyped members are empty; a non-object is a line of blanks.
      {R"({"action":"list","tasks":[{"id":"abc"},7,{"id":1,"status":null,"held_by":false,"title":"t"}]})",
       {"abc           ", "              ", "              t"}},
      {R"({"action":"list","tasks":[]})", {"no tasks"}},
      {R"({"action":"list","tasks":{"id":"a"}})", {"no tasks"}},
      {R"({"action":"list"})", {"no tasks"}},
  };
  for (const LinesCase& c : cases) EXPECT_EQ(task_lines(json(c.answer)), c.lines) << c.answer;
}

TEST(PlanLines, GroupsInFixedOrder) {
  // Groups come out as ready, claimed, blocked, done, in that order, each headed by its count and
  // holding its tasks in input order. A done status wins over a true `ready`. Only a `ready` of
  // boolean false makes a task blocked, so "no" leaves t7 ready, and a missing holder reads
  // "someone".
  const LinesCase cases[] = {
      {R"({"tasks":[
           {"id":"t4","title":"Four","status":"done","ready":true},
           {"id":"t3","title":"Three","status":"open","ready":false,"blocked_by":["t1","t2"]},
           {"id":"t2","title":"Two","status":"claimed","held_by":"bob","ready":true},
           {"id":"t1","title":"One","status":"open","ready":true},
           {"id":"t5","title":"Five","ready":false,"blocked_by":[]},
           {"id":"t6","title":"Six","status":"claimed"},
           {"id":"t7","title":"Seven","status":"open","ready":"no","blocked_by":["t1"]}]})",
       {"ready (2)", "  t1  One", "  t7  Seven", "claimed (2)", "  t2  Two  (held by bob)",
        "  t6  Six  (held by someone)", "blocked (2)", "  t3  Three  (waiting for t1, t2)",
        "  t5  Five  (waiting for )", "done (1)", "  t4  Four"}},
      {R"({"tasks":[{"id":"t1","title":"Title","status":"open","ready":true},
                    {"id":"t2","title":"Title","status":"claimed","held_by":"bob"}]})",
       {"ready (1)", "  t1  Title", "claimed (1)", "  t2  Title  (held by bob)"}},
      // Heads are not aligned, and every odd element still finds a group.
      {R"({"tasks":[{"id":"long-id","title":"A"},{"status":"blocked","ready":false,"blocked_by":"t1"},3]})",
       {"ready (2)", "  long-id  A", "    ", "blocked (1)", "      (waiting for )"}},
      {R"({"tasks":[]})", {"no tasks; write a plan with `lorimet plan write`"}},
      {R"({"tasks":null})", {"no tasks; write a plan with `lorimet plan write`"}},
      {R"([])", {"no tasks; write a plan with `lorimet plan write`"}},
  };
  for (const LinesCase& c : cases) EXPECT_EQ(plan_lines(json(c.answer)), c.lines) << c.answer;
}

TEST(TaskCommand, ArgumentObjects) {
  // Command, exit code, whether it timed out, seconds and output, in the order the expected JSON
  // shows them.
  board::plans::Acceptance ran{"make test", -1, false, 3, "boom"};
  // No detail is set, and unlike Add's arguments the planned task leaves that member out rather
  // than sending null.
  board::plans::PlanTask planned{"t1", "One", std::nullopt, {"t0"}, std::string("true"), 5};
  struct Case {
    C command;
    const char* arguments;
  };
  // Every command becomes one call to `lorimet_task`, with "branch" added last. The namespace and
  // allow_secret appear only when given, while the empty members of Add are sent as null. The file
  // name that comes first in Write is not sent, and Show is sent as a list with the status "all".
  const Case cases[] = {
      {task(A::Claim{"7", 300}, "web"),
       R"({"action":"claim","id":"7","lease_seconds":300,"namespace":"web","branch":"main"})"},
      {task(A::Add{"T", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt}),
       R"({"action":"add","title":"T","id":null,"detail":null,"depends_on":[],"accept":null,"timeout_seconds":null,"branch":"main"})"},
      {task(A::Add{"T", "i", "d", {"a", "b"}, "true", 9}, "web", "title"),
       R"({"action":"add","title":"T","id":"i","detail":"d","depends_on":["a","b"],"accept":"true","timeout_seconds":9,"namespace":"web","allow_secret":"title","branch":"main"})"},
      {task(A::Renew{"r"}), R"({"action":"renew","id":"r","branch":"main"})"},
      {task(A::Release{"r"}, std::nullopt, "x"), R"({"action":"release","id":"r","allow_secret":"x","branch":"main"})"},
      {task(A::Done{"d", std::nullopt, std::nullopt}), R"({"action":"done","id":"d","fork":null,"branch":"main"})"},
      {task(A::Done{"d", "f", ran}),
       R"({"action":"done","id":"d","fork":"f","acceptance":{"command":"make test","exit_code":-1,"timed_out":false,"seconds":3,"output":"boom"},"branch":"main"})"},
      {task(A::List{"someday"}), R"({"action":"list","status":"someday","branch":"main"})"},
      {plan(P::Write{"ignored.toml", std::vector{planned}, "lorimet-plan.toml"}),
       R"({"action":"plan","tasks":[{"id":"t1","title":"One","depends_on":["t0"],"accept":"true","timeout_seconds":5}],"plan_file":"lorimet-plan.toml","branch":"main"})"},
      {plan(P::Write{std::nullopt, std::vector<board::plans::PlanTask>{}, std::nullopt}),
       R"({"action":"plan","tasks":[],"plan_file":null,"branch":"main"})"},
      {C::Plan{P::Show{}, "web", "x"},
       R"({"action":"list","status":"all","namespace":"web","allow_secret":"x","branch":"main"})"},
  };
  for (const Case& c : cases) {
    Recorder r;
    Db db = Db::build("main");
    (void)execute_in(db, "main", c.command, r.ctx);  // the board may refuse; the call was made
    ASSERT_EQ(r.calls.size(), 1u) << c.arguments;
    EXPECT_EQ(r.calls[0], std::string("lorimet_task ") + c.arguments);
  }
}

// These actions need a plan file read on the caller's side, so each is refused before any tool
// call.
TEST(PlanCommand, PlanFileActionsAreRefusedBeforeAnyCall) {
  const std::string message =
      "a plan file is read where it is, before the command is sent; run `lorimet plan` from the "
      "project";
  const C commands[] = {
      plan(P::Check{"lorimet-plan.toml"}),
      plan(P::New{"rust", std::nullopt, false}),
      plan(P::Templates{}),
      plan(P::Write{"lorimet-plan.toml", std::nullopt, "lorimet-plan.toml"}),
  };
  for (const C& command : commands) {
    Recorder r;
    Db db = Db::build("main");
    auto out = execute_in(db, "main", command, r.ctx);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), message);
    EXPECT_TRUE(r.calls.empty());
    // A log of up to 10 commits on main still holds only genesis.
    EXPECT_EQ(db.log("main", 10)->size(), 1u);  // the board was not touched
  }
}

// Whole commands against a board: what the board answers, unchanged under `result`.
class TaskBoard : public ::testing::Test {
 protected:
  Db db = Db::build("main");
  Recorder r;
  Result<Outcome> run(C command) { return execute_in(db, "main", command, r.ctx); }
  // On failure the test is marked failed and an empty Outcome is returned, so later checks fail
  // instead of reading a missing value.
  Outcome ok(C command) {
    auto out = run(std::move(command));
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : Outcome{};
  }
};

TEST_F(TaskBoard, AddClaimDoneAndList) {
  // In namespace web the first task added gets the key web:task:1; later commands name it by the
  // bare id "1".
  Outcome added = ok(task(A::Add{"write tests", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(added.lines, Lines{"added web:task:1: write tests"});
  ASSERT_EQ(added.json.size(), 2u);
  EXPECT_EQ(added.json.begin().key(), "op");
  EXPECT_EQ(added.json["op"], "task");
  EXPECT_EQ(added.json["result"]["action"], "add");
  EXPECT_EQ(added.json["result"]["key"], "web:task:1");

  // The lease granted, not the one asked for.
  Outcome claimed = ok(task(A::Claim{"1", 7200}));
  EXPECT_EQ(claimed.lines, Lines{"claimed web:task:1 for 3600s"});
  EXPECT_EQ(claimed.json["result"]["lease_seconds"], 3600);

  ok(task(A::Add{"after", std::string("two"), std::nullopt, {"1"}, std::nullopt, std::nullopt}));
  Outcome listed = ok(task(A::List{"all"}));
  // A context with no second field is shown holding the task as lorimet-cli. The ids "1" and "two"
  // make the column 3 + 2 wide.
  EXPECT_EQ(listed.lines, (Lines{"1    claimed by lorimet-cli  write tests", "two  open     after"}));

  Outcome done = ok(task(A::Done{"1", std::nullopt, std::nullopt}));
  // Task "two" depends on "1", so finishing "1" makes it ready.
  EXPECT_EQ(done.lines, (Lines{"web:task:1 is done", "  now ready: two"}));
  Outcome again = ok(task(A::Claim{"1", 300}));
  EXPECT_EQ(again.lines, Lines{"web:task:1 is already done"});

  // The board's refusal passes through unchanged, and leaves no outcome.
  auto refused = run(task(A::List{"someday"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "`status` must be open, claimed, done, unfinished, ready, blocked or all; got `someday`");
}

TEST_F(TaskBoard, EmptyBoard) {
  // An empty board gives "no tasks" for a list and the hint about writing a plan for show, and the
  // op of show is still "plan".
  EXPECT_EQ(ok(task(A::List{"unfinished"})).lines, Lines{"no tasks"});
  Outcome shown = ok(plan(P::Show{}));
  EXPECT_EQ(shown.lines, Lines{"no tasks; write a plan with `lorimet plan write`"});
  EXPECT_EQ(shown.json["op"], "plan");
}

TEST_F(TaskBoard, PlanWriteAndShow) {
  std::vector<board::plans::PlanTask> tasks{
      {"t1", "One", std::nullopt, {}, std::nullopt, std::nullopt},
      {"t2", "Two", std::nullopt, {"t1"}, std::nullopt, std::nullopt},
  };
  // t2 waits on t1, so only t1 is ready once written.
  Outcome written = ok(plan(P::Write{std::nullopt, tasks, std::nullopt}));
  EXPECT_EQ(written.lines, (Lines{"wrote 2 tasks to the board", "  ready now: t1"}));
  EXPECT_EQ(written.json["op"], "plan");
  EXPECT_EQ(written.json["result"]["action"], "plan");
  ok(task(A::Claim{"t1", 60}));
  Outcome shown = ok(plan(P::Show{}));
  // Once t1 is claimed, no task is ready, so no ready group is printed.
  EXPECT_EQ(shown.lines, (Lines{"claimed (1)", "  t1  One  (held by lorimet-cli)", "blocked (1)",
                                "  t2  Two  (waiting for t1)"}));
}

// Every answer the board can give, made by the real tool on one board in turn, reads as at
// least one sentence: the action word of each answer is one the builder knows. "{lesson}"
// stands for the key of the lesson the answer names.
TEST_F(TaskBoard, EveryAnswerOfTheToolReads) {
  // Bob shares the recorder's tools and board but has a second field of his own, so the board sees
  // two holders.
  Context bob{"web", std::string("bob"), std::nullopt, r.ctx.shared};
  const auto failed = [](std::optional<std::int32_t> code, bool timed_out) {
    // Builds a done for t2 with an acceptance run given its exit code and timeout flag, taking 1
    // second and printing "boom".
    return A::Done{"t2", std::nullopt, board::plans::Acceptance{"make test", code, timed_out, 1, "boom"}};
  };
  std::vector<board::plans::PlanTask> planned{{"p1", "Plan one", std::nullopt, {}, std::nullopt, std::nullopt}};
  struct Step {
    bool by_bob;
    C command;
    const char* action;
    Lines lines;
  };
  // The steps run in order on one board, and each relies on the state the earlier ones left. A
  // failed acceptance turns done into "reopen" and keeps a lesson. Bob's renew of a task he does
  // not hold reads like a claim refused. Once bob holds t2, the CLI's failed done is turned down,
  // and bob's exit code 0 finishes it.
  const Step steps[] = {
      {false, task(A::Add{"write tests", "t1", std::nullopt, {}, std::nullopt, std::nullopt}), "add",
       {"added web:task:t1: write tests"}},
      {false, task(A::Add{"check", "t2", std::nullopt, {}, "make test", std::nullopt}), "add",
       {"added web:task:t2: check"}},
      {false, task(A::Claim{"t1", 60}), "claim", {"claimed web:task:t1 for 60s"}},
      {true, task(A::Claim{"t1", 60}), "claim",
       {"web:task:t1 is held by lorimet-cli (60s left); pick another task"}},
      // Claiming again is no advice while somebody else holds it.
      {true, task(A::Renew{"t1"}), "renew",
       {"web:task:t1 is held by lorimet-cli (60s left); pick another task"}},
      {false, task(A::Renew{"t9"}), "renew",
       {"there is no task web:task:t9; `lorimet task list --status all` shows the tasks there are"}},
      {false, task(A::Renew{"t1"}), "renew", {"renewed web:task:t1"}},
      {true, task(A::Release{"t1"}), "release",
       {"web:task:t1 is held by lorimet-cli; only the holder can change it"}},
      {true, task(A::Done{"t1", std::nullopt, std::nullopt}), "done",
       {"web:task:t1 is held by lorimet-cli; only the holder can change it"}},
      {false, task(A::Release{"t1"}), "release", {"released web:task:t1; it is open again"}},
      {false, task(A::Done{"t1", std::nullopt, std::nullopt}), "done", {"web:task:t1 is done"}},
      {true, task(A::Claim{"t1", 60}), "claim", {"web:task:t1 is already done"}},
      {true, task(A::Renew{"t1"}), "renew", {"web:task:t1 is already done"}},
      {false, task(failed(3, false)), "reopen",
       {"web:task:t2 is not done: its acceptance command exited 3; it is open again",
        "  lesson kept as {lesson}"}},
      {false, task(failed(std::nullopt, true)), "reopen",
       {"web:task:t2 is not done: its acceptance command ran out of time; it is open again",
        "  lesson kept as {lesson}"}},
      {false, task(failed(std::nullopt, false)), "reopen",
       {"web:task:t2 is not done: its acceptance command did not finish; it is open again",
        "  lesson kept as {lesson}"}},
      {true, task(A::Claim{"t2", 60}), "claim", {"claimed web:task:t2 for 60s"}},
      {false, task(failed(3, false)), "reopen",
       {"web:task:t2 is held by bob; only the holder can change it"}},
      {true, task(failed(0, false)), "done", {"web:task:t2 is done"}},
      {false, plan(P::Write{std::nullopt, planned, std::nullopt}), "plan",
       {"wrote 1 task to the board", "  ready now: p1"}},
      {false, task(A::List{"open"}), "list", {"p1  open     Plan one"}},
  };
  for (const Step& step : steps) {
    const Context& ctx = step.by_bob ? bob : r.ctx;
    auto out = execute_in(db, "main", step.command, ctx);
    ASSERT_TRUE(out) << step.action << ": " << out.error().text();
    EXPECT_EQ(out->json["result"]["action"], step.action);
    Lines expected = step.lines;
    for (std::string& line : expected)
      if (auto at = line.find("{lesson}"); at != std::string::npos)
        line.replace(at, 8, out->json["result"]["lesson"]["key"].get<std::string>());
    EXPECT_EQ(out->lines, expected) << support::json::compact(out->json);
  }
}

}  // namespace
}  // namespace lorimet::exec::task_test
