// Handoff notes, the change report since a client's last look, and the resume briefing, through
// a session's call pipeline.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/guard/policy.hpp"
#include "app/tools/briefing.hpp"
#include "app/tools/notes.hpp"
#include "app/upkeep/facts.hpp"
#include "tests/common/guards_test_support.hpp"
#include "tests/common/tool_session.hpp"

namespace lorimet::tools::handoff {
namespace {

using lorimet::core::entry::Meta;
using support::json::Value;
using support::json::compact;
using lorimet_test::json;

// The upkeep obeys the machine policy: pin it to a file that does not exist.
class PinPolicy : public ::testing::Environment {
 public:
  // The variable is cleared only outside a guards child process, then the machine policy is
  // pointed at a path that does not exist, so no policy file on the host changes what upkeep does
  // in these tests.
  void SetUp() override {
    if (!guards_test::in_child()) ::unsetenv("LORIMET_POLICY_FILE");
    guard::policy::for_tests::set_machine_file("/nonexistent/lorimet-briefing-test/policy.toml");
  }
};
// Registering a global environment makes gtest run SetUp once before any test. The pointer is kept
// only so that the registration runs during static initialisation.
const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(new PinPolicy);

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Marks an entry's writer under `lorimet.by`, which the briefing reports as the entry's `by`.
Meta by(std::string writer) { return {{"lorimet.by", std::move(writer)}}; }
// An entry under `:fact:` is listed as a fact only with `lorimet.sources` metadata. The test for
// the empty briefing relies on a fact without sources being ignored.
Meta fact_meta(std::vector<std::string> sources = {"src/a.rs"}) {
  return {{"lorimet.sources", upkeep::facts::sources_meta(sources)}};
}

std::vector<std::string> keys_of(const Value& list) {
  std::vector<std::string> out;
  // A missing key shows as "?", so it cannot silently match an expected key.
  for (const Value& v : list) out.push_back(v.value("key", std::string("?")));
  return out;
}

// Accepts `allowed` records, then refuses every one after.
class CountdownJournal : public lorimet::core::journal::Journal {
 public:
  explicit CountdownJournal(int allowed) : left_(allowed) {}
  // `fetch_sub` returns the count before it is lowered. With `allowed` 1, the first append sees 1
  // and passes, and every later append sees 0 or less and fails. The count is atomic, so
  // concurrent appends also stop after the allowance.
  std::expected<void, std::string> append(const lorimet::core::journal::Record&) override {
    if (left_.fetch_sub(1) <= 0) return std::unexpected("disk full");
    return {};
  }

 private:
  std::atomic<int> left_;
};

class BriefingTest : public lorimet_test::ToolSessionTest {
 protected:
  // Writes straight to the store with the given metadata and importance. The default importance of
  // 0.5 sits below the 0.9 a handoff note gets.
  void put(const std::string& key, const std::string& value, Meta meta = {},
           float importance = 0.5f, const std::string& branch = "main") {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes(value);
    v.meta = std::move(meta);
    v.importance = importance;
    ASSERT_TRUE(db.put(branch, key, v).has_value()) << key;
  }
  void task(const std::string& id, const std::string& body) { put("proj:task:" + id, body); }
  Value resume(std::string_view args = "{}") { return ok("lorimet_resume", args); }
  // Records what the session's client has seen of `branch` now.
  void look(std::string_view branch = "main") {
    // A list call made through the session records the client's last look. The doubled braces
    // escape fmt's placeholder syntax.
    ok("lorimet_list", fmt::format(R"({{"prefix":"proj:","branch":"{}"}})", branch));
  }
  std::vector<std::string> note_keys(std::string_view ns = "proj") {
    std::vector<std::string> out;
    auto listed = db.list("main", std::string(ns) + ":handoff:");
    for (const auto& [k, e] : *listed) out.push_back(k);
    return out;
  }
};

// ---------- handoff notes ----------

TEST_F(BriefingTest, NotesAreNumberedFromEveryKeyUnderThePrefix) {
  s->set_namespace("web");
  s->set_writer("ann");
  // The first note under an empty prefix is number 1. Its key is zero-padded to eight digits, its
  // lists are all written out even when not given, it gets importance 0.9, and its writer is
  // stored as metadata.
  const Value first = ok("lorimet_handoff", R"({"summary":"started","next":["tests"]})");
  EXPECT_EQ(first["key"], "web:handoff:00000001");
  EXPECT_EQ(first["number"], 1);
  EXPECT_EQ(first["stored"], true);
  EXPECT_EQ(first["commit"], head());
  auto stored = *db.get("main", "web:handoff:00000001");
  EXPECT_EQ(stored->value.view(),
            R"({"summary":"started","done":[],"next":["tests"],"blockers":[],"questions":[]})");
  EXPECT_EQ(stored->importance, 0.9f);
  EXPECT_EQ(stored->meta, by("ann"));

  // The next number is one past the largest suffix that is all digits. Here 7 counts, while
  // `latest`, `7b` and the twenty-digit suffix do not, so the next note is 8.
  put("web:handoff:00000002", "x");
  put("web:handoff:00000007", "x");
  put("web:handoff:latest", "x");
  put("web:handoff:7b", "x");
  put("web:handoff:99999999999999999999", "x");  // too large for 64 bits: does not count
  EXPECT_EQ(ok("lorimet_handoff", R"({"summary":"s"})")["key"], "web:handoff:00000008");
  // Seven digits still read as 9, and the next note is 10. Every key under the prefix is read, not
  // just the last one in sort order.
  put("web:handoff:0000009", "x");  // seven digits, and sorts before every eight-digit key
  const Value tenth = ok("lorimet_handoff", R"({"summary":"s"})");
  EXPECT_EQ(tenth["key"], "web:handoff:00000010");
  EXPECT_EQ(tenth["number"], 10);
  // More than eight digits still parse, but a leading sign does not.
  EXPECT_EQ(note_number("web:handoff:123456789", "web:handoff:"), 123456789u);
  EXPECT_EQ(note_number("web:handoff:+1", "web:handoff:"), std::nullopt);
}

TEST_F(BriefingTest, TheLastNumberIsRefusedRatherThanWrapped) {
  // This is the largest 64-bit unsigned value. Adding one would wrap around, so the handoff is
  // refused, and the unchanged head shows that nothing was committed.
  put("proj:handoff:18446744073709551615", "last");
  const std::string before = head();
  EXPECT_EQ(fails("lorimet_handoff", R"({"summary":"s"})").text(),
            "`proj` has no handoff note number left: note 18446744073709551615 exists, and a "
            "next one would overwrite an earlier note; delete that note first");
  EXPECT_EQ(head(), before);
  EXPECT_EQ(note_keys().size(), 1u);
}

TEST_F(BriefingTest, HandoffRefusalsStoreNothing) {
  struct Case {
    const char* args;
    const char* message;
  };
  // Each refusal comes from argument checks: a missing or mistyped summary, a list element given
  // by its index, and a namespace with a capital letter.
  const Case cases[] = {
      {R"({})", "`summary` is required and must be a string"},
      {R"({"summary":3})", "`summary` must be a string, got 3"},
      {R"({"summary":"s","next":["a",1]})", "`next` must contain only strings; element 1 is 1"},
      {R"({"summary":"s","namespace":"Web"})",
       "`namespace` `Web` is not usable: only lowercase letters, digits, `.`, `_` and `-` are "
       "allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(fails("lorimet_handoff", c.args).text(), c.message);
  }
  // The scan reports the path of the flagged list element as `blockers[1]`, and no note is stored.
  const ToolError secret = fails(
      "lorimet_handoff", R"({"summary":"s","blockers":["none","key AKIAQ7W2E9R4T1Y6U3I8"]})");
  ASSERT_NE(secret.found(), nullptr);
  EXPECT_EQ(secret.found()->field, "blockers[1]");
  EXPECT_TRUE(note_keys().empty());
}

// Eight threads write notes directly through the store's `write`, bypassing the session. A failed
// write records 0. A set equal to 1 to 8 therefore means every write succeeded and no two writes
// got the same number.
TEST_F(BriefingTest, ConcurrentWritersGetDistinctNumbers) {
  std::vector<std::thread> writers;
  std::vector<std::uint64_t> numbers(8);
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      auto w = write(db, "main", "proj", Handoff{.summary = "s", .done = {}, .next = {}, .blockers = {}, .questions = {}}, std::nullopt);
      numbers[i] = w ? w->number : 0;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(std::set<std::uint64_t>(numbers.begin(), numbers.end()),
            (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(BriefingTest, AFailingUpkeepFailsTheCallButKeepsTheNote) {
  // Over the size limit, so the upkeep files a task, and the journal refuses that write.
  put("proj:note:big", std::string(300'000, 'x'));
  // The journal accepts one record, the note itself, and refuses the upkeep's write after it.
  db.set_journal(std::make_shared<CountdownJournal>(1));
  const ToolError e = fails("lorimet_handoff", R"({"summary":"s"})");
  EXPECT_NE(e.text().find("disk full"), std::string::npos) << e.text();
  // The call fails with the journal's message, but the note committed before the upkeep stays.
  EXPECT_EQ(note_keys(), std::vector<std::string>{"proj:handoff:00000001"});
}

TEST(ReadNote, ListsSummariesAndPlainText) {
  auto entry = [](std::string value) {
    lorimet::core::entry::Entry e;
    e.value = lorimet::core::entry::Bytes(std::move(value));
    return e;
  };
  Value note = json(R"({"summary":"s","done":[],"next":"x","questions":[1,{"a":2},"q"]})");
  for (int i = 0; i < 12; ++i) note["done"].push_back(fmt::format("d{}", i));
  note["done"].push_back(7);
  bool clipped = false;
  // Each list keeps its first ten strings and counts the strings it cut in `omitted`. The
  // non-string 7 and the non-string questions are dropped without being counted. A `next` that is
  // not a list reads as empty.
  HandoffView v = read_note("k", entry(compact(note)), clipped);
  EXPECT_EQ(v.done.items.size(), 10u);
  EXPECT_EQ(v.done.items.back(), "d9");
  EXPECT_EQ(v.done.omitted, 2u);
  EXPECT_TRUE(v.next.items.empty());  // not a list
  EXPECT_EQ(v.questions.items, std::vector<std::string>{"q"});
  EXPECT_EQ(v.questions.omitted, 0u);
  EXPECT_EQ(v.summary, "s");
  // `clipped` stays false even though two items of `done` were cut: only the summary sets it here.
  EXPECT_FALSE(clipped);

  // The summary limit counts characters, not bytes. 300 "é" (600 bytes) stay whole, while 301
  // become 299 plus an ellipsis, 300 characters in all.
  v = read_note("k", entry(compact(Value{{"summary", repeat("é", 300)}})), clipped);
  EXPECT_EQ(v.summary, repeat("é", 300));
  EXPECT_FALSE(clipped);
  v = read_note("k", entry(compact(Value{{"summary", repeat("é", 301)}})), clipped);
  EXPECT_EQ(v.summary, repeat("é", 299) + "…");
  EXPECT_TRUE(clipped);

  // A value that is not JSON becomes the summary itself, with the invalid byte replaced by U+FFFD
  // and all lists left empty.
  v = read_note("k", entry("plain words \xff"), clipped);
  EXPECT_EQ(v.summary, "plain words \xEF\xBF\xBD");
  EXPECT_TRUE(v.done.items.empty() && v.next.items.empty() && v.blockers.items.empty() &&
              v.questions.items.empty());
  v = read_note("k", entry(R"({"summary":5})"), clipped);
  // A summary that is not a string gives no summary at all, rather than its JSON text.
  EXPECT_FALSE(v.summary);
  // Nesting past the reader's depth limit is read as text, not recursed into.
  const std::string deep = "{\"summary\":" + repeat("[", 5000) + repeat("]", 5000) + "}";
  v = read_note("k", entry(deep), clipped);
  // The text is all ASCII, so the cut at 299 characters is also a cut at 299 bytes.
  EXPECT_EQ(v.summary, deep.substr(0, 299) + "…");
}

// ---------- since last ----------

TEST_F(BriefingTest, SinceIsUnavailableWithoutALastLook) {
  put("proj:decision:db", "pg");
  // No writer is set, so there is no record of a last look.
  const Value anonymous = resume()["since_last"];
  EXPECT_EQ(compact(anonymous), fmt::format(R"({{"available":false,"reason":"{}"}})", kNoRecord));
  s->set_writer("a");
  EXPECT_EQ(resume()["since_last"], anonymous);  // a writer, but nothing seen yet
}

TEST_F(BriefingTest, SinceIsUnavailableWhenTheBranchWasMadeAgain) {
  s->set_writer("a");
  ASSERT_TRUE(db.fork("main", "feat"));
  put("proj:decision:a", "1", {}, 0.5f, "feat");
  // The look records a commit on feat. After feat is discarded and forked again, the new commit
  // reaches the same sequence number but is a different commit, so the look is judged by commit,
  // not by number.
  look("feat");
  ASSERT_TRUE(db.discard("feat"));
  ASSERT_TRUE(db.fork("main", "feat"));
  put("proj:decision:b", "2", {}, 0.5f, "feat");  // the same sequence, another commit
  EXPECT_EQ(resume(R"({"branch":"feat"})")["since_last"]["reason"], kNotInHistory);
}

TEST_F(BriefingTest, SinceWithNothingNew) {
  s->set_writer("a");
  put("proj:decision:db", "pg");
  put("proj:fact:x", "x is y", fact_meta());
  look();
  // The look came after both puts, so no commits have followed.
  const Value since = resume()["since_last"];
  EXPECT_EQ(since["available"], true);
  EXPECT_EQ(since["commits"], 0);
  EXPECT_EQ(since["nothing_new"], true);
  for (const char* group : {"handoffs_by_others", "decisions", "lessons", "tasks"})
    EXPECT_EQ(since[group], Value::array()) << group;
  // Facts are listed even when nothing is new. This fact has no writer and no recorded check.
  EXPECT_EQ(compact(since["facts"]),
            R"([{"key":"proj:fact:x","value":"x is y","by":null,"change":"unchanged",)"
            R"("sources":["src/a.rs"],"recorded":null}])");
}

TEST_F(BriefingTest, SinceReportsWhatOthersChanged) {
  s->set_writer("a");
  put("proj:decision:db", "pg", by("b"));
  put("proj:decision:cache", "none", by("b"));
  put("proj:decision:gone", "x");
  put("proj:fact:old", "o", fact_meta());
  task("t2", R"({"title":"two","status":"open","holder":null})");
  task("t3", R"({"title":"three","status":"claimed","holder":"b"})");
  task("t4", R"({"title":"four","status":"open","holder":null})");
  task("t5", R"({"title":"five","status":"claimed","holder":"b"})");
  task("t6", R"({"title":"six","status":"open","holder":null})");
  task("t7", R"({"title":"seven","status":"open","holder":null})");
  look();
  // The sequence number of main's head when the client last looked, used below to check the commit
  // count.
  const std::uint64_t seen = (*db.commit(*db.head("main")))->seq;

  // Rewriting with only a new importance does not count as a change. Later, `gone` is deleted, and
  // a deleted decision never appears in the report.
  put("proj:decision:db", "pg", by("b"), 0.9f);  // importance only: not a change
  put("proj:decision:cache", "redis", by("b"));
  put("proj:decision:new", "yes");
  ASSERT_TRUE(db.del("main", "proj:decision:gone"));
  put("proj:lesson:00000001", R"({"lesson":"check first"})");
  // Each task rewrite gives one kind of change: t1 is new, t2 goes from open to claimed, t3 from
  // claimed to done with `done_by`, t4 to done without it, t5 from claimed back to open, and t6
  // has a new title. t7 is untouched and absent.
  task("t1", R"({"title":"one"})");
  task("t2", R"({"title":"two","status":"claimed","holder":"b"})");
  task("t3", R"({"title":"three","status":"done","holder":null,"done_by":"b"})");
  task("t4", R"({"title":"four","status":"done"})");
  task("t5", R"({"title":"five","status":"open","holder":null})");
  task("t6", R"({"title":"six!","status":"open","holder":null})");
  // Note 1 is the client's own and note 3 has no writer, so only notes 2 and 4 count as handoffs
  // by others. Note 4 is plain text, which becomes its summary.
  put("proj:handoff:00000001", R"({"summary":"mine"})", by("a"));
  put("proj:handoff:00000002", R"({"summary":"theirs"})", by("b"));
  put("proj:handoff:00000003", R"({"summary":"nobody's"})");
  put("proj:handoff:00000004", "plain note", by("c"));
  put("proj:fact:new", "n", fact_meta());

  // The largest budget, so no group is cut by size.
  const Value since = resume(R"({"budget":65536})")["since_last"];
  EXPECT_EQ(since["commits"], (*db.commit(*db.head("main")))->seq - seen);
  EXPECT_EQ(since["nothing_new"], false);
  EXPECT_EQ(compact(since["handoffs_by_others"]),
            R"([{"key":"proj:handoff:00000002","by":"b","summary":"theirs"},)"
            R"({"key":"proj:handoff:00000004","by":"c","summary":"plain note"}])");
  EXPECT_EQ(compact(since["decisions"]),
            R"([{"key":"proj:decision:cache","change":"changed","value":"redis","by":"b"},)"
            R"({"key":"proj:decision:new","change":"new","value":"yes","by":null}])");
  EXPECT_EQ(keys_of(since["lessons"]), std::vector<std::string>{"proj:lesson:00000001"});
  std::vector<std::string> changes;
  for (const Value& t : since["tasks"]) changes.push_back(t["id"].get<std::string>() + " " +
                                                          t["change"].get<std::string>());
  EXPECT_EQ(changes, (std::vector<std::string>{"t1 added", "t2 claimed by b", "t3 finished by b",
                                               "t4 finished by someone", "t5 released",
                                               "t6 changed"}));
  EXPECT_EQ(since["tasks"][0]["title"], "one");
  std::vector<std::string> fact_changes;
  for (const Value& f : since["facts"]) fact_changes.push_back(f["change"]);
  EXPECT_EQ(keys_of(since["facts"]), (std::vector<std::string>{"proj:fact:new", "proj:fact:old"}));
  EXPECT_EQ(fact_changes, (std::vector<std::string>{"new", "unchanged"}));
  EXPECT_EQ(compact(since).find("gone"), std::string::npos);
  EXPECT_FALSE(since.contains("omitted"));
}

// Twelve new decisions give ten in the report, in key order, with the other two counted under
// `omitted`.
TEST_F(BriefingTest, SinceCapsEachGroup) {
  s->set_writer("a");
  look();
  for (int i = 0; i < 12; ++i) put(fmt::format("proj:decision:d{:02}", i), "v");
  const Value since = resume(R"({"budget":65536})")["since_last"];
  EXPECT_EQ(since["decisions"].size(), 10u);
  EXPECT_EQ(since["decisions"].back()["key"], "proj:decision:d09");
  EXPECT_EQ(compact(since["omitted"]), R"({"decisions":2})");
}

// ---------- the briefing ----------

TEST_F(BriefingTest, ANamespaceWithNothingToPickUpGetsTheEmptyBriefing) {
  // A done task, an unrelated note and a fact without sources are nothing to pick up, so `shop`
  // gets the empty briefing with its hint.
  put("shop:task:1", R"({"title":"t","status":"done"})");
  put("shop:note:x", "unrelated");
  put("shop:fact", "not a fact without sources");
  EXPECT_EQ(handled("lorimet_resume", R"({"namespace":"shop"})"),
            R"({"namespace":"shop","branch":"main","empty":true,"hint":"Nothing is recorded for )"
            R"(`shop` yet, so there is no earlier work to pick up. As you work, store each )"
            R"(decision and its reason with lorimet_put under `shop:decision:<topic>`, open tasks )"
            R"(with lorimet_task, and call lorimet_handoff before you stop."})");
}

TEST_F(BriefingTest, BudgetsAreClamped) {
  put("proj:decision:db", "pg");
  // Budgets are clamped to the range 1024 to 65536 bytes, and a missing budget gives 6144.
  const std::pair<const char*, int> cases[] = {
      {R"({"budget":0})", 1024}, {R"({"budget":1000000})", 65536}, {"{}", 6144}};
  for (const auto& [args, limit] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(resume(args)["budget"]["limit_bytes"], limit);
  }
  // A negative budget is refused rather than clamped.
  EXPECT_EQ(fails("lorimet_resume", R"({"budget":-1})").text(),
            "`budget` must be a whole number of zero or more, got -1");
  EXPECT_EQ(fails("lorimet_resume", R"({"since_last_only":"yes"})").text(),
            R"(`since_last_only` must be true or false, got "yes")");
}

TEST_F(BriefingTest, TheLatestNoteIsTheLargestNumber) {
  // Number 10 beats 2, and the non-numeric `notes` key is neither the latest nor counted among the
  // earlier notes.
  put("proj:handoff:00000002", R"({"summary":"two"})");
  put("proj:handoff:00000010", R"({"summary":"ten","next":["a"]})", by("b"));
  put("proj:handoff:notes", R"({"summary":"word"})");
  const Value b = resume();
  EXPECT_EQ(compact(b["latest_handoff"]),
            R"({"key":"proj:handoff:00000010","number":10,"by":"b","summary":"ten","next":["a"],)"
            R"("blockers":[],"questions":[],"done":[]})");
  EXPECT_EQ(b["earlier_handoffs"], 1);
  EXPECT_EQ(b["truncated"], false);
}

TEST_F(BriefingTest, SectionsAreCappedAndCounted) {
  for (int i = 1; i <= 7; ++i)
    put(fmt::format("proj:lesson:{:08}", i), fmt::format(R"({{"lesson":"l{}"}})", i));
  // Lessons are capped at five, shown newest number first. The `omitted` counts make the briefing
  // report itself as truncated.
  const Value b = resume();
  EXPECT_EQ(keys_of(b["lessons"]),
            (std::vector<std::string>{"proj:lesson:00000007", "proj:lesson:00000006",
                                      "proj:lesson:00000005", "proj:lesson:00000004",
                                      "proj:lesson:00000003"}));
  EXPECT_EQ(compact(b["omitted"]),
            R"({"decisions":0,"facts":0,"lessons":2,"tasks":0,"hint":"lorimet_search with text, )"
            R"(or lorimet_list with a prefix such as `proj:decision:`, shows the rest."})");
  EXPECT_EQ(b["truncated"], true);
  EXPECT_EQ(b["latest_handoff"], nullptr);
}

TEST_F(BriefingTest, ADecisionMatchingTheTaskComesFirst) {
  // `auth` is written first, so once eleven newer decisions exist it falls outside the ten most
  // recent.
  put("proj:decision:auth", "login uses signed tokens");
  for (int i = 0; i < 11; ++i) put(fmt::format("proj:decision:d{:02}", i), "something else");
  const Value plain = resume();
  EXPECT_EQ(plain["recent_decisions"][0]["key"], "proj:decision:d10");
  const std::vector<std::string> shown = keys_of(plain["recent_decisions"]);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "proj:decision:auth"), 0);
  // The task text shares words with `auth`, so `auth` moves to the top and the newest nine others
  // follow it.
  const Value asked = resume(R"({"task":"fix the login tokens"})");
  EXPECT_EQ(asked["task"], "fix the login tokens");
  EXPECT_EQ(asked["recent_decisions"].size(), 10u);
  EXPECT_EQ(asked["recent_decisions"][0]["key"], "proj:decision:auth");
  EXPECT_EQ(asked["recent_decisions"][1]["key"], "proj:decision:d10");
  // A text without words is shown but ranks nothing.
  EXPECT_EQ(resume(R"({"task":"!!"})")["recent_decisions"][0]["key"], "proj:decision:d10");
}

TEST_F(BriefingTest, OpenTasksCarryTheirReadiness) {
  // b depends on a, which is still open, so b is not ready and names a as its blocker. The done
  // task is not listed.
  task("a", R"({"title":"a","status":"open","holder":null})");
  task("b", R"({"title":"b","status":"open","holder":null,"depends_on":["a"]})");
  task("c", R"({"title":"c","status":"done"})");
  const Value b = resume();
  EXPECT_EQ(keys_of(b["open_tasks"]), (std::vector<std::string>{"proj:task:a", "proj:task:b"}));
  EXPECT_EQ(b["open_tasks"][0]["ready"], true);
  EXPECT_EQ(b["open_tasks"][1]["ready"], false);
  EXPECT_EQ(compact(b["open_tasks"][1]["blocked_by"]), R"(["a"])");
}

TEST_F(BriefingTest, SinceOnlyWithAValidLastLook) {
  s->set_writer("a");
  put("proj:handoff:00000001", R"({"summary":"s"})");
  look();
  put("proj:decision:new", "yes");
  // With a valid last look, the briefing carries only the change report and its hint, without the
  // usual sections.
  const Value b = resume(R"({"since_last_only":true})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"namespace", "branch", "empty", "since_last", "hint",
                                            "truncated", "budget", "current_branch"}));
  EXPECT_EQ(b["hint"],
            "Only what changed since you last looked; call lorimet_resume without "
            "since_last_only for the whole briefing.");
  EXPECT_EQ(keys_of(b["since_last"]["decisions"]), std::vector<std::string>{"proj:decision:new"});

  // Writer z has never looked, so asking for only the changes falls back to the whole briefing.
  s->set_writer("z");  // nothing seen: the whole briefing
  const Value whole = resume(R"({"since_last_only":true})");
  EXPECT_EQ(whole["since_last"]["available"], false);
  EXPECT_TRUE(whole.contains("latest_handoff"));
}

TEST_F(BriefingTest, FlagsShowFiveAndCountTheRest) {
  put("proj:decision:db", "pg");
  for (int i = 0; i < 7; ++i) {
    // Seven pairs of keys that differ only by a final "s" and hold the same value give seven
    // flags. Five are shown and two are counted, and this cap does not mark the briefing as
    // truncated.
    put(fmt::format("proj:dup{}:colour", i), "blue");
    put(fmt::format("proj:dup{}:colours", i), "blue");
  }
  const Value b = resume(R"({"budget":65536})");
  EXPECT_EQ(b["flags"]["items"].size(), 5u);
  EXPECT_EQ(b["flags"]["omitted"], 2);
  EXPECT_EQ(b["flags"]["hint"],
            "Worth a look, and never fixed by Lorimet: `lorimet flags` lists them all.");
  EXPECT_EQ(b["truncated"], false);
}

TEST_F(BriefingTest, LongHandoffListsAreCut) {
  // The note's `next` is cut to ten items, the rest are counted in `omitted_items`, and this cut
  // does mark the briefing as truncated.
  Value note = json(R"({"summary":"s","next":[]})");
  for (int i = 0; i < 12; ++i) note["next"].push_back(fmt::format("n{}", i));
  put("proj:handoff:00000001", compact(note));
  const Value b = resume();
  EXPECT_EQ(b["latest_handoff"]["next"].size(), 10u);
  EXPECT_EQ(compact(b["latest_handoff"]["omitted_items"]), R"({"next":2})");
  EXPECT_EQ(b["truncated"], true);
}

TEST(MeasureWorst, FactsTakeTheirLargestAnnotation) {
  Value v = json(R"({"facts":[{"key":"k","sources":["a"],"recorded":null,"x":1},)"
                 R"({"key":"j","recorded":{"a":"h"}}],"other":{"recorded":1}})");
  // Every object with a `recorded` key, inside `facts` or not, loses that key and gains `fact`
  // "unverified". Its `stale_sources` becomes a copy of its `sources`, or null when it has none.
  measure::worst(v);
  EXPECT_EQ(compact(v),
            R"({"facts":[{"key":"k","sources":["a"],"x":1,"fact":"unverified","stale_sources":)"
            R"(["a"]},{"key":"j","fact":"unverified","stale_sources":null}],"other":)"
            R"({"fact":"unverified","stale_sources":null}})");
}

// Cuts follow the fixed order: the note's done and questions, then items (tasks, facts,
// decisions, lessons; the last of each first), then flags, the change report, the note's
// blockers and next steps, the task text and the summary.
TEST_F(BriefingTest, CutsFollowTheirOrderAtEveryBudget) {
  // Each list and section gets three items padded with filler, so the loss of each single item is
  // visible.
  const std::string filler = repeat("word ", 30);
  Value note = json(R"({"summary":"where things stand","done":[],"next":[],"blockers":[],)"
                    R"("questions":[]})");
  for (const char* list : {"done", "next", "blockers", "questions"})
    for (int i = 0; i < 3; ++i) note[list].push_back(fmt::format("{} {} {}", list, i, filler));
  put("proj:handoff:00000001", compact(note));
  for (int i = 0; i < 3; ++i) {
    task(fmt::format("t{}", i), fmt::format(R"({{"title":"task {} {}"}})", i, filler));
    put(fmt::format("proj:fact:f{}", i), "fact " + filler, fact_meta());
    put(fmt::format("proj:decision:d{}", i), "decision " + filler);
    put(fmt::format("proj:lesson:{:08}", i + 1), fmt::format(R"({{"lesson":"l {}"}})", filler));
  }
  int previous = -1;
  // Budgets fall from 9000 in steps of 97. Those below 1024 are clamped up to it. The task text
  // "zzz" matches nothing, but it is shown and so can be cut.
  for (int budget = 9000; budget >= 0; budget -= 97) {
    SCOPED_TRACE(budget);
    const Value b = resume(fmt::format(R"({{"budget":{},"task":"zzz"}})", budget));
    const Value& h = b["latest_handoff"];
    const std::size_t done = h["done"].size(), questions = h["questions"].size();
    const std::size_t counts[] = {b["open_tasks"].size(), b["facts"].size(),
                                  b["recent_decisions"].size(), b["lessons"].size()};
    // A later stage only once every earlier one is used up.
    if (done < 3) {
      EXPECT_EQ(b["truncated"], true);
    }
    // Questions are cut only once `done` is gone.
    if (questions < 3) { EXPECT_EQ(done, 0u); }
    // The sections are taken in the order tasks, facts, decisions, lessons. One that has lost an
    // item implies that the questions and every earlier section are already gone.
    for (int section = 0; section < 4; ++section) {
      if (counts[section] == 3) continue;
      EXPECT_EQ(questions, 0u);
      for (int earlier = 0; earlier < section; ++earlier) EXPECT_EQ(counts[earlier], 0u);
      // The last of a section goes first: what is left is a prefix in base order.
      if (section == 0 && counts[0] > 0) { EXPECT_EQ(b["open_tasks"][0]["id"], "t0"); }
    }
    // Blockers and next steps are cut only after all four sections are empty, and blockers go
    // before next steps.
    if (h["blockers"].size() < 3 || h["next"].size() < 3) {
      for (std::size_t c : counts) EXPECT_EQ(c, 0u);
    }
    if (h["next"].size() < 3) { EXPECT_EQ(h["blockers"].size(), 0u); }
    // The task text goes only after the next steps are gone, and the summary changes only after
    // the task text has gone.
    if (!b.contains("task")) { EXPECT_EQ(h["next"].size(), 0u); }
    if (h["summary"] != "where things stand") { EXPECT_FALSE(b.contains("task")); }
    // Sections absent from `omitted` count as zero cut.
    const Value& omitted = b.contains("omitted") ? b["omitted"] : Value::object();
    EXPECT_EQ(omitted.value("tasks", 0u), 3 - counts[0]);
    EXPECT_EQ(omitted.value("facts", 0u), 3 - counts[1]);
    // Less room never keeps more.
    const int kept = static_cast<int>(done + questions + counts[0] + counts[1] + counts[2] +
                                      counts[3] + h["blockers"].size() + h["next"].size());
    if (previous >= 0) { EXPECT_LE(kept, previous); }
    previous = kept;
    // The limit is the budget clamped up to at least 1024.
    EXPECT_LE(b["budget"]["bytes"].get<std::uint64_t>(), std::max(budget, 1024));
  }
}

// Random projects and budgets: the stated size is the true size, and what fits fits even with
// every fact annotated in its largest form.
TEST_F(BriefingTest, StatedSizesAreTrue) {
  // The fixed seed makes every run build the same forty projects.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int cut = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // A new store and session each round, so no round sees another's entries or last looks.
    db = lorimet::core::db::Db::build("main");
    s = dispatch::Session::in_namespace(db, "proj");
    for (int i = pick(4); i > 0; --i)
      put(fmt::format("proj:handoff:{:08}", i),
          compact(Value{{"summary", repeat("s", pick(400))}, {"next", {repeat("n", pick(300))}}}));
    for (int i = pick(15); i > 0; --i)
      put(fmt::format("proj:decision:d{}", i), repeat("dé ", pick(200)));
    for (int i = pick(15); i > 0; --i)
      put(fmt::format("proj:fact:f{}", i), repeat("f", pick(500)), fact_meta({"a", "b/c"}));
    for (int i = pick(8); i > 0; --i)
      put(fmt::format("proj:lesson:{:08}", i), compact(Value{{"lesson", repeat("l", pick(350))}}));
    for (int i = pick(25); i > 0; --i)
      task(fmt::format("t{}", i), compact(Value{{"title", repeat("t", pick(250))}}));
    // A third of the budgets fall below 2000, many of them under the 1024 floor. The rest fall
    // between 1024 and 13023.
    const int budget = pick(3) == 0 ? pick(2000) : 1024 + pick(12000);
    const Value b = *s->dispatch("lorimet_resume", json(fmt::format(R"({{"budget":{}}})", budget)));
    // An empty briefing carries no budget to check.
    if (b.value("empty", false)) continue;
    cut += b["truncated"].get<bool>();
    const std::uint64_t bytes = compact(b).size();
    EXPECT_EQ(b["budget"]["bytes"], bytes);
    // `approx_tokens` is the byte count divided by four and rounded up, so 1001 bytes give 251.
    EXPECT_EQ(b["budget"]["approx_tokens"], (bytes + 3) / 4);
    Value worst = b;
    measure::worst(worst);
    const std::uint64_t limit = b["budget"]["limit_bytes"];
    // The limit is met unless nothing was left to cut (a summary halved down to "x…").
    if (b["latest_handoff"].is_null() ||
        b["latest_handoff"]["summary"].get<std::string>().size() > 4) {
      EXPECT_LE(compact(worst).size(), limit);
    }
  }
  EXPECT_GT(cut, 10);  // the budgets do bite
}

TEST_F(BriefingTest, ABriefingThatCannotFitGoesOutTruncated) {
  // A 255-byte branch name and a 512-byte writer (128 four-byte characters) are fixed fields no
  // cut can shrink, so the summary is cut down to "a…" and the briefing still exceeds 1024 bytes.
  // It reports its true size all the same.
  const std::string branch(255, 'b');
  ASSERT_TRUE(db.fork("main", branch));
  s->set_branch(branch);
  s->set_writer(repeat("😀", 128));
  ok("lorimet_handoff", R"({"summary":"a summary of where things stand"})");
  const Value b = resume(R"({"budget":1024})");
  EXPECT_EQ(b["latest_handoff"]["summary"], "a…");
  EXPECT_EQ(b["truncated"], true);
  EXPECT_GT(b["budget"]["bytes"].get<std::uint64_t>(), 1024u);
  EXPECT_EQ(b["budget"]["bytes"], compact(b).size());
}

// ---------- the handler's records and counters ----------

TEST_F(BriefingTest, BriefingsAreCountedAndHandoffsPickedUpOnce) {
  put("proj:handoff:00000001", R"({"summary":"s"})", by("b"));
  put("proj:lesson:00000001", R"({"lesson":"l"})");
  s->set_writer("a");
  const Value first = resume();
  const std::uint64_t bytes = compact(first).size();
  std::uint64_t memory = 0;
  auto listed = db.list("main", "proj:");
  // `memory_bytes` is the sum of key and value sizes under `proj:` on main.
  for (const auto& [k, e] : *listed) memory += k.size() + e->value.size();
  auto row = [&](const char* client) { return s->shared->sidecar.data().stats["proj"][client]; };
  EXPECT_EQ(row("a").briefings, 1u);
  EXPECT_EQ(row("a").briefing_bytes, bytes);
  EXPECT_EQ(row("a").memory_bytes, memory);
  EXPECT_EQ(row("a").lessons_served, 1u);
  EXPECT_EQ(row("a").handoffs_picked_up, 1u);
  // A second briefing counts again, but a note already picked up by this client is not counted
  // twice.
  resume();
  EXPECT_EQ(row("a").briefings, 2u);
  EXPECT_EQ(row("a").handoffs_picked_up, 1u);

  auto records = s->shared->sidecar.briefings("proj");
  // Each briefing by a named client leaves one record, naming the latest note and main's head
  // sequence number.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].to, "a");
  EXPECT_EQ(records[0].handoff, "proj:handoff:00000001");
  EXPECT_EQ(records[0].seq, (*db.commit(*db.head("main")))->seq);

  s->set_writer("b");  // the note's own writer never picks it up
  resume();
  EXPECT_EQ(row("b").handoffs_picked_up, 0u);
  EXPECT_EQ(row("b").briefings, 1u);
}

// A briefing on another project than the session's own: its counters go where its record
// goes, so the Brain's headline and its list of briefings agree.
TEST_F(BriefingTest, ABriefingOnAnotherProjectIsCountedWhereItIsRecorded) {
  // The counters follow the namespace of the briefing, not the session's own `proj`.
  put("shop:handoff:00000001", R"({"summary":"s"})", by("b"));
  put("shop:lesson:00000001", R"({"lesson":"l"})");
  s->set_writer("a");
  resume(R"({"namespace":"shop"})");
  ASSERT_EQ(s->shared->sidecar.briefings("shop").size(), 1u);
  const auto stats = s->shared->sidecar.data().stats;
  ASSERT_TRUE(stats.contains("shop"));
  const upkeep::sidecar::Counters& row = stats.at("shop").at("a");
  EXPECT_EQ(row.briefings, 1u);
  EXPECT_EQ(row.lessons_served, 1u);
  EXPECT_EQ(row.handoffs_picked_up, 1u);
  EXPECT_FALSE(stats.contains("proj"));
  EXPECT_TRUE(s->shared->sidecar.briefings("proj").empty());
}

TEST_F(BriefingTest, AnonymousBriefingsAreCountedButNotRecorded) {
  put("proj:decision:db", "pg");
  resume();
  // With no writer, the briefing is counted under "unknown client" but leaves no record.
  EXPECT_TRUE(s->shared->sidecar.briefings("proj").empty());
  EXPECT_EQ(s->shared->sidecar.data().stats["proj"]["unknown client"].briefings, 1u);
}

TEST_F(BriefingTest, AStoreErrorRecordsAndCountsNothing) {
  s->set_writer("a");
  // A missing branch fails as a Store error before anything is recorded, so both the records and
  // the counters stay empty.
  EXPECT_NE(fails("lorimet_resume", R"({"branch":"nope"})").get_if<ToolError::Store>(), nullptr);
  EXPECT_TRUE(s->shared->sidecar.briefings("proj").empty());
  EXPECT_TRUE(s->shared->sidecar.data().stats.empty());
}

}  // namespace
}  // namespace lorimet::tools::handoff
