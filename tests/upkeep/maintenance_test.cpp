// Maintenance tasks: thresholds, filing and re-arming, judging a fork and merging it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/upkeep/maintenance.hpp"
#include "app/guard/policy.hpp"
#include "app/upkeep/sidecar.hpp"
#include "core/db.hpp"
#include "core/journal.hpp"
#include "core/txn.hpp"
#include "tests/common/guards_test_support.hpp"
#include "tests/common/pin_policy.hpp"
#include "support/json.hpp"

namespace maintenance_test {
namespace {

namespace maint = lorimet::upkeep::maintenance;
namespace entry = lorimet::core::entry;
using lorimet::upkeep::sidecar::Sidecar;
using lorimet::support::json::Value;
using lorimet::support::json::compact;
using lorimet::core::db::Db;

// Registers a global test environment at static initialisation, so it is in place before any test
// runs. The pointer is kept only to force that registration. The policy path is built not to
// exist.
const auto* const kPinPolicy =
    ::testing::AddGlobalTestEnvironment(new guards_test::PinPolicy("/nonexistent/lorimet-maintenance-test/policy.toml"));

// Namespace for every firing, tend and check call. Only keys under "shop:" count toward a
// project's size or its thresholds.
constexpr std::string_view kNs = "shop";

// Importance defaults to 0.5, which is not pinned. Importance 1 pins an entry, so a check refuses
// its removal. The "replaces" meta is added only when a value is given, so plain entries carry no
// replacement claim.
entry::Value val(std::string bytes, float importance = 0.5f,
                 std::optional<std::string> replaces = std::nullopt) {
  entry::Value v;
  v.value = entry::Bytes(std::move(bytes));
  v.importance = importance;
  if (replaces) v.meta.emplace("replaces", *replaces);
  return v;
}

// ASSERT inside a helper aborts only the helper, not the calling test. The key is streamed so the
// failure names the entry.
void put(Db& db, std::string_view branch, std::string_view key, const entry::Value& v) {
  ASSERT_TRUE(db.put(branch, key, v).has_value()) << key;
}
void put(Db& db, std::string_view branch, std::string_view key, std::string bytes = "x") {
  put(db, branch, key, val(std::move(bytes)));
}
void del(Db& db, std::string_view branch, std::string_view key) {
  ASSERT_TRUE(db.del(branch, key).has_value()) << key;
}

// All pairs go in through one transaction and one "fill" commit. This keeps a whole batch at one
// commit, which matters to the check's rule about the last 50 commits.
void fill(Db& db, std::string_view branch, const std::vector<std::pair<std::string, std::string>>& kv) {
  auto txn = lorimet::core::txn::Txn::open(db, branch);
  ASSERT_TRUE(txn);
  for (const auto& [k, v] : kv) ASSERT_TRUE(txn->put(k, val(v)));
  ASSERT_TRUE(std::move(*txn).commit("fill"));
}

// Sums key length plus value length over every "shop:" entry. For example, "shop:note:big" (13
// bytes) with a 300000-byte value gives 300013, the figure in the size task's detail.
std::uint64_t project_size(const Db& db, std::string_view branch) {
  std::uint64_t n = 0;
  const auto listed = db.list(branch, "shop:");
  for (const auto& [k, e] : listed.value()) n += k.size() + e->value.size();
  return n;
}

std::vector<std::string> targets_of(const std::vector<maint::Firing>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.target);
  return out;
}

// On an error the expectation fails the test but still returns an empty list. An error can
// therefore never pass as "nothing due" unnoticed.
std::vector<maint::Firing> due(const Db& db, const Sidecar& sc) {
  auto f = maint::firing(db, "main", kNs, sc);
  EXPECT_TRUE(f.has_value());
  return f.value_or(std::vector<maint::Firing>{});
}

// The closing instruction of every detail, spelled out so that an edit to it is caught.
std::string instruction() {
  return "Fork memory first and do the work on the fork. Give an entry that replaces others a "
         "`replaces` meta listing their keys (a JSON list or comma-separated). Leave the latest "
         "handoff, open tasks and anything with importance 1 alone. Then mark this task done with "
         "`fork` naming your fork: Lorimet checks the result and merges it, or discards it with a "
         "lesson saying why.";
}

// Six duplicate flags (a near-identical pair holding one value in each of six directories).
void six_flags(Db& db) {
  // Each pair of keys differing by a trailing "s" counts as one flag. Six pairs give six flags,
  // one more than the five the Flags test shows to be not yet due.
  std::vector<std::pair<std::string, std::string>> kv;
  for (int i = 0; i < 6; ++i) {
    kv.emplace_back(fmt::format("shop:d{}:alpha", i), "v");
    kv.emplace_back(fmt::format("shop:d{}:alphas", i), "v");
  }
  fill(db, "main", kv);
}

TEST(MaintenanceFiring, Size) {
  Db db = Db::build("main");
  Sidecar sc;
  const std::string key = "shop:note:big";
  // The value is sized so that key plus value is exactly 262144 bytes. Sitting at the limit does
  // not fire.
  put(db, "main", key, std::string(262'144 - key.size(), 'x'));
  EXPECT_TRUE(due(db, sc).empty());
  // One byte more, 262145 in total, crosses the limit. The size firing lists no keys.
  put(db, "main", key, std::string(262'145 - key.size(), 'x'));
  const auto fs = due(db, sc);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0], (maint::Firing{"size",
                                  "This project's memory is 262145 bytes, over 262144. Merge entries "
                                  "that say the same thing into one, and delete what is no longer "
                                  "true. " + instruction(),
                                  {}}));
  // Keys outside the namespace do not count.
  del(db, "main", key);
  // 300000 bytes under "other:" leave the "shop:" total at zero.
  put(db, "main", "other:big", std::string(300'000, 'x'));
  EXPECT_TRUE(due(db, sc).empty());
}

TEST(MaintenanceFiring, Handoffs) {
  struct Case {
    int notes;
    std::size_t superseded;  // 0: nothing due
    std::size_t keys;
  };
  // Twenty-one handoffs is not due. Twenty-two makes all but the latest superseded, so 21 of them.
  // Eighty gives 79 superseded, but only the 50 oldest are listed as keys.
  for (const Case c : {Case{21, 0, 0}, Case{22, 21, 21}, Case{80, 79, 50}}) {
    Db db = Db::build("main");
    Sidecar sc;
    std::vector<std::pair<std::string, std::string>> kv;
    // Keys are inserted newest first, so the oldest-first order must come from key order. The zero
    // padding makes lexical order match the number.
    for (int i = c.notes - 1; i >= 0; --i) kv.emplace_back(fmt::format("shop:handoff:h{:03}", i), "n");
    fill(db, "main", kv);
    const auto fs = due(db, sc);
    if (c.superseded == 0) {
      EXPECT_TRUE(fs.empty()) << c.notes;
      continue;
    }
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].target, "handoffs");
    EXPECT_EQ(fs[0].detail,
              fmt::format("{} handoffs are superseded by later ones. Summarise what they still say "
                          "that matters into one `shop:note:handoff-history` entry that replaces "
                          "them, and delete them. ",
                          c.superseded) + instruction());
    ASSERT_EQ(fs[0].keys.size(), c.keys);
    EXPECT_EQ(fs[0].keys.front(), "shop:handoff:h000");  // oldest first
    // With 80 notes the last listed key is h049; with 22 it is h020.
    EXPECT_EQ(fs[0].keys.back(), fmt::format("shop:handoff:h{:03}", c.keys - 1));
  }
}

TEST(MaintenanceFiring, StaleFacts) {
  Db db = Db::build("main");
  Sidecar sc;
  std::vector<std::pair<std::string, std::string>> kv;
  std::vector<std::pair<std::string, std::string>> checks;
  // Facts are inserted in descending order, so the sorted keys checked below come from firing, not
  // from insertion order.
  for (int i = 10; i >= 0; --i) {
    kv.emplace_back(fmt::format("shop:fact:f{:02}", i), "x");
    checks.emplace_back(fmt::format("shop:fact:f{:02}", i), "stale");
  }
  // A stale check for a key with no entry is ignored. Only 11 of the 12 checks count.
  checks.emplace_back("shop:fact:never-written", "stale");
  fill(db, "main", kv);
  sc.note_facts(kNs, checks);
  auto fs = due(db, sc);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].target, "stale_facts");
  EXPECT_EQ(fs[0].detail,
            "11 facts were last found stale: their files changed. Check each against its files and "
            "put it again with its sources if it still holds, corrected if it does not, or delete "
            "it. " + instruction());
  ASSERT_EQ(fs[0].keys.size(), 11u);
  EXPECT_TRUE(std::is_sorted(fs[0].keys.begin(), fs[0].keys.end()));
  // A stale fact whose entry was deleted no longer counts: 10 remain.
  del(db, "main", "shop:fact:f03");
  EXPECT_TRUE(due(db, sc).empty());
}

TEST(MaintenanceFiring, Flags) {
  Db db = Db::build("main");
  Sidecar sc;
  std::vector<std::pair<std::string, std::string>> kv;
  for (int i = 0; i < 5; ++i) {
    kv.emplace_back(fmt::format("shop:d{}:alpha", i), "v");
    kv.emplace_back(fmt::format("shop:d{}:alphas", i), "v");
  }
  fill(db, "main", kv);
  EXPECT_TRUE(due(db, sc).empty()) << "5 flags";
  // A sixth flag: one decision made differently on another branch.
  ASSERT_TRUE(db.fork("main", "other"));
  entry::Value mine = val("a"), theirs = val("b");
  mine.meta.emplace("lorimet.by", "alice");
  theirs.meta.emplace("lorimet.by", "bob");
  put(db, "main", "shop:decision:db", mine);
  put(db, "other", "shop:decision:db", theirs);
  const auto fs = due(db, sc);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].target, "flags");
  EXPECT_EQ(fs[0].detail,
            "6 duplicates and contradictions are flagged (`lorimet flags` lists them). For each: keep "
            "one of two duplicates; for decisions made differently, keep one and record why; for "
            "facts that disagree, keep the one the files bear out. " + instruction());
  // Expected keys are the decision plus all ten duplicate keys, sorted, since firing lists them in
  // key order.
  std::vector<std::string> keys = {"shop:decision:db"};
  for (int i = 0; i < 5; ++i) {
    keys.push_back(fmt::format("shop:d{}:alpha", i));
    keys.push_back(fmt::format("shop:d{}:alphas", i));
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(fs[0].keys, keys);
}

TEST(MaintenanceFiring, AllFourInTableOrder) {
  Db db = Db::build("main");
  Sidecar sc;
  six_flags(db);
  std::vector<std::pair<std::string, std::string>> kv;
  std::vector<std::pair<std::string, std::string>> checks;
  // Every condition is made due at once: 22 handoffs, 11 stale facts, six flags, and a note over
  // the size limit. The result must come back in fixed table order, whatever the insertion order.
  for (int i = 0; i < 22; ++i) kv.emplace_back(fmt::format("shop:handoff:h{:03}", i), std::to_string(i));
  for (int i = 0; i < 11; ++i) {
    kv.emplace_back(fmt::format("shop:fact:f{:02}", i), std::to_string(i));
    checks.emplace_back(fmt::format("shop:fact:f{:02}", i), "stale");
  }
  kv.emplace_back("shop:note:big", std::string(300'000, 'x'));
  fill(db, "main", kv);
  sc.note_facts(kNs, checks);
  EXPECT_EQ(targets_of(due(db, sc)), (std::vector<std::string>{"size", "handoffs", "stale_facts", "flags"}));
  // An unknown branch is an error, not an empty list.
  EXPECT_FALSE(maint::firing(db, "gone", kNs, sc).has_value());
}

// ---- tend ----

void make_big(Db& db) { put(db, "main", "shop:note:big", std::string(300'000, 'x')); }

// The error text is printed so a failed tend explains itself in the test log.
std::vector<Value> tend(Db& db, Sidecar& sc) {
  auto r = maint::tend(db, "main", kNs, sc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r.value_or(std::vector<Value>{});
}

TEST(MaintenanceTend, FilesATaskOnce) {
  Db db = Db::build("main");
  Sidecar sc;
  make_big(db);
  const auto filed = tend(db, sc);
  ASSERT_EQ(filed.size(), 1u);
  // Task keys take the form "maintain-<target>-<number>" under "shop:task:". The first filing gets
  // number 1.
  const std::string key = "shop:task:maintain-size-1";
  // The stored task is an open, unclaimed JSON task. Its "maintenance" field names the trigger,
  // and its detail is the firing's detail.
  const std::string task =
      R"({"title":"Tidy this project's memory: it has grown large","detail":"This project's memory )"
      R"(is 300013 bytes, over 262144. Merge entries that say the same thing into one, and delete )"
      R"(what is no longer true. )" + instruction() +
      R"(","status":"open","holder":null,"claims":0,"maintenance":"size"})";
  // The record's commit equals main's head afterwards, so filing the task was the last commit
  // made.
  EXPECT_EQ(compact(filed[0]), R"({"key":")" + key + R"(","trigger":"size","task":)" + task +
                                   R"(,"commit":")" + db.head("main")->to_hex() + R"("})");
  const auto e = *db.get("main", key);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value.view(), task);
  EXPECT_EQ(e->importance, 0.5f);
  // The filed entry carries ordinary importance and is attributed to "lorimet" in its meta.
  EXPECT_EQ(e->meta, (entry::Meta{{"lorimet.by", "lorimet"}}));
  // The sidecar remembers the filed key per target. While that mark stands, the target cannot file
  // again.
  EXPECT_EQ(sc.fired(kNs, "size"), key);
  // The task is open: nothing is filed again.
  EXPECT_TRUE(tend(db, sc).empty());
  EXPECT_EQ(sc.fired(kNs, "size"), key);
}

TEST(MaintenanceTend, TargetsMemberAndRearming) {
  Db db = Db::build("main");
  Sidecar sc;
  make_big(db);
  ASSERT_EQ(tend(db, sc).size(), 1u);  // maintain-size-1
  // Done while still due: the mark stays and nothing new is filed.
  put(db, "main", "shop:task:maintain-size-1", R"({"status":"done"})");
  EXPECT_TRUE(tend(db, sc).empty());
  EXPECT_TRUE(sc.fired(kNs, "size").has_value());
  // The condition clears: the next pass re-arms.
  del(db, "main", "shop:note:big");
  EXPECT_TRUE(tend(db, sc).empty());
  EXPECT_EQ(sc.fired(kNs, "size"), std::nullopt);
  // Handoffs fire: number 2, with its keys.
  std::vector<std::pair<std::string, std::string>> kv;
  for (int i = 0; i < 22; ++i) kv.emplace_back(fmt::format("shop:handoff:h{:03}", i), "n");
  fill(db, "main", kv);
  // The number comes from one counter shared by all targets in the namespace. Handoffs get 2 after
  // size used 1.
  auto filed = tend(db, sc);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0]["key"], "shop:task:maintain-handoffs-2");
  // Keys from the firing become the task's "targets" array, here the 21 superseded handoffs,
  // oldest first.
  EXPECT_EQ(filed[0]["task"]["targets"].size(), 21u);
  EXPECT_EQ(filed[0]["task"]["targets"][0], "shop:handoff:h000");
  // Size again: number 3.
  make_big(db);
  filed = tend(db, sc);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0]["key"], "shop:task:maintain-size-3");
  // A firing with no keys, such as size, files a task with no "targets" field at all.
  EXPECT_FALSE(filed[0]["task"].contains("targets"));
}

TEST(MaintenanceTend, FinishedMeansMissingUnreadableOrDone) {
  struct Case {
    std::optional<std::string> value;  // nullopt: deleted
    bool rearmed;
  };
  // A task counts as finished only if it was deleted, is not JSON, or is a JSON object whose
  // status is exactly "done". An open status, a non-object such as a list, and "Done" with a
  // capital all keep the target armed.
  const Case cases[] = {{std::nullopt, true},
                        {"not json", true},
                        {R"({"status":"done"})", true},
                        {R"({"status":"open"})", false},
                        {R"(["done"])", false},
                        {R"({"status":"Done"})", false}};
  for (const auto& c : cases) {
    Db db = Db::build("main");
    Sidecar sc;
    make_big(db);
    ASSERT_EQ(tend(db, sc).size(), 1u);
    if (c.value) {
      put(db, "main", "shop:task:maintain-size-1", *c.value);
    } else {
      del(db, "main", "shop:task:maintain-size-1");
    }
    // The condition is cleared in every case, so only the task's state decides re-arming.
    del(db, "main", "shop:note:big");
    tend(db, sc);
    EXPECT_EQ(!sc.fired(kNs, "size").has_value(), c.rearmed) << c.value.value_or("(deleted)");
  }
}

TEST(MaintenanceTend, NothingWhileOff) {
  Db db = Db::build("main");
  Sidecar sc;
  make_big(db);
  // With maintenance switched off, a pass commits nothing and sets no marks. Turning it back on
  // files at once.
  sc.set_maintenance(kNs, false);
  const auto head = *db.head("main");
  EXPECT_TRUE(tend(db, sc).empty());
  EXPECT_EQ(*db.head("main"), head);
  EXPECT_TRUE(sc.fired_all(kNs).empty());
  sc.set_maintenance(kNs, true);
  EXPECT_EQ(tend(db, sc).size(), 1u);
}

// A journal that refuses every append, so any put on the database fails with a journal error.
class Refusing final : public lorimet::core::journal::Journal {
 public:
  std::expected<void, std::string> append(const lorimet::core::journal::Record&) override {
    return std::unexpected(std::string("disk full"));
  }
};

TEST(MaintenanceTend, AFailedPutLeavesTheTargetArmed) {
  Db db = Db::build("main");
  Sidecar sc;
  make_big(db);
  db.set_journal(std::make_shared<Refusing>());
  auto r = maint::tend(db, "main", kNs, sc);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().holds<lorimet::core::error::Error::Journal>());
  // A failed filing leaves no mark, so the next pass can try again.
  EXPECT_EQ(sc.fired(kNs, "size"), std::nullopt);
  db.set_journal(nullptr);
  const auto filed = tend(db, sc);
  ASSERT_EQ(filed.size(), 1u);
  // The failed attempt still used number 1, so the retry is filed as 2.
  EXPECT_EQ(filed[0]["key"], "shop:task:maintain-size-2");  // numbers are never reused
  EXPECT_FALSE(maint::tend(db, "gone", kNs, sc).has_value());
}

TEST(MaintenancePolicyChild, SwitchedOff) {
  // This body is meant to run in the child process started by the test below. It expects no task,
  // no mark and no task keys.
  GUARDS_CHILD_ONLY();
  Db db = Db::build("main");
  Sidecar sc;
  make_big(db);
  EXPECT_TRUE(tend(db, sc).empty());
  EXPECT_TRUE(sc.fired_all(kNs).empty());
  EXPECT_EQ(db.list("main", "shop:task:")->size(), 0u);
}

TEST(MaintenancePolicy, RefusedByTheMachinePolicy) {
  guards_test::TempDir dir;
  // A machine policy file in a temporary directory switches maintenance tasks off. The child is
  // pointed at it through the environment variable.
  const std::string machine = dir.write("policy.toml", "maintenance_tasks = false\n").string();
  guards_test::run_child("MaintenancePolicyChild.SwitchedOff", {{"LORIMET_TEST_MACHINE_FILE", machine}});
}

// ---- check and merge ----

// A project on main with old entries (more than 50 commits back), a fresh one, pinned ones and
// tasks, and a fork `f` of it.
struct Project {
  Db db = Db::build("main");
  // The task being judged is itself an open task entry on main, so a check treats it as unfinished
  // and pinned.
  std::string task_key = "shop:task:maintain-flags-1";
  // The targets may be removed without replacement or age. The pinned note and the latest handoff
  // stay protected even though they are listed.
  Value task = Value::parse(
      R"({"maintenance":"flags","targets":["shop:note:old1","shop:note:pinned","shop:handoff:h2"]})");

  Project() {
    fill(db, "main", {{"shop:note:old1", "old one"}, {"shop:note:old2", "old two"},
                      {"shop:note:old3", "old three"}, {"shop:handoff:h1", "first"},
                      {"shop:handoff:h2", "latest"}, {"shop:task:open", R"({"status":"open"})"},
                      {"shop:task:done", R"({"status":"done"})"}, {"shop:task:raw", "not json"},
                      {"shop:custom:thing", "c"}, {task_key, R"({"status":"open"})"}});
    // Importance 1 makes this note pinned.
    put(db, "main", "shop:note:pinned", val("keep", 1.0f));
    // Fifty commits outside the namespace push every earlier entry more than 50 commits back. The
    // fresh note written after them stays inside the window.
    for (int i = 0; i < 50; ++i) put(db, "main", "elsewhere:filler", std::to_string(i));
    put(db, "main", "shop:note:fresh", "new");
    // The fork is taken here, so every test's changes on `f` are judged against this point.
    EXPECT_TRUE(db.fork("main", "f"));
  }

  std::expected<maint::Checked, maint::Refusal> check(std::string_view fork = "f") {
    return maint::check(db, "main", fork, kNs, task_key, task);
  }
};

// Flattens a result to "ok" or the refusal text, so each case compares one string.
std::string outcome(const std::expected<maint::Checked, maint::Refusal>& r) { return r ? "ok" : r.error().text; }

TEST(MaintenanceCheck, Removals) {
  const std::string pinned = "` was removed, and it is pinned: the latest handoff, an unfinished task, or importance 1";
  struct Case {
    std::vector<std::string> removed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"shop:note:old1"}, "ok"},  // a target: no replacement or age needed
      {{"shop:note:pinned"}, "`shop:note:pinned" + pinned},
      {{"shop:handoff:h2"}, "`shop:handoff:h2" + pinned},
      {{"shop:task:maintain-flags-1"}, "`shop:task:maintain-flags-1" + pinned},
      {{"shop:task:open"}, "`shop:task:open" + pinned},
      {{"shop:task:raw"}, "`shop:task:raw" + pinned},
      {{"shop:note:fresh"}, "`shop:note:fresh` was removed, and it was written in the last 50 commits"},
      {{"shop:handoff:h1"},
       "`shop:handoff:h1` was removed with nothing replacing it: name it in a replacement's "
       "`replaces` meta, or keep it"},
      {{"shop:task:done", "shop:note:old1"},
       "`shop:task:done` was removed with nothing replacing it: name it in a replacement's "
       "`replaces` meta, or keep it"},
  };
  for (const auto& c : cases) {
    Project p;
    // Deletions are made on the fork only; main keeps everything.
    for (const auto& k : c.removed) del(p.db, "f", k);
    EXPECT_EQ(outcome(p.check()), c.expected) << c.removed[0];
  }
}

TEST(MaintenanceCheck, ReplacementsInBothForms) {
  // The comma-separated form is trimmed around each key; the JSON list form is also accepted.
  for (const char* replaces : {"shop:note:old2 , shop:note:old3", R"(["shop:note:old2","shop:note:old3"])"}) {
    Project p;
    del(p.db, "f", "shop:note:old2");
    del(p.db, "f", "shop:note:old3");
    put(p.db, "f", "shop:note:summary", val("both", 0.5f, std::string(replaces)));
    EXPECT_EQ(outcome(p.check()), "ok") << replaces;
  }
  // A changed entry may carry the metadata too (here only its metadata changed).
  Project p;
  del(p.db, "f", "shop:note:old2");
  // The entry is rewritten with its old value but a new "replaces" meta. That alone counts as
  // replacing old2.
  put(p.db, "f", "shop:note:old3", val("old three", 0.5f, std::string("shop:note:old2")));
  EXPECT_EQ(outcome(p.check()), "ok");
}

TEST(MaintenanceCheck, Families) {
  struct Case {
    const char* added;
    std::string expected;
  };
  const Case cases[] = {
      {"shop:custom:new", "ok"},    // used by the project before
      {"shop:decision:new", "ok"},  // one of the fixed families
      {"shop:weird:x", "`shop:weird:x` is not in one of the project's families of keys"},
      {"shop:note", "`shop:note` is not in one of the project's families of keys"},
  };
  for (const auto& c : cases) {
    Project p;
    // Removing old1 frees 21 bytes (14 of key, 7 of value). The added entry has an empty value and
    // adds only its key's length, so the flags task's "not bigger" rule is never what refuses.
    del(p.db, "f", "shop:note:old1");
    // "custom" passes because the project already used that family; "decision" is one of the fixed
    // ones. "shop:note", with no third part, is not in any family.
    put(p.db, "f", c.added, "");
    EXPECT_EQ(outcome(p.check()), c.expected) << c.added;
  }
}

TEST(MaintenanceCheck, Sizes) {
  struct Case {
    const char* maintenance;
    int grow;  // bytes added to the fork
    bool pass;
  };
  // Size and handoffs need the project strictly smaller, so no change fails. Stale facts and flags
  // need it only not bigger, so one extra byte fails flags. A byte smaller passes size.
  const Case cases[] = {{"size", 0, false},  {"handoffs", 0, false}, {"stale_facts", 0, true},
                        {"flags", 0, true},  {"flags", 1, false},    {"size", -1, true}};
  for (const auto& c : cases) {
    Project p;
    p.task["maintenance"] = c.maintenance;
    const std::uint64_t before = project_size(p.db, "main");
    // Rewriting old1 at 7 + grow bytes keeps the key the same, so the size change is exactly grow.
    put(p.db, "f", "shop:note:old1", std::string(7 + c.grow, 'z'));  // "old one" is 7 bytes
    const std::uint64_t after = project_size(p.db, "f");
    const std::string expected =
        c.pass ? "ok"
        : c.grow > 0
            ? fmt::format("the project got bigger: {} bytes before, {} after", before, after)
            : fmt::format("the project did not get smaller: {} bytes before, {} after", before, after);
    EXPECT_EQ(outcome(p.check()), expected) << c.maintenance << " " << c.grow;
  }
}

TEST(MaintenanceCheck, WhichFork) {
  Project p;
  // Main itself and an unknown branch are refused with the same text.
  EXPECT_EQ(outcome(p.check("main")), "`main` is not a fork to check; do the work on a fork of `main`");
  EXPECT_EQ(outcome(p.check("nope")), "`nope` is not a fork to check; do the work on a fork of `main`");
  put(p.db, "f", "shop:note:x", "x");
  ASSERT_TRUE(p.db.fork("f", "g"));
  // `g` forks from `f`, not from main, so it is refused even though it holds `f`'s work.
  EXPECT_EQ(outcome(p.check("g")), "`g` was not forked from `main`, where the task is");
  // Only a fork of the task's branch is the task's work: the others are somebody else's.
  for (const char* other : {"main", "nope", "g"}) EXPECT_FALSE(p.check(other).error().forked) << other;
  // `f` now holds two added notes, so the flags task refuses it for growing. That refusal is still
  // marked as the task's own fork's.
  put(p.db, "f", "shop:note:grown", "more");
  EXPECT_TRUE(p.check("f").error().forked);
}

TEST(MaintenanceCheck, JudgedAgainstTheCommonAncestor) {
  // Work landed on main after the fork is not the fork's: neither its new keys (which the fork
  // lacks) nor its growth count against the fork.
  Project p;
  del(p.db, "f", "shop:note:old1");
  put(p.db, "main", "shop:note:later", std::string(1000, 'l'));
  del(p.db, "main", "shop:note:old2");
  const auto r = p.check();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // The result pins the fork's head as checked and uses the fork point as the base.
  EXPECT_EQ(r->fork_head, *p.db.head("f"));
  EXPECT_EQ(r->base, p.db.branch_handle("f").value()->forked_at);
}

TEST(MaintenanceMerge, FastForwardThenDiscard) {
  Project p;
  del(p.db, "f", "shop:note:old1");
  const auto r = p.check();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // Main has not moved since the fork, so the merge fast-forwards main to the checked head. The
  // fork branch is then removed.
  ASSERT_TRUE(maint::merge(p.db, "main", "f", r->fork_head).has_value());
  EXPECT_EQ(*p.db.head("main"), r->fork_head);
  EXPECT_FALSE(p.db.has_branch("f"));
}

TEST(MaintenanceMerge, MergesOnlyTheCheckedHead) {
  Project p;
  del(p.db, "f", "shop:note:old1");
  const auto r = p.check();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // This write lands on `f` after the check. Merging by the checked head leaves it out.
  put(p.db, "f", "shop:note:sneaked-in", "unchecked");  // after the check
  put(p.db, "main", "shop:note:meanwhile", "m");        // main moved: a merge commit
  const auto main_head = *p.db.head("main");
  ASSERT_TRUE(maint::merge(p.db, "main", "f", r->fork_head).has_value());
  const auto head = *p.db.commit(*p.db.head("main"));
  EXPECT_EQ(head->message, "merge f into main (fail)");
  // The merge commit's parents are main's head first, then the checked fork head.
  EXPECT_EQ(head->parents.to_vector(), (std::vector<lorimet::core::id::CommitId>{main_head, r->fork_head}));
  EXPECT_EQ(*p.db.get("main", "shop:note:sneaked-in"), nullptr);
  EXPECT_EQ(*p.db.get("main", "shop:note:old1"), nullptr);
  EXPECT_NE(*p.db.get("main", "shop:note:meanwhile"), nullptr);
  EXPECT_FALSE(p.db.has_branch("f"));
}

TEST(MaintenanceMerge, FailureText) {
  Project p;
  // Both sides change old1 after the fork, so merging hits a conflict.
  put(p.db, "f", "shop:note:old1", "fork's");
  put(p.db, "main", "shop:note:old1", "main's");
  const auto r = p.check();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const auto head = *p.db.head("main");
  EXPECT_EQ(maint::merge(p.db, "main", "f", r->fork_head),
            std::unexpected(std::string("it passed the checks, but merging it failed (merge has 1 "
                                        "conflicting key(s): shop:note:old1); `main` changed under it")));
  // On failure main's head is untouched and the fork is kept.
  EXPECT_EQ(*p.db.head("main"), head);
  EXPECT_TRUE(p.db.has_branch("f"));
}

TEST(MaintenanceReplaces, Forms) {
  struct Case {
    std::optional<std::string> meta;
    std::vector<std::string> keys;
  };
  // No meta gives no keys. The comma form drops empty pieces and ones that are only whitespace,
  // including a no-break space. JSON list strings are kept untrimmed. A JSON list of non-strings
  // falls back to a plain comma split, keeping the brackets.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"a , b", {"a", "b"}},
      {"a", {"a"}},
      {" ,, a,\u00A0", {"a"}},
      {R"(["a "," b"])", {"a ", " b"}},
      {"[]", {}},
      {"[1, 2]", {"[1", "2]"}},
  };
  for (const auto& c : cases) {
    // A default entry with only the meta set, enough for the parser.
    entry::Entry e;
    if (c.meta) e.meta.emplace("replaces", *c.meta);
    EXPECT_EQ(maint::replaces(e), c.keys) << c.meta.value_or("(none)");
  }
}

}  // namespace

}  // namespace maintenance_test
