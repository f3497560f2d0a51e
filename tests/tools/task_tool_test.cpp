// The task tool through a session's call pipeline: argument reading and its order, the counters
// on the session's own row, and a done that runs the task's acceptance command.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tools/session.hpp"
#include "app/tools/task_tool.hpp"
#include "app/upkeep/facts.hpp"
#include "tests/common/guards_test_support.hpp"
#include "tests/common/tool_session.hpp"

namespace lorimet::tools::dispatch {
namespace {

using support::json::Value;
using support::json::compact;

// A value the credential check flags. It is placed in detail and in a planned accept to see which
// field the refusal names.
constexpr const char* kSecret = "AKWGZ4C0Y7F7Q5F1T8W4";

// Calls go through the ToolSessionTest pipeline, with helpers for expected failures, successes,
// usage counters and stored task status.
class TaskToolTest : public lorimet_test::ToolSessionTest {
 protected:
  // The error text of a task call the test expects to fail.
  std::string fails_text(std::string_view args) { return fails("lorimet_task", args).text(); }
  // The result of a task call the test expects to succeed.
  Value task(std::string_view args) { return ok("lorimet_task", args); }
  // A counter of the usage row of project "proj" and `client`.
  std::uint64_t counter(std::string_view name, std::string_view client = "unknown client") {
    // The usage statistics filed under project "proj".
    const Value stats = s->shared->sidecar.stats("proj");
    const Value* row = &stats;
    // Walks projects, then proj, then the client, then the counter name. It returns zero as soon
    // as a level is missing or not an object, so a counter never bumped reads 0 instead of
    // failing.
    for (std::string_view step : {std::string_view("projects"), std::string_view("proj"), client, name}) {
      if (!row->is_object() || !row->contains(step)) return 0;
      row = &(*row)[std::string(step)];
    }
    return row->get<std::uint64_t>();
  }
  // Reads the stored record at "<ns>:task:<id>" on main and returns its status field. It returns
  // "(none)" when the read failed or found no record.
  std::string status(std::string_view id, std::string_view ns = "proj") {
    auto got = db.get("main", std::string(ns) + ":task:" + std::string(id));
    if (!got || !*got) return "(none)";
    return stored_json((*got)->value.view())["status"].get<std::string>();
  }
  // Another client on the same board.
  std::shared_ptr<Session> other(std::string_view writer) {
    // A second caller in namespace proj.
    auto o = Session::in_namespace(db, "proj");
    // Sharing the shared state puts both callers on one board and one set of usage counters.
    o->shared = s->shared;
    // A different writer name is what makes its claims conflict with the main caller's.
    o->set_writer(writer);
    return o;
  }
};

TEST_F(TaskToolTest, ArgumentsAndTheirOrder) {
  // The message the plan_file case must give is whatever facts::normalise says about "../p". It is
  // computed here so the test follows that wording, and it is checked after the loop to really be
  // an error.
  const std::string normalise = *[] {
    auto r = upkeep::facts::normalise({"../p"});
    return r ? std::optional<std::string>("(accepted)") : std::optional<std::string>(r.error());
  }();
  struct Case {
    const char* args;
    std::string message;
  };
  // Each call fails on its first bad argument, so every case shows which argument is read before
  // which. The claim case with a negative lease and no id proves the lease is read first.
  const Case cases[] = {
      {R"({})", "`action` is required and must be a string"},
      {R"({"action":"Add"})", "`action` must be add, plan, claim, renew, release, done or list; got `Add`"},
      {R"({"action":"list","namespace":"Bad"})",
       "`namespace` `Bad` is not usable: only lowercase letters, digits, `.`, `_` and `-` are allowed"},
      {R"({"action":"plan"})", "the `plan` action needs `tasks`"},
      {R"({"action":"plan","tasks":[]})",
       "the plan has no tasks; each one is a `[[task]]` with an `id` and a `title`"},
      {R"({"action":"plan","tasks":[{"id":"a","title":"A"}],"plan_file":"../p"})", normalise},
      // Without a title the board refuses, but only after the credential check passed.
      {R"({"action":"add"})", "a task needs a `title`"},
      {R"({"action":"add","title":"T","depends_on":[1]})",
       "`depends_on` must contain only strings; element 0 is 1"},
      {R"({"action":"add","title":"T","timeout_seconds":"9"})",
       "`timeout_seconds` must be a whole number of zero or more, got \"9\""},
      // The lease is read before the id.
      {R"({"action":"claim","lease_seconds":-1})",
       "`lease_seconds` must be a whole number of zero or more, got -1"},
      {R"({"action":"claim"})", "`id` is required and must be a string"},
      {R"({"action":"renew","id":null})", "`id` must be a string, got null"},
      {R"({"action":"list","status":"later"})",
       "`status` must be open, claimed, done, unfinished, ready, blocked or all; got `later`"},
      {R"({"action":"done","id":"t","fork":5})", "`fork` must be a string, got 5"},
  };
  // SCOPED_TRACE names the arguments of whichever case fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(fails_text(c.args), c.message);
  }
  // Guards against the plan_file case passing only because normalise accepted the path.
  EXPECT_NE(normalise, "(accepted)");

  // Every malformed tasks value gets this fixed prefix followed by some detail.
  const std::string shape =
      "`tasks` must be a list of tasks, each with an `id` and a `title`, and optionally "
      "`detail`, `depends_on`, `accept` and `timeout_seconds`: ";
  // null, a number, a task without a title, and a task with an unknown key all fall under the same
  // shape message.
  for (const char* tasks : {"null", "5", R"([{"id":"a"}])", R"([{"id":"a","title":"A","x":1}])"}) {
    SCOPED_TRACE(tasks);
    const std::string got = fails_text(std::string(R"({"action":"plan","tasks":)") + tasks + "}");
    EXPECT_TRUE(got.starts_with(shape)) << got;
    EXPECT_GT(got.size(), shape.size()) << got;
  }
  // A real task, so the done calls below get as far as reading acceptance.
  task(R"({"action":"add","id":"t","title":"T"})");
  // "acceptance" present is read whatever its value, null included; nothing is done.
  for (const char* acceptance : {R"("x")", "null"}) {
    SCOPED_TRACE(acceptance);
    // acceptance is read whenever the key is present, even as null. A string is refused before
    // anything runs.
    const std::string got =
        fails_text(std::string(R"({"action":"done","id":"t","acceptance":)") + acceptance + "}");
    EXPECT_TRUE(got.starts_with("`acceptance` is not usable: ")) << got;
    EXPECT_EQ(status("t"), "open");
  }
  // Only task t exists on the board, so none of the refused plan or add calls left a task behind.
  EXPECT_EQ(db.list("main", "proj:task:")->size(), 1u);
}

TEST_F(TaskToolTest, CredentialsAreRefusedBeforeAnythingIsWritten) {
  // The head before the refused calls, compared after them to show nothing was committed.
  const std::string head_before = head();
  // The detail is checked before the missing title reaches the board.
  ToolError refused = fails("lorimet_task", std::string(R"({"action":"add","detail":")") + kSecret + "\"}");
  // found() describes what the credential check flagged, and its field names where it was found.
  ASSERT_NE(refused.found(), nullptr) << refused.text();
  EXPECT_EQ(refused.found()->field, "detail");

  // The first two tasks pass the check, including an accept of "true". The third carries the
  // flagged value in its accept, and the field is reported with a zero-based index.
  refused = fails("lorimet_task", std::string(R"({"action":"plan","tasks":[)"
                                              R"({"id":"a","title":"A"},{"id":"b","title":"B","accept":"true"},)"
                                              R"({"id":"c","title":"C","detail":"fine","accept":"echo )") +
                                      kSecret + R"("}]})");
  ASSERT_NE(refused.found(), nullptr) << refused.text();
  EXPECT_EQ(refused.found()->field, "tasks[2].accept");
  // An unchanged head means the refused plan wrote none of its tasks.
  EXPECT_EQ(head(), head_before);
  // allow_secret is type-checked like any other argument.
  EXPECT_EQ(fails_text(R"({"action":"add","title":"T","allow_secret":5})"),
            "`allow_secret` must be a string, got 5");
}

TEST_F(TaskToolTest, ClaimsAndTheirCounters) {
  // Tasks a to d are added in namespace other, while the calls themselves come from project proj.
  for (const char* id : {"a", "b", "c", "d"})
    task(std::string(R"({"action":"add","namespace":"other","title":"T","id":")") + id + "\"}");
  struct Case {
    const char* args;
    std::uint64_t lease;
  };
  // The lease is clamped. No lease_seconds gives 300, zero gives 1, and 5000 is capped at 3600.
  const Case cases[] = {
      {R"({"action":"claim","namespace":"other","id":"a"})", 300},
      {R"({"action":"claim","namespace":"other","id":"b","lease_seconds":0})", 1},
      {R"({"action":"claim","namespace":"other","id":"c","lease_seconds":5000})", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Value r = task(c.args);
    EXPECT_EQ(r["claimed"], true);
    EXPECT_EQ(r["lease_seconds"], c.lease);
  }
  // Counted on the session's own project, not on the one the call names.
  EXPECT_EQ(counter("claims"), 3u);
  // Namespace other has no usage rows at all.
  EXPECT_EQ(s->shared->sidecar.stats("other")["projects"].size(), 0u);

  // A renewal keeps the length the claim chose.
  const Value renewed = task(R"({"action":"renew","namespace":"other","id":"c","lease_seconds":9})");
  EXPECT_EQ(renewed["renewed"], true);
  EXPECT_EQ(renewed["lease_seconds"], 3600);

  // bob tries for a, which the main caller already holds.
  auto bob = other("bob");
  const Value held = *bob->call("lorimet_task", lorimet_test::json(R"({"action":"claim","namespace":"other","id":"a"})"));
  // A refused claim reports who holds the task.
  EXPECT_EQ(held["claimed"], false);
  EXPECT_EQ(held["held_by"], "unknown client");
  // The conflict is counted on bob's row, and no claim is counted for bob.
  EXPECT_EQ(counter("claim_conflicts", "bob"), 1u);
  EXPECT_EQ(counter("claims", "bob"), 0u);

  // Released, then done: a claim of a done task counts nothing.
  EXPECT_EQ(task(R"({"action":"release","namespace":"other","id":"a"})")["status"], "open");
  EXPECT_EQ(task(R"({"action":"done","namespace":"other","id":"d"})")["status"], "done");
  // Claiming a task that is already done is refused with its status.
  const Value late = task(R"({"action":"claim","namespace":"other","id":"d"})");
  EXPECT_EQ(late["claimed"], false);
  EXPECT_EQ(late["status"], "done");
  // The late claim changed neither the claim count nor the conflict count.
  EXPECT_EQ(counter("claims"), 3u);
  EXPECT_EQ(counter("claim_conflicts"), 0u);
}

TEST_F(TaskToolTest, ListShowsUnfinishedUnlessAsked) {
  task(R"({"action":"add","id":"a","title":"A"})");
  task(R"({"action":"add","id":"b","title":"B"})");
  task(R"({"action":"done","id":"b"})");
  // With no status, list returns exactly what status unfinished returns.
  EXPECT_EQ(handled("lorimet_task", R"({"action":"list"})"),
            handled("lorimet_task", R"({"action":"list","status":"unfinished"})"));
  EXPECT_EQ(task(R"({"action":"list"})")["count"], 1);
  EXPECT_EQ(task(R"({"action":"list","status":"all"})")["count"], 2);
}

// A project root holding the plan file, the plan on the board, and a session that runs the
// acceptance commands there.
class AcceptanceTest : public TaskToolTest {
 protected:
  // The temporary project root that holds lorimet-plan.toml.
  guards_test::TempDir dir;

  // One planned task. An empty accept means no command, and a timeout of 0 means none is sent.
  struct Planned {
    std::string id;
    std::vector<std::string> depends_on;
    std::string accept;  // none when empty
    int timeout = 0;
  };
  // Writes the plan file and sends the same tasks as a plan action. The file carries each task's
  // id, title and accept. The request adds depends_on and, when set, timeout_seconds.
  void plan(const std::vector<Planned>& tasks) {
    std::string toml;
    Value list = Value::array();
    for (const Planned& t : tasks) {
      Value item = Value::object();
      item["id"] = t.id;
      item["title"] = "Task " + t.id;
      item["depends_on"] = t.depends_on;
      // Titles are "Task <id>" in both the file and the request.
      toml += "[[task]]\nid = \"" + t.id + "\"\ntitle = \"Task " + t.id + "\"\n";
      if (!t.accept.empty()) {
        item["accept"] = t.accept;
        // The command is quoted as a JSON string literal, so quotes and backslashes in it reach
        // the file escaped.
        toml += "accept = " + compact(Value(t.accept)) + "\n";
      }
      // A zero timeout leaves timeout_seconds out of the request.
      if (t.timeout) item["timeout_seconds"] = t.timeout;
      list.push_back(std::move(item));
    }
    // The plan file is written before the plan action is sent.
    dir.write("lorimet-plan.toml", toml);
    Value args = Value::object();
    args["action"] = "plan";
    args["tasks"] = std::move(list);
    // A failed plan call fails the test's setup.
    ASSERT_TRUE(s->call("lorimet_task", args).has_value());
  }
  // Setting root to the temporary directory is what makes done run accept commands there. The
  // no-root test further down covers the other mode, where the client's report decides.
  void SetUp() override { s->root = dir.path(); }
};

TEST_F(AcceptanceTest, APassingDoneListsWhatItUnblocked) {
  // t passes with "true". u and a0 wait only on t, v waits on t and w, and w and z wait on
  // nothing.
  plan({{"t", {}, "true"},
        {"u", {"t"}, ""},
        {"a0", {"t"}, ""},
        {"v", {"t", "w"}, ""},
        {"w", {}, ""},
        {"z", {}, ""}});
  // What the client says it saw does not count where the command runs here.
  const Value r = task(R"({"action":"done","id":"t","acceptance":{"command":"true","exit_code":1}})");
  // The command ran here and exited 0, so the client's exit_code of 1 was ignored.
  EXPECT_EQ(r["accepted"], true);
  EXPECT_EQ(r["status"], "done");
  // Only tasks whose every dependency is now done are listed, sorted by id. a0 comes before u
  // although it was planned after it, and v is left out because w is still pending.
  EXPECT_EQ(compact(r["now_ready"]), R"(["a0","u"])");
  // A passing done records no lesson.
  EXPECT_EQ(counter("lessons_recorded"), 0u);

  // A task without a command is done without one, whatever the client sent.
  const Value w = task(R"({"action":"done","id":"w","acceptance":{"command":"x","exit_code":1}})");
  // w has no command, so the client's failing acceptance is ignored and w is done. That in turn
  // frees v.
  EXPECT_EQ(w["status"], "done");
  EXPECT_EQ(compact(w["now_ready"]), R"(["v"])");
}

TEST_F(AcceptanceTest, AFailingDoneLeavesALesson) {
  // f exits 1 after printing hi. g's last output line looks like a credential. e prints only blank
  // lines. s sleeps past its one-second timeout.
  plan({{"f", {}, "echo hi; exit 1"},
        {"g", {}, "printf 'AKIA%s\\n' Q7W2E9R4T1Y6U3I8; exit 2"},
        {"e", {}, "printf '\\n \\n'; exit 3"},
        {"s", {}, "sleep 30", 1}});
  // A failing command leaves the task open, leaves now_ready out, and records a lesson.
  const Value r = task(R"({"action":"done","id":"f"})");
  EXPECT_EQ(r["accepted"], false);
  EXPECT_EQ(r["exit_code"], 1);
  EXPECT_FALSE(r.contains("now_ready"));
  const Value& lesson = r["lesson"];
  EXPECT_EQ(lesson["lesson"], "acceptance failed for task f: `echo hi; exit 1` exited 1: hi");
  EXPECT_EQ(lesson["branch"], "main");
  ASSERT_TRUE(lesson["key"].is_string());
  EXPECT_TRUE(*db.get("main", lesson["key"].get<std::string>()));
  EXPECT_EQ(counter("lessons_recorded"), 1u);
  EXPECT_EQ(status("f"), "open");

  // A last line that looks like a credential is replaced by a note, not quoted.
  EXPECT_EQ(task(R"({"action":"done","id":"g"})")["lesson"]["lesson"],
            "acceptance failed for task g: `printf 'AKIA%s\\n' Q7W2E9R4T1Y6U3I8; exit 2` exited 2: "
            "(its last line looked like a credential)");
  // When the output has only blank lines, the lesson ends at the exit code with no colon.
  EXPECT_EQ(task(R"({"action":"done","id":"e"})")["lesson"]["lesson"],
            "acceptance failed for task e: `printf '\\n \\n'; exit 3` exited 3");
  // The timeout is reported as running out of time.
  const std::string timed_out = task(R"({"action":"done","id":"s"})")["lesson"]["lesson"];
  EXPECT_TRUE(timed_out.starts_with("acceptance failed for task s: `sleep 30` ran out of time")) << timed_out;
  // One lesson for each of the four failures.
  EXPECT_EQ(counter("lessons_recorded"), 4u);
}

TEST_F(AcceptanceTest, ADoneAnotherHolderTurnsAwayReopensNothingAndKeepsNoLesson) {
  plan({{"f", {}, "echo hi; exit 1"}});
  auto bob = other("bob");
  // bob holds f before the main caller tries to finish it.
  ASSERT_EQ((*bob->call("lorimet_task", lorimet_test::json(R"({"action":"claim","id":"f"})")))["claimed"], true);
  // The command still runs and its exit code and raw output are returned. But the task is held by
  // bob, so nothing changes, no lesson is kept, and f stays claimed.
  const Value r = task(R"({"action":"done","id":"f"})");
  EXPECT_EQ(r["changed"], false);
  EXPECT_EQ(r["held_by"], "bob");
  EXPECT_EQ(r["accepted"], false);
  EXPECT_EQ(r["exit_code"], 1);
  EXPECT_EQ(r["output"], "hi\n");
  EXPECT_FALSE(r.contains("lesson"));
  EXPECT_EQ(counter("lessons_recorded"), 0u);
  EXPECT_EQ(status("f"), "claimed");
}

TEST_F(AcceptanceTest, AnUntrustedCommandDoesNotRun) {
  plan({{"t", {}, "true"}});
  // r's command is added directly and is not in the plan file in the root.
  task(R"({"action":"add","id":"r","title":"R","accept":"touch ran"})");
  const std::string got = fails_text(R"({"action":"done","id":"r"})");
  EXPECT_TRUE(got.starts_with("task `r` has the acceptance command `touch ran`, but ")) << got;
  EXPECT_EQ(status("r"), "open");
  // The missing file shows the command was never run, not merely that its result was ignored.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

TEST_F(AcceptanceTest, ADeeplyNestedTaskIsReadWithinTheDepthLimit) {
  lorimet::core::entry::Value v;
  // A stored value nested 100,000 levels deep and never closed, put straight into the store
  // without going through the tool.
  v.value = lorimet::core::entry::Bytes("{\"maintenance\":" + std::string(100'000, '[') + "}");
  ASSERT_TRUE(db.put("main", "proj:task:deep", v).has_value());
  // done with a fork still finishes and reports done on such a record.
  EXPECT_EQ(task(R"({"action":"done","id":"deep","fork":"f"})")["status"], "done");
}

// This uses the base fixture with no root set, so nothing runs locally and the acceptance the
// client sends decides.
TEST_F(TaskToolTest, WithoutARootTheSentResultCounts) {
  task(R"({"action":"add","id":"t","title":"T","accept":"make test"})");
  // A failing report records a lesson built from its exit code and output.
  const Value failed = task(
      R"({"action":"done","id":"t","acceptance":{"command":"make test","exit_code":1,"output":"boom\n"}})");
  EXPECT_EQ(failed["accepted"], false);
  EXPECT_EQ(failed["lesson"]["lesson"], "acceptance failed for task t: `make test` exited 1: boom");
  // A passing report marks the task done.
  const Value passed = task(R"({"action":"done","id":"t","acceptance":{"command":"make test","exit_code":0}})");
  EXPECT_EQ(passed["accepted"], true);
  EXPECT_EQ(passed["status"], "done");
}

TEST(AcceptanceLesson, Outcomes) {
  struct Case {
    board::plans::Acceptance acceptance;
    std::string lesson;
  };
  // The lesson quotes the last line that is not blank, trimmed of CR and trailing spaces. An exit
  // code of nullopt reads "did not finish". A timeout takes precedence over exit code 9 and drops
  // the output. Runs of spaces and tabs collapse to one space.
  const Case cases[] = {
      {{.command = "c", .exit_code = 4, .output = "one\r\ntwo  \r\n\n \t\n"},
       "acceptance failed for task t: `c` exited 4: two"},
      {{.command = "c", .exit_code = std::nullopt, .output = "last"}, "acceptance failed for task t: `c` did not finish: last"},
      {{.command = "c", .exit_code = 9, .timed_out = true, .output = ""}, "acceptance failed for task t: `c` ran out of time"},
      {{.command = "c", .exit_code = 1, .output = "a   b\tc"}, "acceptance failed for task t: `c` exited 1: a b c"},
  };
  // Every case uses task id t.
  for (const Case& c : cases) EXPECT_EQ(acceptance_lesson("t", c.acceptance), c.lesson);
  const std::string long_output(1000, 'x');
  // 1000 characters of output give a lesson capped at exactly 300 characters.
  EXPECT_EQ(acceptance_lesson("t", {.command = "c", .exit_code = 1, .output = long_output}).size(), 300u);
}

}  // namespace
}  // namespace lorimet::tools::dispatch
