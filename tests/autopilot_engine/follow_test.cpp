// Following git in memory: the `follow` action's refusals, the branch step (switch, fork, the
// parent it forks from, what it ignores, a session's open autopilot fork), the detached note,
// git's merges, the saved cursor and the orphan check that `status` runs too.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "tests/autopilot_engine/fixture.hpp"

namespace lorimet_test {
namespace {

using lorimet::support::json::compact;
using namespace std::chrono_literals;

constexpr std::string_view kRequest =
    R"({{"action":"follow","namespace":"shop","session":"s-1","repo":"/r/.git","worktree":"/r/.git"{}}})";

std::string follow(std::string_view members) { return fmt::format(fmt::runtime(kRequest), members); }

std::string event_line(const lorimet::events::Event& e) {
  return fmt::format("{} {} | {} | {}", e.operation.value_or("-"), e.branch.value_or("-"),
                     e.detail.value_or("-"), e.ok);
}

class FollowTest : public EngineTest {
 public:
  SessionPtr s = session();
  FollowTest() { s->set_session_id("s-1"); }

  std::vector<std::string> event_lines() {
    std::vector<std::string> out;
    for (const auto& e : published()) out.push_back(event_line(e));
    return out;
  }
  std::vector<std::string> journal_lines() {
    std::vector<std::string> out;
    for (const auto& j : journal()) out.push_back(j.kind + " " + j.branch.value_or("-") + " | " + j.detail);
    return out;
  }
  std::vector<std::string> branches() { return lorimet::autopilot_engine::branch_names(db.branches()); }
  std::string error(std::string_view body) {
    auto r = post(body);
    EXPECT_FALSE(r.has_value()) << body;
    return r ? std::string("<no error>") : std::to_string(r.error().code) + " " + r.error().message;
  }
};

TEST_F(FollowTest, RefusedBeforeAnythingChanges) {
  s->autopilot()->detached_noted = true;
  put("main", "k", "v");
  fork("main", "topic");
  put("topic", "k", "changed");
  shared->sidecar.note_followed("/r/.git", "gone");
  fork("main", "gone");
  shared->sidecar.set_orphans("shop", {"kept"});
  const auto branches_before = branches();

  const std::string rest =
      R"("head":"branch","merges":[{"source":"topic","target":"main"}],"cursor":12,"git_branches":[])";
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"action":"follow","session":"s-1","repo":"r","worktree":"/r/.git"})", "400 the request needs `namespace`"},
      {R"({"action":"follow","namespace":"shop","repo":"r"})", "400 the request needs `session`"},
      {R"({"action":"follow","namespace":"shop","session":"","repo":"r","worktree":"w"})",
       "400 the request needs `session`"},
      {R"({"action":"follow","namespace":"shop","session":"s-1","repo":7,"worktree":"w"})",
       "400 the request needs `repo`"},
      {R"({"action":"follow","namespace":"shop","session":"s-1","repo":"r","cursor":12,"head":"detached"})",
       "400 the request needs `worktree`"},
      {R"({"action":"follow","namespace":"shop","session":"nobody","repo":"r","worktree":"w","head":"detached","cursor":12,"git_branches":[]})",
       "404 no such session"},
      {R"({"action":"follow","namespace":"shop","session":"nobody","repo":"r","worktree":"w","head":"branch"})",
       "404 no such session"},
      {follow("," + rest), "400 the request needs `branch`"},
      {follow(R"(,"branch":"",)" + rest), "400 the request needs `branch`"},
      {follow(R"(,"branch":null,)" + rest), "400 the request needs `branch`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.body), c.error) << c.body;

  EXPECT_TRUE(s->autopilot()->detached_noted);
  EXPECT_TRUE(notes(*s).empty());
  EXPECT_EQ(s->branch(), "main");
  EXPECT_EQ(branches(), branches_before);
  EXPECT_EQ(get("main", "k"), "v") << "the merge was not made";
  EXPECT_EQ(shared->sidecar.reflog_cursor("/r/.git"), std::nullopt);
  EXPECT_EQ(shared->sidecar.reflog_cursor("w"), std::nullopt);
  EXPECT_EQ(shared->sidecar.orphans("shop"), std::vector<std::string>{"kept"});
  EXPECT_TRUE(event_lines().empty());
  EXPECT_TRUE(journal_lines().empty());
}

struct BranchCase {
  std::string name;
  std::function<void(FollowTest&)> prepare;  // the store and the session before the request
  std::string members;                       // after the four required fields
  std::string notes;                         // the reply's notes, compact
  std::string branch;                        // the session's branch afterwards
  std::vector<std::string> events;
  std::vector<std::string> journal;
  std::vector<std::string> followed;  // the followed set of the repository afterwards
};

void PrintTo(const BranchCase& c, std::ostream* os) { *os << c.name; }

class FollowBranch : public FollowTest, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(FollowBranch, Table) {
  const BranchCase& c = GetParam();
  c.prepare(*this);
  notes(*s);
  published();
  const auto entries = journal().size();

  EXPECT_EQ(ok(follow(c.members)), R"({"notes":)" + c.notes + "}");
  std::string queued = "[";
  for (const auto& n : notes(*s)) queued += (queued.size() > 1 ? "," : "") + compact(n);
  EXPECT_EQ(queued + "]", c.notes) << "the session gets the same notes";
  EXPECT_EQ(s->branch(), c.branch);
  EXPECT_EQ(event_lines(), c.events);
  auto lines = journal_lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(entries));
  EXPECT_EQ(lines, c.journal);
  EXPECT_EQ(shared->sidecar.followed("/r/.git"), c.followed);
}

const auto nothing = [](FollowTest&) {};
constexpr const char* kNotFollowedNote =
    "git is on a branch whose name looks like a credential: memory does not follow it and stays on `main`";

INSTANTIATE_TEST_SUITE_P(
    Cases, FollowBranch,
    ::testing::Values(
        BranchCase{"SwitchesToAnExistingBranch", [](FollowTest& t) { t.fork("main", "topic"); },
                   R"(,"head":"branch","branch":"topic","from":"main")",
                   R"([{"kind":"follow","branch":"topic","note":"memory switched to `topic` with git"}])",
                   "topic",
                   {"follow topic | switched | true"},
                   {"follow topic | memory switched to `topic` with git"},
                   {"topic"}},
        BranchCase{"ForksFromTheBranchGitCameFrom",
                   [](FollowTest& t) {
                     t.fork("main", "dev");
                     t.put("dev", "k", "from dev");
                   },
                   R"(,"head":"branch","branch":"feat","from":"dev")",
                   R"([{"kind":"follow","branch":"feat","from":"dev","note":"memory forked `feat` from `dev` with git"}])",
                   "feat",
                   {"follow feat | forked from dev | true"},
                   {"follow feat | memory forked `feat` from `dev` with git"},
                   {"feat"}},
        BranchCase{"ForksFromTheCurrentBranchWhenFromIsNotInMemory", nothing,
                   R"(,"head":"branch","branch":"feat","from":"elsewhere")",
                   R"([{"kind":"follow","branch":"feat","from":"main","note":"memory forked `feat` from `main` with git"}])",
                   "feat",
                   {"follow feat | forked from main | true"},
                   {"follow feat | memory forked `feat` from `main` with git"},
                   {"feat"}},
        BranchCase{"NeverForksFromAnAutopilotFork",
                   [](FollowTest& t) {
                     t.fork("main", "autopilot/main/1");
                     t.fork("main", "dev");
                     t.s->set_branch("dev");
                   },
                   R"(,"head":"branch","branch":"feat","from":"autopilot/main/1")",
                   R"([{"kind":"follow","branch":"feat","from":"dev","note":"memory forked `feat` from `dev` with git"}])",
                   "feat",
                   {"follow feat | forked from dev | true"},
                   {"follow feat | memory forked `feat` from `dev` with git"},
                   {"feat"}},
        BranchCase{"OnAForkItForksFromTheForksParent",
                   [](FollowTest& t) {
                     t.fork("main", "autopilot/main/1");
                     t.s->set_branch("autopilot/main/1");
                   },
                   R"(,"head":"branch","branch":"feat")",
                   R"([{"kind":"follow","branch":"feat","from":"main","note":"memory forked `feat` from `main` with git"}])",
                   "feat",
                   {"follow feat | forked from main | true"},
                   {"follow feat | memory forked `feat` from `main` with git"},
                   {"feat"}},
        BranchCase{"OnAForkWhoseParentIsGoneItForksFromTheFork",
                   [](FollowTest& t) {
                     t.fork("main", "autopilot/gone/1");
                     t.s->set_branch("autopilot/gone/1");
                   },
                   R"(,"head":"branch","branch":"feat","from":null)",
                   R"([{"kind":"follow","branch":"feat","from":"autopilot/gone/1","note":"memory forked `feat` from `autopilot/gone/1` with git"}])",
                   "feat",
                   {"follow feat | forked from autopilot/gone/1 | true"},
                   {"follow feat | memory forked `feat` from `autopilot/gone/1` with git"},
                   {"feat"}},
        BranchCase{"AlreadyOnItRecordsItWithoutANote", nothing, R"(,"head":"branch","branch":"main")", "[]",
                   "main", {}, {}, {"main"}},
        BranchCase{"AutopilotForkNamesAreNotFollowed", [](FollowTest& t) { t.fork("main", "autopilot/main/1"); },
                   R"(,"head":"branch","branch":"autopilot/main/1")", "[]", "main", {}, {}, {}},
        BranchCase{"TheBarePrefixIsNotFollowed", nothing, R"(,"head":"branch","branch":"autopilot/")", "[]",
                   "main", {}, {}, {}},
        BranchCase{"NamesTheStoreRefusesAreNotFollowed", nothing,
                   R"(,"head":"branch","branch":"has space")", "[]", "main", {}, {}, {}},
        // A name a credential rule refuses, or one a record would withhold (a token by its look,
        // a name that gives a secret a value): never a memory branch, and the records say why
        // without it.
        BranchCase{"ATokenNamedBranchIsNotFollowed", nothing,
                   R"(,"head":"branch","branch":"ghp_aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uVwXyZ","from":"main")",
                   std::string(R"([{"kind":"follow","branch":"main","note":")") + kNotFollowedNote + R"("}])",
                   "main",
                   {"follow main | not followed: the git branch's name looks like a credential | false"},
                   {std::string("follow main | ") + kNotFollowedNote},
                   {}},
        BranchCase{"ARandomLookingBranchIsNotFollowed", nothing,
                   R"(,"head":"branch","branch":"fix/Zq8wX3vB6nM1kL4jH7gF2sD5aP9oI0uYt")",
                   std::string(R"([{"kind":"follow","branch":"main","note":")") + kNotFollowedNote + R"("}])",
                   "main",
                   {"follow main | not followed: the git branch's name looks like a credential | false"},
                   {std::string("follow main | ") + kNotFollowedNote},
                   {}},
        BranchCase{"ABranchGivingASecretAValueIsNotFollowed", nothing,
                   R"(,"head":"branch","branch":"ci/API_TOKEN=abc123")",
                   std::string(R"([{"kind":"follow","branch":"main","note":")") + kNotFollowedNote + R"("}])",
                   "main",
                   {"follow main | not followed: the git branch's name looks like a credential | false"},
                   {std::string("follow main | ") + kNotFollowedNote},
                   {}},
        BranchCase{"ABranchGivingASecretAValueWithADashIsNotFollowed", nothing,
                   R"(,"head":"branch","branch":"ci/PGPASSWORD-Harbor2025","from":"main")",
                   std::string(R"([{"kind":"follow","branch":"main","note":")") + kNotFollowedNote + R"("}])",
                   "main",
                   {"follow main | not followed: the git branch's name looks like a credential | false"},
                   {std::string("follow main | ") + kNotFollowedNote},
                   {}},
        BranchCase{"AUserAndPasswordBranchIsNotFollowed", nothing,
                   R"(,"head":"branch","branch":"user/bob%Kx7mQ2pR9vT","from":"main")",
                   std::string(R"([{"kind":"follow","branch":"main","note":")") + kNotFollowedNote + R"("}])",
                   "main",
                   {"follow main | not followed: the git branch's name looks like a credential | false"},
                   {std::string("follow main | ") + kNotFollowedNote},
                   {}},
        BranchCase{"ABranchAboutTokensIsFollowed", nothing,
                   R"(,"head":"branch","branch":"fix/refresh-token-expiry")",
                   R"([{"kind":"follow","branch":"fix/refresh-token-expiry","from":"main","note":"memory forked `fix/refresh-token-expiry` from `main` with git"}])",
                   "fix/refresh-token-expiry",
                   {"follow fix/refresh-token-expiry | forked from main | true"},
                   {"follow fix/refresh-token-expiry | memory forked `fix/refresh-token-expiry` from `main` with git"},
                   {"fix/refresh-token-expiry"}},
        BranchCase{"AFailedForkSaysSoAndStays",
                   [](FollowTest& t) {
                     t.gate->refuse([](const Record& r) -> std::optional<std::string> {
                       if (branch_of(r) == "feat") return std::string("the disk is full");
                       return std::nullopt;
                     });
                   },
                   R"(,"head":"branch","branch":"feat","from":"main")",
                   R"([{"kind":"follow","branch":"feat","note":"memory could not follow git to `feat`: the disk is full"}])",
                   "main",
                   {"follow feat | could not fork from main | false"},
                   {},
                   {}},
        // While a risky step's fork is open, git on the branch the fork protects leaves the
        // session on the fork: its writes must not land on the branch they were kept from.
        BranchCase{"GitOnTheBranchAnOpenForkProtectsKeepsTheFork",
                   [](FollowTest& t) {
                     t.fork("main", "topic");
                     t.s->set_branch("topic");
                     ASSERT_EQ(t.ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf x"})"),
                               R"({"sessions":1,"forked":["autopilot/topic/1"]})");
                   },
                   R"(,"head":"branch","branch":"topic","from":"main")", "[]", "autopilot/topic/1", {}, {},
                   {"topic"}},
        BranchCase{"AnOpenForkTheSessionLeftProtectsNothing",
                   [](FollowTest& t) {
                     t.fork("main", "topic");
                     t.s->set_branch("topic");
                     ASSERT_EQ(t.ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf x"})"),
                               R"({"sessions":1,"forked":["autopilot/topic/1"]})");
                     t.s->set_branch("main");
                   },
                   R"(,"head":"branch","branch":"topic")",
                   R"([{"kind":"follow","branch":"topic","note":"memory switched to `topic` with git"}])", "topic",
                   {"follow topic | switched | true"},
                   {"follow topic | memory switched to `topic` with git"},
                   {"topic"}},
        BranchCase{"GitElsewhereDuringARiskyStepIsFollowed",
                   [](FollowTest& t) {
                     t.fork("main", "other");
                     ASSERT_EQ(t.ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf x"})"),
                               R"({"sessions":1,"forked":["autopilot/main/1"]})");
                   },
                   R"(,"head":"branch","branch":"other")",
                   R"([{"kind":"follow","branch":"other","note":"memory switched to `other` with git"}])", "other",
                   {"follow other | switched | true"},
                   {"follow other | memory switched to `other` with git"},
                   {"other"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(FollowTest, AForkedBranchStartsFromItsParentsHead) {
  fork("main", "dev");
  put("dev", "k", "from dev");
  put("main", "k", "from main");
  ok(follow(R"(,"head":"branch","branch":"feat","from":"dev")"));
  EXPECT_EQ(get("feat", "k"), "from dev");
  EXPECT_EQ(get("main", "k"), "from main");
}

TEST_F(FollowTest, DetachedIsToldOncePerDetachment) {
  const std::string detached = R"({"kind":"detached","branch":"main","note":"git HEAD is detached; memory stays on `main`"})";
  EXPECT_EQ(ok(follow(R"(,"head":"detached")")), R"({"notes":[)" + detached + "]}");
  EXPECT_EQ(ok(follow(R"(,"head":"detached","branch":"ignored")")), R"({"notes":[]})");
  EXPECT_EQ(s->branch(), "main");
  // Back on a branch (the one memory is on: no note), then detached again: told again.
  EXPECT_EQ(ok(follow(R"(,"head":"branch","branch":"main")")), R"({"notes":[]})");
  EXPECT_EQ(ok(follow(R"(,"head":"detached")")), R"({"notes":[)" + detached + "]}");
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"autopilot main | detached HEAD | true",
                                                     "autopilot main | detached HEAD | true"}));
  EXPECT_EQ(journal_lines(), (std::vector<std::string>{
                                 "detached main | git HEAD is detached; memory stays on `main`",
                                 "detached main | git HEAD is detached; memory stays on `main`"}));
  EXPECT_EQ(notes(*s).size(), 2u);
}

TEST_F(FollowTest, AnUnknownHeadStillMergesSavesAndChecks) {
  s->autopilot()->detached_noted = true;
  int n = 0;
  for (const char* head : {R"("head":"unknown",)", R"("head":7,)", R"("head":null,)", ""}) {
    SCOPED_TRACE(head);
    const std::string topic = "t" + std::to_string(++n);
    fork("main", topic);
    put(topic, topic, "v");
    shared->sidecar.note_followed("/r/.git", topic);
    EXPECT_EQ(ok(follow("," + std::string(head) + R"("merges":[{"source":")" + topic +
                        R"(","target":"main"}],"cursor":)" + std::to_string(n) + R"(,"git_branches":["main"])")),
              R"({"notes":[{"kind":"merge","source":")" + topic +
                  R"(","target":"main","result":"fast-forward","note":"memory merged `)" + topic +
                  R"j(` into `main` with git (fast-forward)"}]})j");
    EXPECT_EQ(s->branch(), "main");
    EXPECT_EQ(get("main", topic), "v");
    EXPECT_EQ(shared->sidecar.reflog_cursor("/r/.git"), std::uint64_t(n));
    EXPECT_EQ(shared->sidecar.orphans("shop").back(), topic);
    EXPECT_TRUE(s->autopilot()->detached_noted);
  }
}

struct MergeCase {
  std::string name;
  std::function<void(FollowTest&)> prepare;
  std::string merges;
  std::string notes;
  std::vector<std::string> events;
  std::vector<std::string> journal;
  std::string main_k;  // the value of k on main afterwards
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class FollowMerges : public FollowTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(FollowMerges, Table) {
  const MergeCase& c = GetParam();
  put("main", "k", "base");
  c.prepare(*this);
  published();
  const auto entries = journal().size();
  EXPECT_EQ(ok(follow(R"(,"merges":)" + c.merges)), R"({"notes":)" + c.notes + "}");
  EXPECT_EQ(event_lines(), c.events);
  auto lines = journal_lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(entries));
  EXPECT_EQ(lines, c.journal);
  EXPECT_EQ(get("main", "k"), c.main_k);
  EXPECT_EQ(s->branch(), "main") << "merges move no session";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FollowMerges,
    ::testing::Values(
        MergeCase{"FastForward",
                  [](FollowTest& t) {
                    t.fork("main", "topic");
                    t.put("topic", "k", "topic");
                  },
                  R"([{"source":"topic","target":"main"}])",
                  R"j([{"kind":"merge","source":"topic","target":"main","result":"fast-forward","note":"memory merged `topic` into `main` with git (fast-forward)"}])j",
                  {"merge topic -> main | git merge topic | true"},
                  {"merge main | memory merged `topic` into `main` with git (fast-forward)"},
                  "topic"},
        MergeCase{"AlreadyUpToDate", [](FollowTest& t) { t.fork("main", "topic"); },
                  R"([{"source":"topic","target":"main"}])",
                  R"j([{"kind":"merge","source":"topic","target":"main","result":"already up to date","note":"memory merged `topic` into `main` with git (already up to date)"}])j",
                  {"merge topic -> main | git merge topic | true"},
                  {"merge main | memory merged `topic` into `main` with git (already up to date)"},
                  "base"},
        MergeCase{"AMergeCommit",
                  [](FollowTest& t) {
                    t.fork("main", "topic");
                    t.put("topic", "k", "topic");
                    t.put("main", "other", "x");
                  },
                  R"([{"source":"topic","target":"main"}])",
                  R"j([{"kind":"merge","source":"topic","target":"main","result":"merged","note":"memory merged `topic` into `main` with git (merged)"}])j",
                  {"merge topic -> main | git merge topic | true"},
                  {"merge main | memory merged `topic` into `main` with git (merged)"},
                  "topic"},
        MergeCase{"SixConflictingKeysFiveInTheText",
                  [](FollowTest& t) {
                    t.fork("main", "topic");
                    for (const char* key : {"a", "b", "c", "d", "e", "f"}) {
                      t.put("main", key, "main");
                      t.put("topic", key, "topic");
                    }
                    t.put("topic", "k", "topic");
                  },
                  R"([{"source":"topic","target":"main"}])",
                  R"([{"kind":"conflict","source":"topic","target":"main","conflicts":["a","b","c","d","e","f"],"note":"git merged `topic` into `main`, but memory conflicts on `a`, `b`, `c`, `d`, `e`: nothing changed","hint":"Look at the keys, then call lorimet_merge with source `topic`, target `main` and policy `ours` or `theirs`."}])",
                  {"autopilot topic -> main | conflict: topic into main | false"},
                  {"conflict main | git merged `topic` into `main`, but memory conflicts on `a`, `b`, `c`, `d`, `e`: nothing changed"},
                  "base"},
        MergeCase{"AFailedMergeSaysWhy",
                  [](FollowTest& t) {
                    t.fork("main", "topic");
                    t.put("topic", "k", "topic");
                    t.put("main", "other", "x");
                    t.gate->refuse([](const Record& r) -> std::optional<std::string> {
                      if (branch_of(r) == "main") return std::string("the disk is full");
                      return std::nullopt;
                    });
                  },
                  R"([{"source":"topic","target":"main"}])",
                  R"([{"kind":"merge","source":"topic","target":"main","note":"memory could not merge `topic` into `main`: the disk is full"}])",
                  {"merge topic -> main | git merge topic | false"},
                  {},
                  "base"},
        MergeCase{"PairsMemoryCannotMakeAreSkipped",
                  [](FollowTest& t) {
                    t.fork("main", "topic");
                    t.put("topic", "k", "topic");
                  },
                  R"([{"source":"nowhere","target":"main"},{"source":"topic","target":"nowhere"},{"source":"main","target":"main"},{"source":"topic"},{"source":1,"target":"main"},"topic",null,{"source":"topic","target":"main"}])",
                  R"j([{"kind":"merge","source":"topic","target":"main","result":"fast-forward","note":"memory merged `topic` into `main` with git (fast-forward)"}])j",
                  {"merge topic -> main | git merge topic | true"},
                  {"merge main | memory merged `topic` into `main` with git (fast-forward)"},
                  "topic"},
        MergeCase{"MergesNotAListAreNothing", nothing, R"({"source":"topic","target":"main"})", "[]", {}, {},
                  "base"},
        MergeCase{"InOrder",
                  [](FollowTest& t) {
                    t.fork("main", "a");
                    t.put("a", "k", "a");
                    t.fork("main", "b");
                  },
                  R"([{"source":"a","target":"b"},{"source":"b","target":"main"}])",
                  R"j([{"kind":"merge","source":"a","target":"b","result":"fast-forward","note":"memory merged `a` into `b` with git (fast-forward)"},{"kind":"merge","source":"b","target":"main","result":"fast-forward","note":"memory merged `b` into `main` with git (fast-forward)"}])j",
                  {"merge a -> b | git merge a | true", "merge b -> main | git merge b | true"},
                  {"merge b | memory merged `a` into `b` with git (fast-forward)",
                   "merge main | memory merged `b` into `main` with git (fast-forward)"},
                  "a"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FollowTest, TheHeadNoteComesBeforeTheMergeNotes) {
  fork("main", "topic");
  put("topic", "k", "v");
  const std::string reply = ok(follow(
      R"(,"head":"branch","branch":"topic","merges":[{"source":"topic","target":"main"}])"));
  EXPECT_LT(reply.find("switched"), reply.find("merged"));
}

TEST_F(FollowTest, TheCursorIsSavedOnlyAsANonNegativeInteger) {
  const struct {
    const char* cursor;
    std::optional<std::uint64_t> saved;
  } cases[] = {{"12", 12}, {"0", 0}, {"18446744073709551615", 18446744073709551615u}, {"-1", std::nullopt},
               {"1.5", std::nullopt}, {R"("12")", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    shared = lorimet::tools::Shared::in_memory();
    s->shared = shared;
    shared->sessions.add(s);
    ok(follow(std::string(R"(,"cursor":)") + c.cursor));
    EXPECT_EQ(shared->sidecar.reflog_cursor("/r/.git"), c.saved);
    const std::string answer = ok(R"({"action":"cursor","worktree":"/r/.git"})");
    EXPECT_EQ(answer, c.saved ? R"({"cursor":)" + std::to_string(*c.saved) + "}" : R"({"cursor":null})");
  }
  // A later, smaller cursor replaces a larger one.
  ok(follow(R"(,"cursor":90)"));
  ok(follow(R"(,"cursor":30)"));
  EXPECT_EQ(shared->sidecar.reflog_cursor("/r/.git"), 30u);
}

TEST_F(FollowTest, Orphans) {
  for (const char* name : {"a", "b", "c", "d"}) {
    fork("main", name);
    shared->sidecar.note_followed("/r/.git", name);
  }
  ASSERT_TRUE(db.discard("d"));  // followed, but memory no longer has it
  shared->sidecar.note_followed("/other/.git", "c");
  using V = std::vector<std::string>;
  const struct {
    const char* git_branches;  // the member's JSON; empty: no member
    V orphans;
  } steps[] = {
      {R"(["a","x",3])", V{"b", "c"}},
      {"", V{"b", "c"}},                 // no list: as it was
      {"null", V{"b", "c"}},             // an incomplete listing: as it was
      {R"("a")", V{"b", "c"}},           // not a list
      {R"(["a","b","c"])", V{}},         // git has them all again
      {"[]", V{"a", "b", "c"}},          // git has none: every followed branch memory has
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.git_branches);
    ok(follow(*step.git_branches ? std::string(R"(,"git_branches":)") + step.git_branches : std::string()));
    EXPECT_EQ(shared->sidecar.orphans("shop"), step.orphans);
  }
  EXPECT_EQ(shared->sidecar.orphans("other"), V{}) << "only the request's namespace";

  // `status` with a repository runs the same check first; without one it reads the list only.
  const std::string status = ok(R"({"action":"status","namespace":"shop","repo":"/r/.git","git_branches":["a","c"]})");
  EXPECT_NE(status.find(R"("orphans":[{"branch":"b")"), std::string::npos) << status;
  EXPECT_EQ(shared->sidecar.orphans("shop"), V{"b"});
  ok(R"({"action":"status","namespace":"shop","git_branches":["a","b","c"]})");
  EXPECT_EQ(shared->sidecar.orphans("shop"), V{"b"});
  ok(R"({"action":"status","namespace":"shop","repo":"/r/.git","git_branches":null})");
  EXPECT_EQ(shared->sidecar.orphans("shop"), V{"b"});
}

// A follow of a session waits for an autopilot step of that session under way: a fork made
// meanwhile would otherwise put the session back on the fork after git's branch was followed.
TEST_F(FollowTest, AFollowWaitsForAForkOfTheSameSession) {
  gate->hold_fork("autopilot/main/1");
  auto forking = std::async(std::launch::async, [&] {
    return ok(R"({"action":"fork","client":"claude-code","namespace":"shop","rule":"rm","command":"rm -rf x"})");
  });
  gate->wait_held(1);
  auto following = std::async(std::launch::async, [&] { return ok(follow(R"(,"head":"branch","branch":"feat")")); });
  EXPECT_EQ(following.wait_for(200ms), std::future_status::timeout);
  gate->hold(nullptr);
  EXPECT_EQ(forking.get(), R"({"sessions":1,"forked":["autopilot/main/1"]})");
  EXPECT_EQ(following.get(),
            R"({"notes":[{"kind":"follow","branch":"feat","from":"main","note":"memory forked `feat` from `main` with git"}]})");
  EXPECT_EQ(s->branch(), "feat");
}

}  // namespace
}  // namespace lorimet_test
