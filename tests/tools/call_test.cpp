// The call pipeline: the dispatch frame, the call's events, the seen record, the fact check, the
// additions to the result, and the credential gate. Handlers are stubs plugged into a session's
// handler table.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/tools/session.hpp"
#include "app/tools/table.hpp"
#include "support/json_read.hpp"
#include "tests/common/published.hpp"

namespace lorimet::tools::dispatch::call_test {
namespace {

using lorimet::core::db::Db;
using support::json::Value;

// Parses the text; on failure it records a non-fatal expectation naming the text and returns a
// default Value, so the test goes on and fails at a later check instead of crashing.
Value json(std::string_view text) {
  auto v = support::json_read::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Only the bytes are set from the text; every other field of the entry keeps its default.
lorimet::core::entry::Value value(std::string_view text) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(text);
  return v;
}

// What a stub handler saw.
struct Seen {
  // The branch argument the most recent stub call received; each call overwrites it.
  std::string branch;
  // Counts calls across every handler installed through `answer`, so a zero proves that no handler
  // ran at all.
  int calls = 0;
};

// Each test gets a fresh database with a "main" branch, an event bus with one subscription, and an
// empty handler table that all of its sessions share.
class CallTest : public ::testing::Test {
 protected:
  Db db = Db::build("main");
  std::shared_ptr<events::Events> bus = std::make_shared<events::Events>();
  // Declared after `bus` on purpose: members initialise in declaration order, so `subscribe` runs
  // on a bus that already exists. The subscription is taken before any session exists, so every
  // event a test publishes reaches it.
  events::Subscription sub = bus->subscribe();
  std::shared_ptr<Handlers> table = std::make_shared<Handlers>();
  Seen seen;

  // A session with an event hook and the test's handler table.
  std::shared_ptr<Session> session() {
    // The bus and the table are attached after creation; a session built with `create` alone has
    // no event hook (see the bare session below).
    auto s = Session::create(db);
    s->events = bus;
    s->handlers = table;
    return s;
  }

  // A handler that records the branch it got and answers `result`.
  void answer(const std::string& tool, Value result) {
    (*table)[tool] = [this, result](Session&, const std::string& branch, const Args&) -> Result<Value> {
      seen.branch = branch;
      ++seen.calls;
      return result;
    };
  }
  void fail(const std::string& tool, ToolError error) {
    (*table)[tool] = [error](Session&, const std::string&, const Args&) -> Result<Value> {
      // The handler fails every time with the given error and touches no `seen` state.
      return std::unexpected(error);
    };
  }

  // The tests rely on each read returning only the events published since the previous read, since
  // they count events call by call.
  std::vector<events::Event> events() { return lorimet_test::published(sub); }
  // The one event a call published.
  events::Event only_event() {
    // A missing event yields a default Event, so the field checks that follow fail instead of
    // indexing an empty vector.
    auto all = events();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? events::Event{} : all[0];
  }
};

TEST_F(CallTest, UnknownToolsFailBeforeAnyArgumentIsRead) {
  auto s = session();
  // Without the prefix the name is unknown as well. The event's operation keeps the name's case
  // ("Put"), so names are matched case-sensitively.
  for (const char* name : {"lorimet_Put", "put"}) {
    SCOPED_TRACE(name);
    // `branch` is a number here, which would fail its type check. Getting UnknownTool instead
    // shows that the name is checked first, yet the event still carries the key argument "k".
    auto r = s->call(name, json(R"({"branch":5,"key":"k"})"));
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().get_if<ToolError::UnknownTool>(), nullptr);
    EXPECT_EQ(r.error().text(), ToolError::unknown_tool(name).text());
    EXPECT_TRUE(r.error().text().ends_with("lorimet_handoff, lorimet_diff"));
    const auto e = only_event();
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, r.error().text());
    EXPECT_EQ(e.operation, std::string_view(name) == "put" ? "put" : "Put");
    EXPECT_EQ(e.key, "k");
  }
  // A tool of the table without a handler is unknown too.
  auto r = s->call("lorimet_get", json("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<ToolError::UnknownTool>(), nullptr);
  EXPECT_EQ(only_event().operation, "get");
  // "lorimet_" is removed as often as it leads.
  EXPECT_FALSE(s->call("lorimet_lorimet_x", json("{}")).has_value());
  EXPECT_EQ(only_event().operation, "x");
}

TEST_F(CallTest, TheBranchArgument) {
  auto s = session();
  // Every listed tool gets a handler, so any failure below comes from the argument check rather
  // than from an unknown tool.
  for (std::string_view name : tools::names()) answer(std::string(name), json("{}"));
  for (std::string_view name : tools::names()) {
    SCOPED_TRACE(std::string(name));
    auto r = s->call(name, json(R"({"branch":5,"action":"list"})"));
    // The wrongly typed branch is rejected before the handler runs, which is why `seen.calls`
    // stays 0 for every tool.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "`branch` must be a string, got 5");
    EXPECT_EQ(seen.calls, 0);
    const auto e = only_event();
    EXPECT_FALSE(e.ok);
    // For these four tools the event carries no branch at all; for every other tool it carries the
    // session's current branch, "main".
    if (name == "lorimet_fork" || name == "lorimet_checkout" || name == "lorimet_discard" ||
        name == "lorimet_merge")
      EXPECT_EQ(e.branch, std::nullopt);
    else
      EXPECT_EQ(e.branch, "main");
  }
  // "work" need not exist in the database, because the stub never touches it.
  s->set_branch("work");
  // A null `branch` counts as absent and falls back to the session's branch; a string overrides
  // it, and the event records whichever branch was used.
  ASSERT_TRUE(s->call("lorimet_get", json(R"({"branch":null})")).has_value());
  EXPECT_EQ(seen.branch, "work");
  ASSERT_TRUE(s->call("lorimet_get", json(R"({"branch":"other"})")).has_value());
  EXPECT_EQ(seen.branch, "other");
  EXPECT_EQ(events().back().branch, "other");
}

// Each case's event is turned into JSON, stripped of its varying members, and compared as compact
// text, so both the members and their order are fixed.
TEST_F(CallTest, TheCallEvent) {
  auto s = session();
  s->set_writer("claude-code");
  s->set_namespace("home");
  struct Case {
    const char* name;
    const char* args;
    const char* result;  // nullptr: the handler fails with a message
    const char* want;    // the event's JSON members after "client_id" ... "error", compact
  };
  // For list, the key is the prefix and the `namespace` argument does not reach the event, while
  // handoff's argument does, even an invalid one. A non-string namespace falls back to "home". For
  // task, the operation is the action: a `held_by` makes the event fail with "held by …", which
  // overrides the reopened wording. For done without acceptance, the detail depends on whether
  // `reason` exists. For merge, the branch is "source -> target", with the session's branch as the
  // default target; a non-string source drops the branch. For fork, the branch is the new name.
  const Case cases[] = {
      {"lorimet_get", R"({"key":"k"})", "{}",
       R"({"namespace":"home","operation":"get","key":"k","branch":"main","ok":true})"},
      {"lorimet_list", R"({"prefix":"p:","namespace":"shop"})", "{}",
       R"({"namespace":"home","operation":"list","key":"p:","branch":"main","ok":true})"},
      {"lorimet_handoff", R"({"namespace":"Not Valid"})", R"({"key":"x:handoff:1"})",
       R"({"namespace":"Not Valid","operation":"handoff","key":"x:handoff:1","branch":"main","ok":true})"},
      {"lorimet_resume", R"({"namespace":7})", "[1]",
       R"({"namespace":"home","operation":"resume","branch":"main","ok":true})"},
      {"lorimet_task", R"({"action":"claim","id":"3"})", R"({"claimed":false,"held_by":"bob"})",
       R"({"namespace":"home","operation":"claim","branch":"main","detail":"held by bob","ok":false})"},
      {"lorimet_task", R"({"action":5})", R"({"claimed":true})",
       R"({"namespace":"home","operation":"task","branch":"main","ok":true})"},
      {"lorimet_task", R"({"action":"done"})", R"({"accepted":false,"reason":"conflict"})",
       R"({"namespace":"home","operation":"done","branch":"main","detail":"not merged; reopened","ok":false})"},
      {"lorimet_task", R"({"action":"done"})", R"({"accepted":false})",
       R"({"namespace":"home","operation":"done","branch":"main","detail":"acceptance failed; reopened","ok":false})"},
      // Another holder kept the task: nothing was reopened, whatever the command did.
      {"lorimet_task", R"({"action":"done"})", R"({"changed":false,"accepted":false,"held_by":"x"})",
       R"({"namespace":"home","operation":"done","branch":"main","detail":"held by x","ok":false})"},
      {"lorimet_merge", R"({"source":"src"})", "{}",
       R"({"namespace":"home","operation":"merge","branch":"src -> main","ok":true})"},
      {"lorimet_merge", R"({"source":"src","target":"dev"})", "{}",
       R"({"namespace":"home","operation":"merge","branch":"src -> dev","ok":true})"},
      {"lorimet_merge", R"({"source":1,"target":"dev"})", "{}",
       R"({"namespace":"home","operation":"merge","ok":true})"},
      {"lorimet_fork", R"({"name":"f","branch":"main"})", "{}",
       R"({"namespace":"home","operation":"fork","branch":"f","ok":true})"},
      {"lorimet_discard", R"({"name":null})", "{}",
       R"({"namespace":"home","operation":"discard","ok":true})"},
      {"lorimet_delete", R"({"key":"k","branch":"dev"})", nullptr,
       R"({"namespace":"home","operation":"delete","key":"k","branch":"dev","ok":false,"error":"boom"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // A null result selects the failing stub, whose message becomes the event's error ("boom").
    if (c.result)
      answer(c.name, json(c.result));
    else
      fail(c.name, ToolError::message("boom"));
    (void)s->call(c.name, json(c.args));
    Value e = json(only_event().json());
    // The writer set as "claude-code" appears as the client "Claude Code".
    EXPECT_EQ(e["client"], "Claude Code");
    // These members are removed so that the rest can be compared as exact compact text.
    for (const char* drop : {"schema", "time", "kind", "client", "client_id"}) e.erase(drop);
    EXPECT_EQ(support::json::compact(e), c.want);
  }
}

// A renewal still gets its result additions and its seen record, but publishes no event, whether
// it succeeds or fails.
TEST_F(CallTest, LeaseRenewalsPublishNothing) {
  auto s = session();
  s->set_writer("ann");
  answer("lorimet_task", json(R"({"renewed":true})"));
  auto r = s->call("lorimet_task", json(R"({"action":"renew","id":"1"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["current_branch"], "main");
  // No namespace was set, so the record is filed under "default".
  EXPECT_TRUE(s->shared->sidecar.last_seen("default", "ann", "main").has_value());
  fail("lorimet_task", ToolError::message("no lease"));
  EXPECT_FALSE(s->call("lorimet_task", json(R"({"action":"renew"})")).has_value());
  EXPECT_TRUE(events().empty());
}

TEST_F(CallTest, RefusedWritesNameTheRuleAndNoKey) {
  auto s = session();
  (*table)["lorimet_put"] = [](Session& self, const std::string&, const Args& a) -> Result<Value> {
    auto key = req_str(a, "key");
    auto text = req_str(a, "value");
    // Each label names the argument its text came from; a match reports that label as
    // `found()->field`.
    const guard::secrets::Field fields[] = {{"key", *key}, {"value", *text}};
    if (auto gate = self.refuse_secrets(a, fields); !gate) return std::unexpected(gate.error());
    return json(R"({"key":"k","commit":"x"})");
  };
  // The value matches the "aws-access-key" rule, so the write is refused. The refusal event names
  // the rule in its detail and leaves out the key.
  auto r = s->call("lorimet_put", json(R"({"key":"k","value":"id AKIAQ7W2E9R4T1Y6U3I8"})"));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().found(), nullptr);
  const auto e = only_event();
  EXPECT_EQ(e.detail, "secret refused: aws-access-key");
  EXPECT_EQ(e.key, std::nullopt);
  EXPECT_EQ(e.error, r.error().text());

  // Allowed, the write goes through and the event names its key.
  ASSERT_TRUE(s->call("lorimet_put", json(R"({"key":"k","value":"id AKIAQ7W2E9R4T1Y6U3I8",
                                             "allow_secret":"aws-access-key"})"))
                  .has_value());
  EXPECT_EQ(only_event().key, "k");

  // A refusal that is not a match has no detail.
  auto unknown = s->call("lorimet_put", json(R"({"key":"k","value":"v","allow_secret":"nope"})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().get_if<ToolError::Refusal>(), nullptr);
  const auto u = only_event();
  EXPECT_EQ(u.detail, std::nullopt);
  EXPECT_EQ(u.key, std::nullopt);
}

// The gate is called directly on the session, without going through dispatch.
TEST_F(CallTest, CredentialGate) {
  auto s = session();
  const std::string aws = "AKIAQ7W2E9R4T1Y6U3I8";
  // Built to match the "github-token" rule, as the assertions below confirm.
  const std::string github = "ghp_" + std::string(36, 'a') + "Z9";
  // A wrongly typed override fails before any field is looked at, even a matching one.
  const guard::secrets::Field secret[] = {{"value", aws}};
  // The type of `allow_secret` is checked before any field is scanned: the number 5 yields a plain
  // Message error even though the field would match a rule.
  auto typed = s->refuse_secrets(json(R"({"allow_secret":5})"), secret);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().text(), "`allow_secret` must be a string, got 5");
  EXPECT_NE(typed.error().get_if<ToolError::Message>(), nullptr);

  // The fields are scanned in order. "plain" matches nothing, so "meta.a" is reported first, as
  // github-token.
  const guard::secrets::Field two[] = {{"key", "plain"}, {"meta.a", github}, {"meta.b", aws}};
  auto first = s->refuse_secrets(json("{}"), two);
  ASSERT_FALSE(first.has_value());
  ASSERT_NE(first.error().found(), nullptr);
  EXPECT_EQ(first.error().found()->rule, "github-token");
  EXPECT_EQ(first.error().found()->field, "meta.a");
  // Allowing github-token exempts only that rule, so the scan goes on and reports the
  // aws-access-key match in "meta.b".
  auto skipped = s->refuse_secrets(json(R"({"allow_secret":"github-token"})"), two);
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().found()->rule, "aws-access-key");
  // A null override counts as absent, and an empty field list always passes.
  EXPECT_TRUE(s->refuse_secrets(json(R"({"allow_secret":null})"), std::span<const guard::secrets::Field>{})
                  .has_value());
}

// A task result can cause further events after the call's own event. These come from its `lesson`,
// from a flag built from `similar` and `conflicts`, and from `now_ready`.
TEST_F(CallTest, LessonFlagAndReadyEvents) {
  auto s = session();
  s->set_namespace("home");
  struct Case {
    const char* args;
    const char* result;
    std::vector<const char*> want;  // operation|key|branch|detail of the further events
  };
  // An object lesson gives its key and branch; a string or null lesson gives an empty lesson
  // event. Flags need a result key. A first string in `similar` gives "same value as c"; an empty
  // `similar` plus a conflict with `by` gives "decided differently on x". The ready keys are
  // namespace:task:id, taking the namespace argument over the session's, skipping non-string ids,
  // and taking the branch from the `branch` argument.
  const Case cases[] = {
      {"{}", R"({"lesson":{"key":"home:lesson:1","branch":"main"}})",
       {"lesson|home:lesson:1|main|"}},
      {"{}", R"({"lesson":"text"})", {"lesson|||"}},
      {"{}", R"({"key":"a","branch":"b","similar":["c","d"],"conflicts":[{"branch":"x"}]})",
       {"flag|a|b|same value as c"}},
      {"{}", R"({"key":"a","similar":[1],"conflicts":[{"branch":"x"}]})", {}},
      {"{}", R"({"key":"a","similar":[],"conflicts":[{"branch":"x","by":"y"}]})",
       {"flag|a||decided differently on x"}},
      {"{}", R"({"similar":"c","conflicts":[{"by":"y"}]})", {}},
      {R"({"namespace":"shop"})", R"({"now_ready":["4",5,"6"]})",
       {"ready|shop:task:4|main|", "ready|shop:task:6|main|"}},
      {R"({"branch":"dev"})", R"({"now_ready":["4"],"lesson":null})",
       {"lesson|||", "ready|home:task:4|dev|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    answer("lorimet_task", json(c.result));
    ASSERT_TRUE(s->call("lorimet_task", json(c.args)).has_value());
    auto all = events();
    // all[0] is the call's own event; the further events follow it, lessons before ready events.
    ASSERT_EQ(all.size(), c.want.size() + 1);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto& e = all[i + 1];
      EXPECT_TRUE(e.ok);
      EXPECT_EQ(e.error, std::nullopt);
      // The further events share the namespace of the call's own event.
      EXPECT_EQ(e.namespace_, all[0].namespace_);
      EXPECT_EQ(fmt::format("{}|{}|{}|{}", e.operation.value_or(""), e.key.value_or(""),
                            e.branch.value_or(""), e.detail.value_or("")),
                c.want[i]);
    }
  }
  // A failed call or one that answers no object has no further events.
  answer("lorimet_task", json(R"(["lesson"])"));
  ASSERT_TRUE(s->call("lorimet_task", json("{}")).has_value());
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(CallTest, ResultAdditions) {
  auto s = session();
  // The handler returns a stale `current_branch` in the middle of its object.
  answer("lorimet_get", json(R"({"key":"k","current_branch":"stale","z":1})"));
  auto r = s->call("lorimet_get", json("{}"));
  ASSERT_TRUE(r.has_value());
  // Replaced in place when the handler already had it; no notes queued, no "autopilot".
  EXPECT_EQ(support::json::compact(*r), R"({"key":"k","current_branch":"main","z":1})");

  (*table)["lorimet_checkout"] = [](Session& self, const std::string&, const Args&) -> Result<Value> {
    self.set_branch("feature");
    return json(R"({"branch":"feature"})");
  };
  // Queued notes go out as "autopilot" on the next object result and are then cleared, as the
  // following get shows.
  s->autopilot()->notes = {"one", json(R"({"two":2})")};
  // The handler switches the session's branch, so `current_branch` reports "feature", the branch
  // after the call, not "main", the branch it started on.
  r = s->call("lorimet_checkout", json(R"({"name":"feature"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(support::json::compact(*r),
            R"({"branch":"feature","current_branch":"feature","autopilot":["one",{"two":2}]})");
  r = s->call("lorimet_get", json("{}"));
  EXPECT_EQ(support::json::compact(*r), R"({"key":"k","current_branch":"feature","z":1})");

  // A result that is no object gets neither key, and the notes wait.
  s->autopilot()->notes = {"later"};
  answer("lorimet_branches", json(R"(["main"])"));
  r = s->call("lorimet_branches", json("{}"));
  // The array result gets no additions, so "later" stays queued and is delivered by the next
  // object result.
  EXPECT_EQ(support::json::compact(*r), R"(["main"])");
  r = s->call("lorimet_get", json("{}"));
  EXPECT_EQ((*r)["autopilot"], json(R"(["later"])"));
  // A failure keeps them too.
  s->autopilot()->notes = {"kept"};
  fail("lorimet_get", ToolError::message("no"));
  EXPECT_FALSE(s->call("lorimet_get", json("{}")).has_value());
  // A failed call leaves the queued note untouched.
  EXPECT_EQ(s->autopilot()->notes.size(), 1u);
}

TEST_F(CallTest, WhatASessionWithoutWriterRootOrHookSkips) {
  // A fact result with a source list and a `recorded` member.
  const char* fact = R"({"key":"home:fact","sources":["a.txt"],"recorded":null})";
  answer("lorimet_get", json(fact));
  // This session has no writer, no root and no event hook, but it still gets `current_branch`
  // appended.
  auto bare = Session::create(db);
  bare->handlers = table;
  auto r = bare->call("lorimet_get", json("{}"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(support::json::compact(*r),
            R"({"key":"home:fact","sources":["a.txt"],"recorded":null,"current_branch":"main"})");
  // With no hook, nothing is published, nothing is recorded as seen, and no fact is counted.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(bare->shared->sidecar.data().seen.size(), 0u);
  EXPECT_EQ(bare->shared->sidecar.stats(std::nullopt)["total"]["facts_unverified"], 0u);

  // With a root the result's facts are checked and filed for this client.
  auto s = session();
  s->set_writer("ann");
  // With a root set, the facts are checked: `fact` becomes "unverified", `recorded` is removed,
  // and `current_branch` stays last.
  s->root = std::filesystem::path(::testing::TempDir());
  r = s->call("lorimet_get", json("{}"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["fact"], "unverified");
  EXPECT_FALSE(r->contains("recorded"));
  EXPECT_EQ(r->back(), "main");
  // The fact is counted under project "default" for writer "ann".
  EXPECT_EQ(s->shared->sidecar.stats("default")["projects"]["default"]["ann"]["facts_unverified"], 1u);
  auto all = events();
  // A second event, "fact", follows the call's own event, carrying the key and the verdict.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].operation, "fact");
  EXPECT_EQ(all[1].key, "home:fact");
  EXPECT_EQ(all[1].detail, "unverified");
}

TEST_F(CallTest, SeenRecord) {
  auto s = session();
  s->set_writer("ann");
  s->set_namespace("home");
  ASSERT_TRUE(db.put("main", "a", value("1")).has_value());
  // After one put, main's head has seq 1, so the seen record should show that commit at seq 1.
  const auto head = *db.head("main");
  answer("lorimet_get", json("{}"));

  ASSERT_TRUE(s->call("lorimet_get", json("{}")).has_value());
  auto last = s->shared->sidecar.last_seen("home", "ann", "main");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->commit, head.to_hex());
  EXPECT_EQ(last->seq, 1u);

  // The call's own namespace when usable, else the session's; the "branch" argument.
  ASSERT_TRUE(db.fork("main", "dev").has_value());
  // A usable namespace argument is used as it is; the invalid "B A D" falls back to the session's
  // "home".
  ASSERT_TRUE(s->call("lorimet_get", json(R"({"namespace":"shop","branch":"dev"})")).has_value());
  EXPECT_TRUE(s->shared->sidecar.last_seen("shop", "ann", "dev").has_value());
  ASSERT_TRUE(s->call("lorimet_get", json(R"({"namespace":"B A D","branch":"dev"})")).has_value());
  EXPECT_TRUE(s->shared->sidecar.last_seen("home", "ann", "dev").has_value());

  // A branch that does not exist (any more) is not recorded.
  ASSERT_TRUE(s->call("lorimet_get", json(R"({"branch":"gone"})")).has_value());
  EXPECT_FALSE(s->shared->sidecar.last_seen("home", "ann", "gone").has_value());
  (*table)["lorimet_discard"] = [this](Session&, const std::string&, const Args&) -> Result<Value> {
    EXPECT_TRUE(db.discard("dev").has_value());
    return json("{}");
  };
  ASSERT_TRUE(s->call("lorimet_discard", json(R"({"name":"dev","branch":"dev","namespace":"x"})"))
                  .has_value());
  EXPECT_FALSE(s->shared->sidecar.last_seen("x", "ann", "dev").has_value());
}

// A seen record must never claim a commit the client did not see or make.
TEST_F(CallTest, ACommitAnotherClientMakesMeanwhileIsNotMarkedSeen) {
  auto s = session();
  s->set_writer("ann");
  ASSERT_TRUE(db.put("main", "a", value("1")).has_value());
  const auto before = *db.head("main");

  // A read during which someone else writes: the head the call began with is recorded.
  (*table)["lorimet_get"] = [this](Session&, const std::string& branch, const Args&) -> Result<Value> {
    // The write lands on the branch during the read; the record still shows `before`, the head
    // taken when the call began.
    EXPECT_TRUE(db.put(branch, "other", value("theirs")).has_value());
    return json("{}");
  };
  ASSERT_TRUE(s->call("lorimet_get", json("{}")).has_value());
  EXPECT_EQ(s->shared->sidecar.last_seen("default", "ann", "main")->commit, before.to_hex());

  // A write followed by someone else's: the client's own commit is recorded, not the later one.
  const auto start = *db.head("main");
  (*table)["lorimet_put"] = [this](Session&, const std::string& branch, const Args&) -> Result<Value> {
    // `mine` sits directly on `start`, and another commit lands on top of it before the handler
    // returns.
    auto mine = db.put(branch, "k", value("mine"));
    EXPECT_TRUE(db.put(branch, "other", value("theirs again")).has_value());
    Value out = Value::object();
    out["key"] = "k";
    out["commit"] = mine->to_hex();
    return out;
  };
  ASSERT_TRUE(s->call("lorimet_put", json("{}")).has_value());
  // Walking back from the head confirms the chain start → mine → theirs, then checks that the
  // record chose `mine` along with its own seq.
  const auto mine = (*db.commit(*db.head("main")))->parents.front();
  EXPECT_EQ((*db.commit(mine))->parents.front(), start);
  auto last = s->shared->sidecar.last_seen("default", "ann", "main");
  EXPECT_EQ(last->commit, mine.to_hex());
  EXPECT_EQ(last->seq, (*db.commit(mine))->seq);

  // Someone else's commit named as "commit" (not on top of the start head) is not taken.
  const auto head_now = *db.head("main");
  (*table)["lorimet_get"] = [this](Session&, const std::string& branch, const Args&) -> Result<Value> {
    // The named commit `again` has `theirs` as its parent, not `head_now`. It is therefore not
    // accepted, and the record keeps the start head.
    auto theirs = db.put(branch, "x", value("y"));
    auto again = db.put(branch, "x", value("z"));
    Value out = Value::object();
    out["commit"] = again->to_hex();
    return out;
  };
  ASSERT_TRUE(s->call("lorimet_get", json("{}")).has_value());
  EXPECT_EQ(s->shared->sidecar.last_seen("default", "ann", "main")->commit, head_now.to_hex());
}

TEST_F(CallTest, HandlerExceptionsBecomeFailures) {
  auto s = session();
  (*table)["lorimet_get"] = [](Session&, const std::string&, const Args& a) -> Result<Value> {
    // The thrown exception comes back as a Message error and a failed event instead of escaping
    // `call`.
    return Value(a.at("missing"));  // throws
  };
  auto r = s->call("lorimet_get", json("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<ToolError::Message>(), nullptr);
  EXPECT_FALSE(only_event().ok);
}

// Many calls at once on one session while another thread checks out: each call sees the branch
// as it was when it began, and nothing races (run under ThreadSanitizer too).
TEST_F(CallTest, ConcurrentCallsWhileCheckingOut) {
  auto s = session();
  s->set_writer("ann");
  ASSERT_TRUE(db.fork("main", "dev").has_value());
  (*table)["lorimet_get"] = [](Session& self, const std::string& branch, const Args&) -> Result<Value> {
    // Each get adds one to `finds`; the final total must be exactly 16 × 200 = 3200, so no
    // increment may be lost.
    self.count(upkeep::sidecar::Counters{.finds = 1});
    Value out = Value::object();
    out["branch"] = branch;
    return out;
  };
  (*table)["lorimet_checkout"] = [](Session& self, const std::string&, const Args& a) -> Result<Value> {
    self.set_branch(std::string(*req_str(a, "name")));
    return Value::object();
  };
  // 16 threads each making 200 calls, while a switcher thread checks out in a loop until they all
  // finish.
  constexpr int kThreads = 16, kCalls = 200;
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = s->call("lorimet_get", Value::object());
        if (!r) {
          ++bad;
          continue;
        }
        const Value& b = (*r)["branch"];
        // Any branch other than the two existing ones would mean a call read the branch in the
        // middle of a switch.
        if (b != "main" && b != "dev") ++bad;
        // These notes are added as other calls pick up queued notes, so queueing and draining
        // interleave across threads.
        s->autopilot()->notes.push_back(i);
      }
    });
  std::thread switcher([&] {
    // Even values of i check out "dev" and odd values check out "main", so the branch alternates
    // all the time.
    for (int i = 0; !stop.load(); ++i) {
      Value a = Value::object();
      a["name"] = i % 2 ? "main" : "dev";
      if (!s->call("lorimet_checkout", a)) ++bad;
    }
  });
  for (auto& t : callers) t.join();
  // The switcher stops only after every caller has joined, so checkouts overlap the whole run.
  stop = true;
  switcher.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(s->shared->sidecar.stats("default")["total"]["finds"], kThreads * kCalls);
  // Reads the published events without checking them.
  events();
}

}  // namespace
}  // namespace lorimet::tools::dispatch::call_test
