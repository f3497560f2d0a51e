// Settling an open fork: each outcome in each situation the store can be in, what the session,
// the bus and the journal are told, the lesson a failed step leaves, and settles that overlap
// other requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "app/autopilot_engine/texts.hpp"
#include "app/guard/secrets.hpp"
#include "app/upkeep/lessons.hpp"
#include "tests/autopilot_engine/fixture.hpp"

namespace lorimet_test::settle_test {
namespace {

using lorimet::support::json::compact;
using namespace std::chrono_literals;

constexpr std::string_view kFork = "autopilot/main/1";
const std::string kToken = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";

std::optional<std::string> refuse_on(const Record& r, std::string_view branch, std::uint8_t tag) {
  if (r.tag() == tag && branch_of(r) == branch) return std::string("the disk is full");
  return std::nullopt;
}
constexpr std::uint8_t kCommitTag = 1, kDiscardTag = 3, kMoveTag = 4;

std::string journal_error() {
  return lorimet::core::error::Error(lorimet::core::error::Error::Journal{"the disk is full"}).to_string();
}

struct SettleCase {
  std::string name;
  // Run after the session's fork of `rm -rf build` is open (tool use "t1"), before the settle.
  std::function<void(EngineTest&, EngineTest::Session&)> prepare;
  std::string request;  // members after action, client, namespace
  std::string result;   // compact JSON
  std::string note;     // compact JSON
  std::vector<std::string> events;   // "operation branch | detail | ok [| key]"
  std::vector<std::string> journal;  // "kind branch | detail"
  std::string session_branch;        // afterwards
  bool fork_stays = false;
  // Where another client's session that had checked the fork out ends up; by default where the
  // settled session does.
  std::optional<std::string> bystander = std::nullopt;
};

std::string event_line(const lorimet::events::Event& e) {
  std::string line = fmt::format("{} {} | {} | {}", e.operation.value_or("-"), e.branch.value_or("-"),
                                 e.detail.value_or("-"), e.ok);
  if (e.key) line += " | " + *e.key;
  return line;
}

class Settling : public EngineTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(Settling, Table) {
  const SettleCase& c = GetParam();
  auto s = session();
  auto bystander = session("codex-mcp-client", "other");
  ASSERT_EQ(ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf build","tool_use_id":"t1"})"),
            R"({"sessions":1,"forked":["autopilot/main/1"]})");
  bystander->set_branch(std::string(kFork));  // another client that checked the fork out
  s->autopilot()->edited = {"a", "b"};
  c.prepare(*this, *s);
  notes(*s);
  published();
  const auto journal_before = journal().size();

  const auto reply = ok(R"({"action":"settle","client":"claude-code","namespace":"shop",)" + c.request + "}");
  EXPECT_EQ(reply, R"({"settled":[)" + c.result + "]}");
  const auto n = notes(*s);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(compact(n[0]), c.note);

  std::vector<std::string> events;
  for (const auto& e : published()) {
    EXPECT_EQ(e.client, "lorimet-autopilot");
    EXPECT_EQ(e.namespace_, "shop");
    events.push_back(event_line(e));
  }
  EXPECT_EQ(events, c.events);
  std::vector<std::string> journal_lines;
  const auto entries = journal();
  for (std::size_t i = journal_before; i < entries.size(); ++i)
    journal_lines.push_back(entries[i].kind + " " + entries[i].branch.value_or("-") + " | " + entries[i].detail);
  EXPECT_EQ(journal_lines, c.journal);

  EXPECT_EQ(s->branch(), c.session_branch);
  EXPECT_EQ(db.has_branch(kFork), c.fork_stays);
  EXPECT_EQ(bystander->branch(), c.bystander.value_or(c.session_branch));
  EXPECT_FALSE(open_fork(*s)) << "the settled fork is no longer open";
  EXPECT_TRUE(s->autopilot()->edited.empty());
}

const std::string kMergedNote =
    R"({"kind":"settled","fork":"autopilot/main/1","result":"merged","into":"main","note":"`rm -rf build` worked (exit 0): memory merged `autopilot/main/1` into `main`"})";

const std::vector<SettleCase> kSettleCases = {
    {"UpToDate", [](EngineTest&, EngineTest::Session&) {}, R"("outcome":"passed")",
     R"({"fork":"autopilot/main/1","result":"merged","into":"main"})", kMergedNote,
     {"merge autopilot/main/1 -> main | exit 0 | true"},
     {"merged main | `rm -rf build` worked (exit 0): memory merged `autopilot/main/1` into `main`"},
     "main"},
    {"FastForwardWithACheck",
     [](EngineTest& t, EngineTest::Session& s) {
       ASSERT_TRUE(s.call("lorimet_put", json(R"({"key":"k","value":"from the fork"})")));
     },
     R"("outcome":"passed","tool_use_id":"t1","check":"cargo   test\n--all","exit_code":0)",
     R"({"fork":"autopilot/main/1","result":"merged","into":"main"})",
     R"({"kind":"settled","fork":"autopilot/main/1","result":"merged","into":"main","note":"`rm -rf build` worked (`cargo test --all` passed): memory merged `autopilot/main/1` into `main`"})",
     {"merge autopilot/main/1 -> main | `cargo test --all` passed | true"},
     {"merged main | `rm -rf build` worked (`cargo test --all` passed): memory merged `autopilot/main/1` into `main`"},
     "main"},
    {"MergeCommit",
     [](EngineTest& t, EngineTest::Session& s) {
       t.put(kFork, "a", "fork");
       t.put("main", "b", "main");
     },
     R"("outcome":"passed","check":null)", R"({"fork":"autopilot/main/1","result":"merged","into":"main"})",
     kMergedNote, {"merge autopilot/main/1 -> main | exit 0 | true"},
     {"merged main | `rm -rf build` worked (exit 0): memory merged `autopilot/main/1` into `main`"},
     "main"},
    {"SevenConflictingKeys",
     [](EngineTest& t, EngineTest::Session&) {
       for (char k = 'a'; k <= 'g'; ++k) {
         t.put(kFork, std::string(1, k), "fork");
         t.put("main", std::string(1, k), "main");
       }
     },
     R"("outcome":"passed")",
     R"({"fork":"autopilot/main/1","result":"conflict","conflicts":["a","b","c","d","e","f","g"]})",
     R"({"kind":"settled","fork":"autopilot/main/1","result":"conflict","conflicts":["a","b","c","d","e","f","g"],)"
     R"("note":"`rm -rf build` worked, but memory on `autopilot/main/1` conflicts with `main` on `a`, `b`, `c`, `d`, `e`: the fork is kept, nothing changed",)"
     R"("hint":"Look at the keys, then call lorimet_merge with source `autopilot/main/1`, target `main` and policy `ours` or `theirs`, and lorimet_discard the fork."})",
     {"autopilot autopilot/main/1 -> main | conflict: autopilot/main/1 into main | false"},
     {"conflict autopilot/main/1 | `rm -rf build` worked, but memory on `autopilot/main/1` conflicts with `main` on `a`, `b`, `c`, `d`, `e`: the fork is kept, nothing changed"},
     "autopilot/main/1", true},
    {"MergeRefusedByTheStore",
     [](EngineTest& t, EngineTest::Session&) {
       t.put(kFork, "a", "fork");
       t.gate->refuse([](const Record& r) { return refuse_on(r, "main", kMoveTag); });
     },
     R"("outcome":"passed")",
     R"({"fork":"autopilot/main/1","result":"error","error":")" + journal_error() + R"("})",
     R"({"kind":"settled","fork":"autopilot/main/1","result":"error","note":"memory could not merge `autopilot/main/1` into `main`: )" +
         journal_error() + R"("})",
     {"merge autopilot/main/1 -> main | - | false"}, {}, "autopilot/main/1", true},
    {"Failed",
     [](EngineTest& t, EngineTest::Session&) { t.put(kFork, "a", "fork"); },
     R"("outcome":"failed","check":"make test","exit_code":2,"last_line":"  boom\t now ")",
     R"({"fork":"autopilot/main/1","result":"discarded","lesson":"autopilot: `rm -rf build` (rule: rm) failed make test, exit 2: boom now"})",
     R"({"kind":"settled","fork":"autopilot/main/1","result":"discarded","lesson":"autopilot: `rm -rf build` (rule: rm) failed make test, exit 2: boom now",)"
     R"("lesson_key":"shop:lesson:00000001","note":"`rm -rf build` failed: memory fork `autopilot/main/1` discarded, lesson kept on `main`"})",
     {"lesson main | - | true | shop:lesson:00000001", "discard autopilot/main/1 | rm: rm -rf build | true"},
     {"discarded autopilot/main/1 | `rm -rf build` failed: memory fork `autopilot/main/1` discarded, lesson kept on `main`"},
     "main"},
    {"FailedLessonRefusedByTheStore",
     [](EngineTest& t, EngineTest::Session&) {
       t.gate->refuse([](const Record& r) { return refuse_on(r, "main", kCommitTag); });
     },
     R"("outcome":"failed")",
     R"({"fork":"autopilot/main/1","result":"discarded","lesson":"autopilot: `rm -rf build` (rule: rm) failed"})",
     R"({"kind":"settled","fork":"autopilot/main/1","result":"discarded","lesson":"autopilot: `rm -rf build` (rule: rm) failed","lesson_key":null,)"
     R"("note":"`rm -rf build` failed: memory fork `autopilot/main/1` discarded, but the lesson could not be written on `main`: )" +
         journal_error() + R"("})",
     {"lesson main | could not be written: " + journal_error() + " | false",
      "discard autopilot/main/1 | rm: rm -rf build | true"},
     {"discarded autopilot/main/1 | `rm -rf build` failed: memory fork `autopilot/main/1` discarded, but the lesson could not be written on `main`: " +
      journal_error()},
     "main"},
    {"FailedDiscardRefused",
     [](EngineTest& t, EngineTest::Session&) {
       t.gate->refuse([](const Record& r) { return refuse_on(r, std::string(kFork), kDiscardTag); });
     },
     R"("outcome":"failed","timed_out":true,"timeout_seconds":30,"exit_code":137)",
     R"({"fork":"autopilot/main/1","result":"error","error":")" + journal_error() +
         R"(","lesson":"autopilot: `rm -rf build` (rule: rm) failed, timed out after 30 s"})",
     R"({"kind":"settled","fork":"autopilot/main/1","result":"error","lesson":"autopilot: `rm -rf build` (rule: rm) failed, timed out after 30 s",)"
     R"("lesson_key":"shop:lesson:00000001","note":"`rm -rf build` failed, but fork `autopilot/main/1` could not be discarded: )" +
         journal_error() + R"("})",
     {"lesson main | - | true | shop:lesson:00000001", "discard autopilot/main/1 | rm: rm -rf build | false"},
     {"discarded autopilot/main/1 | `rm -rf build` failed, but fork `autopilot/main/1` could not be discarded: " + journal_error()},
     "main", true},
    {"None", [](EngineTest&, EngineTest::Session&) {}, R"("outcome":"none","tool_use_id":null)",
     R"({"fork":"autopilot/main/1","result":"kept"})",
     R"({"kind":"settled","fork":"autopilot/main/1","result":"kept","parent":"main","note":"fork `autopilot/main/1` kept: no check is configured to judge `rm -rf build`; merge it with lorimet_merge into `main`, or discard it with a lesson"})",
     {"autopilot autopilot/main/1 | kept: no check configured | true"},
     {"kept autopilot/main/1 | fork `autopilot/main/1` kept: no check is configured to judge `rm -rf build`; merge it with lorimet_merge into `main`, or discard it with a lesson"},
     "autopilot/main/1", true},
    // Someone deleted the fork already (another settle, or a person): the session that still
    // works on it is moved to the parent; nothing else is reported.
    {"Gone", [](EngineTest& t, EngineTest::Session&) { ASSERT_TRUE(t.db.discard(kFork)); },
     R"("outcome":"passed")", R"({"fork":"autopilot/main/1","result":"gone"})",
     R"({"kind":"settled","fork":"autopilot/main/1","result":"gone","note":"fork `autopilot/main/1` is already gone; nothing to settle"})",
     {}, {}, "main", false, std::string(kFork)},
    {"GoneFailed", [](EngineTest& t, EngineTest::Session&) { ASSERT_TRUE(t.db.discard(kFork)); },
     R"("outcome":"failed")", R"({"fork":"autopilot/main/1","result":"gone"})",
     R"({"kind":"settled","fork":"autopilot/main/1","result":"gone","note":"fork `autopilot/main/1` is already gone; nothing to settle"})",
     {}, {}, "main", false, std::string(kFork)},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, Settling, ::testing::ValuesIn(kSettleCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, ADeletedParentSettlesIntoTheDefaultBranch) {
  fork("main", "feature");
  auto s = session("claude-code", "shop", "feature");
  ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm x"})");
  put("autopilot/feature/1", "k", "v");
  ASSERT_TRUE(db.discard("feature"));
  EXPECT_EQ(ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"passed"})"),
            R"({"settled":[{"fork":"autopilot/feature/1","result":"merged","into":"main"}]})");
  EXPECT_EQ(get("main", "k"), "v");
  EXPECT_EQ(s->branch(), "main");

  // Failed, with the parent gone: the lesson goes where lessons from that fork go, the
  // messages name the default branch.
  fork("main", "topic");
  s->set_branch("topic");
  ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm y"})");
  ASSERT_TRUE(db.discard("topic"));
  notes(*s);
  ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"failed"})");
  EXPECT_EQ(notes(*s)[0]["note"], "`rm y` failed: memory fork `autopilot/topic/1` discarded, lesson kept on `main`");
  EXPECT_EQ(s->branch(), "main");
}

TEST_F(EngineTest, SettlingMatchesTheToolUse) {
  auto a = session();
  auto b = session();
  ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm x","tool_use_id":"t1"})");
  ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"none","tool_use_id":"t1"})");
  EXPECT_FALSE(open_fork(*a));
  EXPECT_FALSE(open_fork(*b));
  // `b`'s fork is tied to another tool use, `a`'s to none.
  b->autopilot()->open = lorimet::autopilot::OpenFork{.fork = "autopilot/main/2", .parent = "main", .rule = "rm",
                                                      .action = "rm z", .tool_use_id = "t2"};
  a->autopilot()->open = lorimet::autopilot::OpenFork{.fork = "autopilot/main/1", .parent = "main", .rule = "rm",
                                                      .action = "rm x", .tool_use_id = std::nullopt};
  EXPECT_EQ(ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"none","tool_use_id":"t2"})"),
            R"({"settled":[{"fork":"autopilot/main/2","result":"kept"}]})");
  EXPECT_TRUE(open_fork(*a)) << "a fork without a tool use is settled only by a settle without one";
  EXPECT_EQ(ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"none"})"),
            R"({"settled":[{"fork":"autopilot/main/1","result":"kept"}]})");
}

TEST(LessonLine, Table) {
  const lorimet::autopilot::OpenFork fork{.fork = "autopilot/main/1", .parent = "main", .rule = "rm",
                                          .action = "rm -rf build", .tool_use_id = std::nullopt};
  const std::string head = "autopilot: `rm -rf build` (rule: rm) failed";
  const std::string long_check = std::string(70, 'c');
  const struct {
    std::string request;
    std::string lesson;
  } cases[] = {
      {"{}", head},
      {"[]", head},
      {R"({"check":"make   test"})", head + " make test"},
      {R"({"check":")" + long_check + R"("})", head + " " + std::string(60, 'c')},
      {R"({"check":")" + std::string(100, 'c') + R"("})", head + " " + std::string(60, 'c')},
      {R"({"check":7,"exit_code":1})", head + ", exit 1"},
      {R"({"timed_out":true,"timeout_seconds":30,"exit_code":137})", head + ", timed out after 30 s"},
      {R"({"timed_out":true,"timeout_seconds":-1,"exit_code":137})", head + ", timed out"},
      {R"({"timed_out":true,"exit_code":137})", head + ", timed out"},
      {R"({"timed_out":"yes","exit_code":137})", head + ", exit 137"},
      {R"({"timed_out":false,"timeout_seconds":30,"exit_code":0})", head + ", exit 0"},
      {R"({"exit_code":-1})", head + ", exit -1"},
      {R"({"exit_code":-9223372036854775808})", head + ", exit -9223372036854775808"},
      {R"({"exit_code":9223372036854775807})", head + ", exit 9223372036854775807"},
      {R"({"exit_code":9223372036854775808})", head},
      {R"({"exit_code":2.5})", head},
      {R"({"exit_code":"2"})", head},
      {R"({"exit_code":null})", head},
      {R"({"last_line":" \t boom   went\tthe  build \n"})", head + ": boom went the build"},
      {R"({"last_line":" \t "})", head},
      {R"({"last_line":""})", head},
      {R"({"last_line":")" + std::string(120, 'x') + R"("})", head + ": " + std::string(100, 'x')},
      {R"({"last_line":")" + std::string(99, 'x') + "\u00e9\u00e9" + R"("})", head + ": " + std::string(99, 'x') + "\u00e9"},
      {R"({"check":"t","timed_out":true,"timeout_seconds":1,"last_line":"killed"})", head + " t, timed out after 1 s: killed"},
  };
  for (const auto& c : cases) EXPECT_EQ(lorimet::autopilot_engine::lesson_line(fork, json(c.request)), c.lesson) << c.request;
}

TEST(ConflictList, FirstFiveInBackquotes) {
  using lorimet::autopilot_engine::conflict_list;
  EXPECT_EQ(conflict_list({}), "");
  EXPECT_EQ(conflict_list({"a"}), "`a`");
  EXPECT_EQ(conflict_list({"a", "b", "c", "d", "e", "f"}), "`a`, `b`, `c`, `d`, `e`");
}

// A risky step that starts while the previous fork of its session is still being merged waits
// for the settle, then gets a fork of its own that stays open.
TEST_F(EngineTest, AForkDuringASlowSettleKeepsItsRecord) {
  auto s = session();
  ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf build","tool_use_id":"t1"})");
  put(kFork, "k", "v");
  gate->hold([](const Record& r) { return r.tag() == kMoveTag && branch_of(r) == "main"; });
  std::string settled, forked;
  std::thread settle([&] {
    settled = ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"passed","tool_use_id":"t1"})");
  });
  gate->wait_held(1);
  std::thread next([&] {
    forked = ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf dist","tool_use_id":"t2"})");
  });
  std::this_thread::sleep_for(100ms);
  gate->hold(nullptr);
  settle.join();
  next.join();

  EXPECT_EQ(settled, R"({"settled":[{"fork":"autopilot/main/1","result":"merged","into":"main"}]})");
  EXPECT_EQ(forked, R"({"sessions":1,"forked":["autopilot/main/1"]})");
  const auto open = open_fork(*s);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->action, "rm -rf dist");
  EXPECT_EQ(open->tool_use_id, "t2");
  EXPECT_EQ(s->branch(), "autopilot/main/1");
  EXPECT_TRUE(db.has_branch(kFork));
  EXPECT_EQ(get("main", "k"), "v");
}

// The client's turn ends with a settle that names no tool use: an edit sweep without a fork
// starts afresh, so edits of one turn never add up with those of the next.
TEST_F(EngineTest, ASettleWithoutAToolUseEndsTheEditSweep) {
  auto s = session();
  auto edit = [&](std::string file) {
    return ok(R"({"action":"edit","client":"claude-code","namespace":"shop","max_files":5,"file":")" + file + "\"}");
  };
  for (std::string f : {"a", "b", "c", "d", "e"}) edit(f);
  EXPECT_EQ(ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"none","tool_use_id":"t9"})"),
            R"({"settled":[]})");
  EXPECT_EQ(s->autopilot()->edited.size(), 5u) << "a settle for one tool use leaves the sweep";
  EXPECT_EQ(ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"none","tool_use_id":null})"),
            R"({"settled":[]})");
  EXPECT_TRUE(s->autopilot()->edited.empty());
  EXPECT_EQ(edit("f"), R"({"sessions":1,"forked":[]})") << "a sixth file hours later is a new sweep";
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(journal().empty());
}

// A credential in the command, the check or the step's output is withheld where the request
// enters: the note, the open fork, the events, the journal and the lesson keep the step without
// the secret, and the lesson is kept.
TEST_F(EngineTest, ACredentialIsWithheldAndTheLessonKept) {
  const std::string m(lorimet::guard::secrets::kWithheld);
  auto s = session();
  ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"curl","command":"curl -H 'x: )" +
     kToken + R"(' https://x"})");
  const std::string action = "curl -H 'x: " + m + "' https://x";
  EXPECT_EQ(open_fork(*s)->action, action);
  ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"failed","check":"GH=)" +
     kToken + R"( make test","exit_code":1,"last_line":"token )" + kToken + R"( rejected"})");
  const std::string lesson = "autopilot: `" + action + "` (rule: curl) failed GH=" + m +
                             " make test, exit 1: token " + m + " rejected";
  auto lessons = lorimet::upkeep::lessons::recent(db, "main", "shop", 10);
  ASSERT_TRUE(lessons);
  ASSERT_EQ(lessons->size(), 1u);
  EXPECT_EQ((*lessons)[0]["lesson"], lesson);

  std::string told;
  for (const Value& n : notes(*s)) told += compact(n);
  for (const auto& e : published()) told += e.detail.value_or("") + e.branch.value_or("");
  for (const auto& j : journal()) told += j.detail;
  EXPECT_NE(told.find(lesson), std::string::npos) << told;
  EXPECT_NE(told.find("memory forked to `autopilot/main/1` before `" + action + "` (rule: curl)"),
            std::string::npos) << told;
  EXPECT_EQ(told.find(kToken.substr(4, 12)), std::string::npos) << told;

  // Pieces that pass alone can meet in the lesson ("token" ending the check, a random-looking
  // last line after it): the lesson is kept without the output line.
  ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf build"})");
  ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"failed","check":"echo token","last_line":"Ab3dEf7hIj2lMn9pQr1s"})");
  lessons = lorimet::upkeep::lessons::recent(db, "main", "shop", 10);
  ASSERT_EQ(lessons->size(), 2u);
  EXPECT_EQ((*lessons)[0]["lesson"], "autopilot: `rm -rf build` (rule: rm) failed echo token");
  EXPECT_FALSE(db.has_branch("autopilot/main/1"));
}

TEST_F(EngineTest, LessonsAreCountedForTheWriter) {
  session();
  ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm x"})");
  ok(R"({"action":"settle","client":"claude-code","namespace":"shop","outcome":"failed"})");
  EXPECT_EQ(shared->sidecar.stats("shop")["projects"]["shop"]["lorimet-autopilot"]["lessons_recorded"], 1u);
}

}  // namespace
}  // namespace lorimet_test::settle_test
