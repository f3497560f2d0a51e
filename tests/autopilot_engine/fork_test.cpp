// Forking before a risky step: fork names, what a session is told, events and the journal, edit
// sweeps, sessions that share a fork, and forks asked for at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tests/autopilot_engine/fixture.hpp"

namespace lorimet_test {
namespace {

using lorimet::support::json::compact;
using namespace std::chrono_literals;

// The command has a double space; the tests below expect "rm -rf build" in notes, events and the
// open fork's action, so runs of whitespace in a command are collapsed to single spaces before it
// is reported.
constexpr std::string_view kForkRm =
    R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm  -rf build"})";

class ForkTest : public EngineTest {};

// One row of the naming table: the session's branch, the branches already in the store, the fork
// name the request must produce, and the parent recorded on the open fork.
struct NameCase {
  std::string branch;                 // the session's branch (created first unless "main")
  std::vector<std::string> existing;  // branches made before the request
  std::string fork;
  std::string parent;
};

class ForkNames : public EngineTest, public ::testing::WithParamInterface<NameCase> {};

// Each row creates `existing` from main, opens a session on `branch`, sends one fork request, and
// checks the reply, the session's new branch and the parent.
TEST_P(ForkNames, FirstFreeNumberAfterTheBase) {
  const NameCase& c = GetParam();
  for (const std::string& name : c.existing) fork("main", name);
  auto s = session("claude-code", "shop", c.branch);
  EXPECT_EQ(ok(kForkRm), fmt::format(R"({{"sessions":1,"forked":["{}"]}})", c.fork));
  EXPECT_EQ(s->branch(), c.fork);
  ASSERT_TRUE(open_fork(*s));
  EXPECT_EQ(open_fork(*s)->parent, c.parent);
}

// The third row shows that the number is the lowest free one, not one past the highest: with only
// autopilot/main/2 taken, the fork is autopilot/main/1. The last two rows show that forking from a
// fork takes its name from the base `main`, while the parent stays the branch the session was
// actually on.
INSTANTIATE_TEST_SUITE_P(
    Table, ForkNames,
    ::testing::Values(NameCase{"main", {}, "autopilot/main/1", "main"},
                      NameCase{"main", {"autopilot/main/1", "autopilot/main/2"}, "autopilot/main/3", "main"},
                      NameCase{"main", {"autopilot/main/2"}, "autopilot/main/1", "main"},
                      NameCase{"main", {"autopilot/other/1"}, "autopilot/main/1", "main"},
                      // From a fork: named after the branch the chain started from.
                      NameCase{"autopilot/main/3", {"autopilot/main/3"}, "autopilot/main/1", "autopilot/main/3"},
                      NameCase{"feature/x", {"feature/x"}, "autopilot/feature/x/1", "feature/x"}));

// The command here also contains a newline, which reaches the note and the open fork as a single
// space. Memory written on main before the fork must be readable on the fork.
TEST_F(ForkTest, TheSessionMovesToTheForkAndIsToldSo) {
  auto s = session();
  put("main", "k", "before");
  EXPECT_EQ(ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm  -rf\nbuild","tool_use_id":"toolu_1"})"),
            R"({"sessions":1,"forked":["autopilot/main/1"]})");
  EXPECT_EQ(get("autopilot/main/1", "k"), "before");

  const auto n = notes(*s);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(compact(n[0]),
            R"~({"kind":"fork","fork":"autopilot/main/1","parent":"main","rule":"rm","note":"memory forked to `autopilot/main/1` before `rm -rf build` (rule: rm)"})~");
  const auto fork = open_fork(*s);
  ASSERT_TRUE(fork);
  // The open fork keeps the request's tool_use_id and marks the fork as one made for a command
  // rather than for edits.
  EXPECT_EQ(*fork, (lorimet::autopilot::OpenFork{.fork = "autopilot/main/1",
                                                  .parent = "main",
                                                  .rule = "rm",
                                                  .action = "rm -rf build",
                                                  .tool_use_id = "toolu_1",
                                                  .kind = lorimet::autopilot::ForkKind::Command}));

  const auto e = published();
  ASSERT_EQ(e.size(), 1u);
  // Events are published under the autopilot's own client name, not the client that asked. The
  // detail reads "rule: command".
  EXPECT_EQ(e[0].client, "lorimet-autopilot");
  EXPECT_EQ(e[0].namespace_, "shop");
  EXPECT_EQ(e[0].operation, "fork");
  EXPECT_EQ(e[0].branch, "autopilot/main/1");
  EXPECT_EQ(e[0].detail, "rm: rm -rf build");
  EXPECT_TRUE(e[0].ok);
  EXPECT_FALSE(e[0].key || e[0].error);

  const auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].kind, "fork");
  EXPECT_EQ(j[0].branch, "autopilot/main/1");
  EXPECT_EQ(j[0].detail, "memory forked to `autopilot/main/1` before `rm -rf build` (rule: rm)");
  // The journal entry carries the same sentence as the session's note, plus a timestamp.
  EXPECT_FALSE(j[0].time.empty());

  // The client's writes now land on the fork.
  ASSERT_TRUE(s->call("lorimet_put", json(R"({"key":"k","value":"after"})")));
  EXPECT_EQ(get("autopilot/main/1", "k"), "after");
  EXPECT_EQ(get("main", "k"), "before");
}

// A second risky step while a fork is still open makes no new fork. The reply lists nothing, the
// session gets a "protected" note naming the existing fork, and no event or journal entry is
// added.
TEST_F(ForkTest, AnOpenForkProtectsTheNextStepUntilItIsGone) {
  auto s = session();
  ok(kForkRm);
  // Reading notes and events here drains the first fork's output, so the checks below see only
  // what the second request produced.
  notes(*s);
  published();
  EXPECT_EQ(ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"git-reset","command":"git reset --hard"})"),
            R"({"sessions":1,"forked":[]})");
  EXPECT_EQ(compact(notes(*s)),
            R"([{"kind":"protected","fork":"autopilot/main/1","note":"already protected by fork `autopilot/main/1`; `git reset --hard` runs on it"}])");
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_FALSE(db.has_branch("autopilot/main/2"));

  // The agent discards the fork itself: it protects nothing any more, and the next step forks.
  ASSERT_TRUE(s->call("lorimet_discard", json(R"({"name":"autopilot/main/1"})")));
  EXPECT_EQ(s->branch(), "main");
  EXPECT_EQ(ok(kForkRm), R"({"sessions":1,"forked":["autopilot/main/1"]})");
  EXPECT_EQ(note_kinds(*s), std::vector<std::string>{"fork"});
}

// A fork that fails leaves the session on its branch with no open fork. It publishes an event with
// ok false that names the branch it tried, gives the session a "fork" note without a fork name,
// and writes nothing to the journal.
TEST_F(ForkTest, AFailedForkLeavesTheSessionWhereItWas) {
  // A 250-character branch is accepted, but "autopilot/" plus that name plus "/1" is rejected as
  // an invalid branch name.
  const std::string base(250, 'b');  // a valid branch, but its fork's name is too long
  fork("main", base);
  auto s = session("claude-code", "shop", base);
  EXPECT_EQ(ok(kForkRm), R"({"sessions":1,"forked":[]})");
  EXPECT_EQ(s->branch(), base);
  EXPECT_FALSE(open_fork(*s));
  const std::string tried = "autopilot/" + base + "/1";
  const auto n = notes(*s);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(compact(n[0]),
            compact(Value{{"kind", "fork"},
                          {"note", "autopilot could not fork memory before `rm -rf build`: " +
                                       lorimet::core::error::Error(lorimet::core::error::Error::InvalidBranchName{tried}).to_string()}}));
  const auto e = published();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].operation, "fork");
  EXPECT_EQ(e[0].branch, tried);
  EXPECT_EQ(e[0].detail, "rm: rm -rf build");
  EXPECT_FALSE(e[0].ok);
  EXPECT_TRUE(journal().empty());

  // A store that cannot write its journal fails the fork the same way.
  auto t = session("claude-code", "elsewhere");
  // Every journal record is refused, so the failure comes from the store's journal, not from the
  // name. The separate namespace keeps session `s` out of this request.
  gate->refuse([](const Record&) { return std::optional<std::string>("disk full"); });
  EXPECT_EQ(ok(R"({"action":"fork","client":"claude-code","namespace":"elsewhere","rule":"rm","command":"rm x"})"),
            R"({"sessions":1,"forked":[]})");
  EXPECT_EQ(notes(*t)[0]["note"], "autopilot could not fork memory before `rm x`: " +
                                      lorimet::core::error::Error(lorimet::core::error::Error::Journal{"disk full"}).to_string());
  EXPECT_EQ(t->branch(), "main");
}

// One request reaches every session of the same client in the same namespace. Sessions in another
// namespace, with no client, or from another client are left alone.
TEST_F(ForkTest, SessionsOfOneClientShareTheRequest) {
  auto a = session();
  auto b = session();
  auto c = session();
  auto other_ns = session("claude-code", "other");
  auto nameless = session(std::nullopt, "shop");
  auto other_client = session("codex-mcp-client", "shop");
  {
    auto dropped = session();
    // Removing the session from the fixture's list before the block ends keeps it out of the
    // count, which is 3 and not 4.
    sessions.pop_back();
  }
  // `c` is already protected by a fork of its own.
  fork("main", "autopilot/main/1");
  c->set_branch("autopilot/main/1");
  // Setting `open` directly makes `c` look as if it had already forked. It is still counted among
  // the 3 sessions but gets "protected" instead of a new fork, so `a` and `b` take /2 and /3,
  // since /1 exists.
  c->autopilot()->open = lorimet::autopilot::OpenFork{.fork = "autopilot/main/1", .parent = "main", .rule = "rm", .action = "rm a", .tool_use_id = std::nullopt};

  EXPECT_EQ(ok(kForkRm), R"({"sessions":3,"forked":["autopilot/main/2","autopilot/main/3"]})");
  EXPECT_EQ(note_kinds(*a), (std::vector<std::string>{"fork", "shared"}));
  EXPECT_EQ(note_kinds(*b), (std::vector<std::string>{"fork", "shared"}));
  const auto cn = notes(*c);
  ASSERT_EQ(cn.size(), 2u);
  EXPECT_EQ(cn[0]["kind"], "protected");
  EXPECT_EQ(compact(cn[1]),
            R"({"kind":"shared","sessions":3,"note":"3 sessions of this client in this project share this fork and settle together; one session per project is the intended use"})");
  for (auto& untouched : {other_ns, nameless, other_client}) {
    EXPECT_TRUE(notes(*untouched).empty());
    EXPECT_EQ(untouched->branch(), "main");
  }

  std::vector<std::string> ops;
  for (const auto& e : published()) ops.push_back(*e.operation + " " + e.detail.value_or(""));
  // The two forks are published one event each. The protection of `c` publishes nothing, and a
  // third event reports that 3 sessions share the request.
  EXPECT_EQ(ops, (std::vector<std::string>{"fork rm: rm -rf build", "fork rm: rm -rf build",
                                           "autopilot 3 sessions share a fork"}));
}

// The limit read from max_files, in sample rows: missing, negative, fractional, quoted, or null
// gives the default 5; "0" gives 1; "2" gives 2. For each row, exactly `limit` distinct files pass
// without a fork, and the next one forks.
TEST_F(ForkTest, MaxFilesTable) {
  const struct {
    std::string given;  // the member as JSON, or empty for none
    int limit;
  } cases[] = {{"", 5}, {"2", 2}, {"0", 1}, {"-3", 5}, {"2.5", 5}, {R"("7")", 5}, {"null", 5}, {"1", 1}};
  int row = 0;
  for (const auto& c : cases) {
    // A namespace per row keeps each row's session and its edited files apart from the others.
    const std::string ns = fmt::format("row{}", row++);
    auto s = session("claude-code", ns);
    const std::string max = c.given.empty() ? "" : R"(,"max_files":)" + c.given;
    for (int file = 1; file <= c.limit + 1; ++file) {
      const std::string reply = ok(fmt::format(
          R"({{"action":"edit","client":"claude-code","namespace":"{}","file":"f{}"{}}})", ns, file, max));
      if (file <= c.limit) {
        EXPECT_EQ(reply, R"({"sessions":1,"forked":[]})") << c.given << " file " << file;
      } else {
        EXPECT_NE(reply, R"({"sessions":1,"forked":[]})") << c.given;
      }
    }
    const auto fork = open_fork(*s);
    ASSERT_TRUE(fork) << c.given;
    // For limit 2 this reads "edits to 3 files, past the limit of 2".
    EXPECT_EQ(fork->action, fmt::format("edits to {} files, past the limit of {}", c.limit + 1, c.limit));
    EXPECT_EQ(fork->rule, "edits");
    EXPECT_EQ(fork->kind, lorimet::autopilot::ForkKind::Edit);
  }
}

// With max_files 2, only distinct files count. The second "a" does not advance the sweep, so "c"
// is the third distinct file and forks, and that fork keeps c's tool_use_id.
TEST_F(ForkTest, AnEditSweepForksOncePastItsLimit) {
  auto s = session();
  auto edit = [&](std::string file) {
    return ok(fmt::format(
        R"({{"action":"edit","client":"claude-code","namespace":"shop","file":"{}","max_files":2,"tool_use_id":"e-{}"}})",
        file, file));
  };
  EXPECT_EQ(edit("a"), R"({"sessions":1,"forked":[]})");
  EXPECT_EQ(edit("b"), R"({"sessions":1,"forked":[]})");
  EXPECT_EQ(edit("a"), R"({"sessions":1,"forked":[]})");
  EXPECT_EQ(edit("c"), R"({"sessions":1,"forked":["autopilot/main/1"]})");
  // While the edit fork is open, later files are still added to the `edited` set, but they make no
  // new fork and no note.
  EXPECT_EQ(edit("d"), R"({"sessions":1,"forked":[]})");
  EXPECT_EQ(edit("e"), R"({"sessions":1,"forked":[]})");
  EXPECT_EQ(s->autopilot()->edited, (std::set<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(open_fork(*s)->tool_use_id, "e-c");
  EXPECT_EQ(note_kinds(*s), std::vector<std::string>{"fork"}) << "later edits are recorded silently";
  EXPECT_EQ(journal().size(), 1u);
}

// Edits count per session. With limit 1, the first file forks nothing. The second forks each of
// the two sessions onto its own branch, and both are told that they share the request.
TEST_F(ForkTest, EditsForkEverySessionOfTheClientAndTellThemTheyShare) {
  auto a = session();
  auto b = session();
  const std::string edit = R"({"action":"edit","client":"claude-code","namespace":"shop","file":"x","max_files":1})";
  EXPECT_EQ(ok(edit), R"({"sessions":2,"forked":[]})");
  EXPECT_TRUE(published().empty()) << "no fork, no shared notice";
  EXPECT_EQ(ok(R"({"action":"edit","client":"claude-code","namespace":"shop","file":"y","max_files":1})"),
            R"({"sessions":2,"forked":["autopilot/main/1","autopilot/main/2"]})");
  EXPECT_EQ(note_kinds(*a), (std::vector<std::string>{"fork", "shared"}));
  EXPECT_EQ(note_kinds(*b), (std::vector<std::string>{"fork", "shared"}));
}

// Two overlapping fork requests for one session (a client runs shell commands in parallel): the
// second waits for the first and finds the session protected.
TEST_F(ForkTest, OverlappingForksOfOneSessionMakeOneFork) {
  auto s = session();
  // The fork named autopilot/main/1 is paused inside the store. wait_held blocks until the first
  // request is parked there, so the second one is sent while the first is still in progress.
  gate->hold_fork("autopilot/main/1");
  std::string first, second;
  std::thread one([&] { first = ok(kForkRm); });
  gate->wait_held(1);
  std::thread two([&] {
    second = ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf dist"})");
  });
  std::this_thread::sleep_for(100ms);  // the second request reaches the session meanwhile
  // Releasing the hold lets the first fork finish. The second request then finds the session
  // protected and reports no fork.
  gate->hold(nullptr);
  one.join();
  two.join();

  EXPECT_EQ(first, R"({"sessions":1,"forked":["autopilot/main/1"]})");
  EXPECT_EQ(second, R"({"sessions":1,"forked":[]})");
  EXPECT_FALSE(db.has_branch("autopilot/main/2"));
  EXPECT_EQ(note_kinds(*s), (std::vector<std::string>{"fork", "protected"}));
  EXPECT_EQ(open_fork(*s)->fork, "autopilot/main/1");
  EXPECT_EQ(s->branch(), "autopilot/main/1");
}

// Two clients fork `main` at once: the one that loses the first free name takes the next.
TEST_F(ForkTest, TwoClientsForkingMainAtOnceBothGetAFork) {
  auto a = session("claude-code");
  auto b = session("codex-mcp-client");
  gate->hold_fork("autopilot/main/1");
  std::string first, second;
  std::thread one([&] { first = ok(kForkRm); });
  gate->wait_held(1);
  // The second fork waits in the store's writer queue behind the first one's record.
  std::thread two([&] {
    second = ok(R"({"action":"fork","client":"codex","namespace":"shop","rule":"rm","command":"rm x"})");
  });
  while (db.queued() < 2) std::this_thread::yield();
  gate->hold(nullptr);
  one.join();
  two.join();
  EXPECT_EQ(first, R"({"sessions":1,"forked":["autopilot/main/1"]})");
  EXPECT_EQ(second, R"({"sessions":1,"forked":["autopilot/main/2"]})");
  EXPECT_EQ(a->branch(), "autopilot/main/1");
  EXPECT_EQ(b->branch(), "autopilot/main/2");
}

// Many clients and sessions forking and settling at once: every fork is recorded by exactly one
// session and settled, and no branch is left behind.
TEST_F(ForkTest, ManyClientsForkAndSettleAtOnce) {
  // Four clients each fork and settle 20 times in parallel. Even iterations settle as failed and
  // odd ones as passed.
  const std::vector<std::string> clients{"claude-code", "codex-mcp-client", "opencode", "Zed"};
  for (const auto& c : clients) session(c, "shop");
  std::vector<std::thread> threads;
  for (const auto& c : clients)
    threads.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) {
        ok(fmt::format(R"({{"action":"fork","client":"{}","namespace":"shop","rule":"rm","command":"rm {}"}})", c, i));
        ok(fmt::format(R"({{"action":"settle","client":"{}","namespace":"shop","outcome":"{}"}})", c,
                       i % 2 ? "passed" : "failed"));
      }
    });
  for (auto& t : threads) t.join();
  // Only one branch remains, `main`, so settling removes the fork whether the outcome passed or
  // failed, and no concurrent pair left a branch behind.
  EXPECT_EQ(db.branches().size(), 1u);
  for (const auto& s : sessions) {
    EXPECT_EQ(s->branch(), "main");
    EXPECT_FALSE(open_fork(*s));
  }
}

}  // namespace
}  // namespace lorimet_test
