// The project commands: find, facts, maintain, flags, lessons and stats. The maintain cases
// that need a machine policy switching maintenance tasks off run in a child process.
#include "app/exec/project.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/exec/exec.hpp"
#include "app/guard/policy.hpp"
#include "app/persist/wal.hpp"
#include "app/upkeep/facts.hpp"
#include "app/upkeep/lessons.hpp"
#include "core/db.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"
#include "tests/common/guards_test_support.hpp"
#include "tests/common/pin_policy.hpp"

namespace lorimet::exec::project_test {
namespace {

// The environment is registered during static initialization, so it applies to every test in this
// binary, and it is given a policy path under /nonexistent that no machine can hold.
const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(
    new guards_test::PinPolicy("/nonexistent/lorimet-project-test/policy.toml"));

using C = cli::Command;
using lorimet::core::db::Db;

Context local() { return Context{"web", std::nullopt, std::nullopt, tools::Shared::in_memory()}; }

// Runs on "main" unless a test names another branch.
Result<Outcome> run(Db& db, C command, const Context& ctx, std::string branch = "main") {
  return execute_in(db, branch, command, ctx);
}

std::string compact(const Value& v) { return support::json::compact(v); }
// Dereferences the parse result without checking it; used only on literals written to parse.
Value parse(std::string_view text) { return *support::json_read::parse(text); }

// Meta pairs go in with insert_or_assign, so a repeated meta key keeps its last value. The ASSERT
// inside this void helper returns from the helper only, so the calling test carries on after a
// failed put.
void put(Db& db, const std::string& key, const std::string& value,
         std::vector<std::pair<std::string, std::string>> meta = {}, const std::string& branch = "main") {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(value);
  for (auto& [k, m] : meta) v.meta.insert_or_assign(k, m);
  ASSERT_TRUE(db.put(branch, key, v).has_value());
}

// Collects the member names in the order `items()` yields them; the tests compare this with the
// member order they expect in each command's JSON.
std::vector<std::string> member_keys(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : object.items()) keys.push_back(k);
  return keys;
}

// --- find ---

TEST(ProjectFind, PadsKeysToTheWidestInCharacters) {
  struct Case {
    const char* answer;
    std::vector<std::string> lines;
  };
  // Keys are padded to the widest key, counted in characters, and then get two more blanks. For
  // "a" and "abcde" the widest is 5, so "a" gets 4 + 2 = 6 blanks before its snippet.
  const Case cases[] = {
      {R"({"hits":[{"key":"a","snippet":"one"},{"key":"abcde","snippet":"two"}]})",
       {"a      one", "abcde  two"}},
      // "é" is two bytes and one character.
      {R"({"hits":[{"key":"é","snippet":"x"},{"key":"abc","snippet":"y"}]})",
       {"é    x", "abc  y"}},
      // A hit without a text key takes no part in the width and shows an empty key.
      {R"({"hits":[{"key":7,"snippet":"s"},{"key":"ab"}]})", {"    s", "ab  "}},
      {R"({"hits":[]})", {}},
      {R"({"hits":{}})", {}},
      {R"([])", {}},
  };
  // A `hits` that is not an array, or an answer that is not an object, yields no lines.
  for (const Case& c : cases) EXPECT_EQ(project::find_lines(parse(c.answer)), c.lines) << c.answer;
}

TEST(ProjectFind, RunsTheSearchToolInProcess) {
  Db db = Db::build("main");
  put(db, "a", "the red apple");
  put(db, "abcde", "a red berry");
  put(db, "web:z", "red again");
  const Context ctx = local();
  // The search text, a limit of 5 and no prefix; all three entries contain "red".
  C::Find f{"red", 5, std::nullopt};
  auto out = run(db, f, ctx);
  ASSERT_TRUE(out) << out.error().text();
  const Value& result = out->json["result"];
  EXPECT_EQ(member_keys(out->json), (std::vector<std::string>{"op", "branch", "result"}));
  EXPECT_EQ(out->json["op"], "find");
  EXPECT_EQ(out->json["branch"], "main");
  ASSERT_EQ(result["hits"].size(), 3u);
  EXPECT_EQ(out->lines, project::find_lines(result));
  for (const std::string& line : out->lines) {
    // The key is the text before the first blank; none of these keys contains one.
    const std::string key = line.substr(0, line.find(' '));
    EXPECT_EQ(line.find_first_not_of(' ', key.size()), 7u) << line;  // "abcde" plus two blanks
  }
  // The search ran on this context's shared state.
  EXPECT_EQ(ctx.shared->sidecar.stats("web")["total"]["finds"], 1);

  // The prefix is passed on.
  f.prefix = "web:";
  // Only web:z matches now, so the width is its own 5 characters and the snippet starts after two
  // blanks.
  out = run(db, f, ctx);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->lines, std::vector<std::string>{"web:z  " + std::string(out->json["result"]["hits"][0]["snippet"])});
}

TEST(ProjectFind, NoHitsNoLinesAndTheWholeAnswer) {
  Db db = Db::build("main");
  put(db, "a", "apple");
  auto out = run(db, C::Find{"zebra", 3, std::nullopt}, local());
  // The command gives no lines, but `result` still holds the tool's whole answer, including the
  // count of entries searched.
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->lines.empty());
  EXPECT_EQ(compact(out->json["result"]),
            R"({"branch":"main","text":"zebra","count":0,"searched":1,"hits":[],"current_branch":"main"})");
}

TEST(ProjectFind, TheToolsErrorIsTheCommands) {
  Db db = Db::build("main");
  // The search runs on a branch that does not exist; the tool's error is returned as the command's
  // error, unchanged.
  auto out = run(db, C::Find{"x", 3, std::nullopt}, local(), "nope");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "no such branch: nope");
}

// --- facts ---

const std::string kSources = std::string(upkeep::facts::kSourcesMetaKey);
// The writer meta key, whose value shows as a fact's `by`.
const std::string kBy = std::string(lorimet::core::entry::kWriterMetaKey);

// The fixture holds three well-formed facts in `web` (a, b and c) and one entry with no sources.
// It also holds three entries whose source meta is a string, an array of numbers and unparseable
// text, plus a fact in `other` whose value is not valid UTF-8. Only the sources of a and b are
// written to disk.
class ProjectFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    put(db, "web:a", "alpha", {{kSources, R"(["src/a.txt"])"}, {kBy, "ann"}});
    put(db, "web:b", "beta", {{kSources, R"(["src/b.txt"])"}});
    put(db, "web:c", "gamma", {{kSources, R"(["src/c.txt"])"}});
    put(db, "web:plain", "no sources");
    put(db, "web:bad1", "x", {{kSources, R"("src/a.txt")"}});
    put(db, "web:bad2", "x", {{kSources, R"([1])"}});
    put(db, "web:bad3", "x", {{kSources, R"([)"}});
    put(db, "other:o", "\xff", {{kSources, R"(["o.txt"])"}});
    dir.write("src/a.txt", "A");
    dir.write("src/b.txt", "B");
    // a and b were recorded when written; c never was.
    for (auto [key, value, source] : {std::tuple{"web:a", "alpha", "src/a.txt"},
                                      std::tuple{"web:b", "beta", "src/b.txt"}}) {
      const std::vector<std::string> sources{source};
      // The record is keyed by key, value and sources, and holds what the hasher takes from the
      // files as they are now, so a file changed later no longer matches it.
      ctx.shared->sidecar.record_fact(upkeep::facts::record_id(key, value, sources),
                                      ctx.shared->hasher.record(dir.path(), sources));
    }
  }
  // Members are built before SetUp runs, so `db`, `ctx` and `dir` are ready when it writes to
  // them.
  Db db = Db::build("main");
  Context ctx = local();
  guards_test::TempDir dir;
};

TEST_F(ProjectFacts, ListsTheProjectsFactsWithTheirRecords) {
  // With no project root, each fact carries its stored record as it is, rather than a verdict.
  auto out = run(db, C::Facts{std::nullopt, std::nullopt}, ctx);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->lines.empty());
  EXPECT_EQ(member_keys(out->json), (std::vector<std::string>{"op", "branch", "prefix", "facts"}));
  EXPECT_EQ(out->json["op"], "facts");
  EXPECT_EQ(out->json["prefix"], "web:");
  const Value& facts = out->json["facts"];
  ASSERT_EQ(facts.size(), 3u);  // the malformed source lists and the plain entry are no facts
  EXPECT_EQ(member_keys(facts[0]),
            (std::vector<std::string>{"key", "value", "by", "sources", "recorded"}));
  EXPECT_EQ(facts[0]["key"], "web:a");
  EXPECT_EQ(facts[0]["value"], "alpha");
  EXPECT_EQ(facts[0]["by"], "ann");
  EXPECT_EQ(compact(facts[0]["sources"]), R"(["src/a.txt"])");
  ASSERT_TRUE(facts[0]["recorded"].is_object());
  EXPECT_TRUE(facts[0]["recorded"]["src/a.txt"].is_string());
  // Facts come in key order: b was written with no writer, so its `by` is null, and c was never
  // recorded, so its `recorded` is null.
  EXPECT_TRUE(facts[1]["by"].is_null());
  EXPECT_TRUE(facts[2]["recorded"].is_null());
}

TEST_F(ProjectFacts, PrefixAndNamespace) {
  struct Case {
    std::optional<std::string> prefix, ns;
    std::string used;
    std::vector<std::string> keys;
  };
  // A namespace alone gives the prefix "ns:", an explicit prefix wins over any namespace, and a
  // namespace with no entries gives an empty list under its prefix.
  const Case cases[] = {
      {std::nullopt, "other", "other:", {"other:o"}},
      {"other:", std::nullopt, "other:", {"other:o"}},
      {"web:b", "other", "web:b", {"web:b"}},  // the prefix alone, whatever the namespace
      {std::nullopt, "nothing", "nothing:", {}},
  };
  for (const Case& c : cases) {
    auto out = run(db, C::Facts{c.prefix, c.ns}, ctx);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->json["prefix"], c.used);
    std::vector<std::string> keys;
    for (const Value& f : out->json["facts"]) keys.push_back(f["key"]);
    EXPECT_EQ(keys, c.keys) << c.used;
  }
  auto out = run(db, C::Facts{std::nullopt, "other"}, ctx);
  // The lone 0xff byte comes back as U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(out->json["facts"][0]["value"], "\xef\xbf\xbd");  // invalid UTF-8 replaced
}

TEST_F(ProjectFacts, AnUnknownBranchIsTheStoresError) {
  auto out = run(db, C::Facts{std::nullopt, std::nullopt}, ctx, "nope");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "no such branch: nope");
}

TEST_F(ProjectFacts, WithAProjectRootEachFactIsChecked) {
  // Rewriting b after its record was taken makes it stale, while a still matches its record and c
  // has none to compare.
  dir.write("src/b.txt", "B changed");
  ctx.project_root = dir.path();
  auto out = run(db, C::Facts{std::nullopt, std::nullopt}, ctx);
  ASSERT_TRUE(out) << out.error().text();
  const Value& facts = out->json["facts"];
  ASSERT_EQ(facts.size(), 3u);
  const char* states[] = {"fresh", "stale", "unverified"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Once the files are checked, the raw record is dropped in favour of the verdict, and only the
    // stale fact lists which sources changed.
    EXPECT_FALSE(facts[i].contains("recorded")) << i;
    EXPECT_EQ(facts[i]["fact"], states[i]) << i;
    EXPECT_EQ(facts[i].contains("stale_sources"), i == 1) << i;
  }
  EXPECT_EQ(compact(facts[1]["stale_sources"]), R"(["src/b.txt"])");
}

// --- maintain ---

void fire(Context& ctx, const std::string& ns, const std::string& target) {
  // The name maker gets the namespace's counter, so the first target fired is numbered 1 and the
  // next 2, whatever the target.
  ctx.shared->sidecar.fire(ns, target, [&](std::uint64_t n) {
    return fmt::format("{}:task:maintain-{}-{}", ns, target, n);
  });
}

TEST(ProjectMaintain, SwitchesAndReports) {
  Db db = Db::build("main");
  Context ctx = local();
  // Reporting the status makes no change: maintenance is on by default, nothing is outstanding,
  // and the pinned policy allows it.
  auto out = run(db, C::Maintain{"status", std::nullopt}, ctx);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->lines, std::vector<std::string>{"maintenance tasks are on for `web`"});
  EXPECT_EQ(compact(out->json),
            R"({"op":"maintain","namespace":"web","on":true,"outstanding":{},"policy_allows":true})");
  EXPECT_FALSE(ctx.shared->sidecar.dirty());  // reporting changes nothing

  fire(ctx, "web", "size");
  fire(ctx, "web", "age");
  out = run(db, C::Maintain{"off", std::nullopt}, ctx);
  ASSERT_TRUE(out) << out.error().text();
  // The outstanding targets are listed by target name, so age comes before size even though size
  // was fired first.
  EXPECT_EQ(out->lines, (std::vector<std::string>{"maintenance tasks are off for `web`",
                                                  "  age: web:task:maintain-age-2 is outstanding",
                                                  "  size: web:task:maintain-size-1 is outstanding"}));
  EXPECT_EQ(compact(out->json["outstanding"]),
            R"({"age":"web:task:maintain-age-2","size":"web:task:maintain-size-1"})");
  EXPECT_FALSE(ctx.shared->sidecar.maintenance_on("web"));

  // Any other text only reports; "on" switches back; another project is its own.
  out = run(db, C::Maintain{"banana", std::nullopt}, ctx);
  // "banana" is neither "on" nor "off", so it only reports the state.
  EXPECT_EQ(out->lines[0], "maintenance tasks are off for `web`");
  out = run(db, C::Maintain{"on", std::nullopt}, ctx);
  EXPECT_EQ(out->lines[0], "maintenance tasks are on for `web`");
  // One status line plus the two targets still outstanding: switching back on clears no fired
  // target.
  EXPECT_EQ(out->lines.size(), 3u);  // fired targets stay
  out = run(db, C::Maintain{"off", "api"}, ctx);
  EXPECT_EQ(out->lines, std::vector<std::string>{"maintenance tasks are off for `api`"});
  // Switching `api` off leaves `web` on; each namespace has its own switch.
  EXPECT_TRUE(ctx.shared->sidecar.maintenance_on("web"));
}

// A name no project could have is refused whatever the setting: a status of it would read as
// a project's.
TEST(ProjectMaintain, AnUnusableNamespaceIsRefused) {
  Db db = Db::build("main");
  Context ctx = local();
  for (const char* setting : {"on", "off", "status"}) {
    // The name is refused for every setting, including "status", before anything is read or
    // written.
    auto out = run(db, C::Maintain{setting, "Bad Name"}, ctx);
    ASSERT_FALSE(out) << setting;
    EXPECT_TRUE(out.error().text().starts_with("`namespace` `Bad Name` is not usable: ")) << out.error().text();
  }
  EXPECT_FALSE(ctx.shared->sidecar.dirty());
  // The sidecar still equals a freshly built one, so not even an entry for the refused name was
  // made.
  EXPECT_EQ(ctx.shared->sidecar.data(), upkeep::sidecar::Sidecar().data());
}

// Run in a child whose machine policy switches maintenance tasks off (or cannot be read).
TEST(ProjectMaintainChild, RefusedByThePolicy) {
  // `run_child` below starts this test by name with a machine file set in the environment.
  GUARDS_CHILD_ONLY();
  Db db = Db::build("main");
  Context ctx = local();
  const std::string refusal = guard::policy::refusal(guard::policy::Feature::MaintenanceTasks);
  ASSERT_FALSE(guard::policy::allows(guard::policy::Feature::MaintenanceTasks));

  // Switching on is refused with the policy's own text, and the sidecar is left untouched.
  auto out = run(db, C::Maintain{"on", std::nullopt}, ctx);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), refusal);
  EXPECT_FALSE(ctx.shared->sidecar.dirty());

  // The status still works and reports off because of the policy, while the project's own switch
  // stays on.
  out = run(db, C::Maintain{"status", std::nullopt}, ctx);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->lines, std::vector<std::string>{
                            "maintenance tasks are off for `web` (switched off by the machine policy)"});
  EXPECT_EQ(compact(out->json),
            R"({"op":"maintain","namespace":"web","on":false,"outstanding":{},"policy_allows":false})");
  EXPECT_TRUE(ctx.shared->sidecar.maintenance_on("web"));  // the project's own switch stays on

  // Switching off is still accepted under such a policy, and the note about the policy stays on
  // the line.
  out = run(db, C::Maintain{"off", std::nullopt}, ctx);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->lines[0].ends_with(" (switched off by the machine policy)"));
  EXPECT_FALSE(ctx.shared->sidecar.maintenance_on("web"));
}

TEST(ProjectMaintain, RefusedByThePolicy) {
  guards_test::TempDir dir;
  // One file sets the switch false and the other leaves its value out; the child asserts that the
  // policy forbids maintenance in both cases.
  const auto off = dir.write("off.toml", "maintenance_tasks = false\n").string();
  const auto broken = dir.write("broken.toml", "maintenance_tasks = \n").string();
  for (const std::string& machine : {off, broken})
    guards_test::run_child("ProjectMaintainChild.RefusedByThePolicy",
                           {{"LORIMET_TEST_MACHINE_FILE", machine}});
}

// --- flags ---

TEST(ProjectFlags, Lines) {
  struct Case {
    const char* flag;
    std::string line;
  };
  // Keys are joined with commas and a final "and", and only text members count, so ["a",3,"b"]
  // reads "a and b". A missing or non-text `by` reads "?", and a missing branch name is empty. A
  // missing kind, another kind or an answer that is not an object all fall through to the sentence
  // about disagreeing facts.
  const Case cases[] = {
      {R"({"kind":"duplicate","keys":["a","b","c"]})", "the same value is under a, b and c"},
      {R"({"kind":"duplicate","keys":["a"]})", "the same value is under a"},
      {R"({"kind":"duplicate","keys":["a",3,"b"]})", "the same value is under a and b"},
      {R"({"kind":"conflicting_decisions","key":"k","branches":[{"branch":"x"},{"branch":"y","by":null},{"branch":"z","by":5}]})",
       "k is decided differently on x (by ?) and y (by ?) and z (by ?)"},
      {R"({"kind":"conflicting_decisions","key":"k","branches":[{"branch":"x","by":"ann"},{"by":"bob"}]})",
       "k is decided differently on x (by ann) and  (by bob)"},
      {R"({"kind":"conflicting_decisions"})", " is decided differently on "},
      {R"({"kind":"facts_disagree","keys":["f1","f2"]})", "f1 and f2 come from the same files and disagree"},
      {R"({"keys":["f1"]})", "f1 come from the same files and disagree"},
      {R"({"kind":"other","keys":"f1"})", " come from the same files and disagree"},
      {R"([])", " come from the same files and disagree"},
  };
  for (const Case& c : cases) EXPECT_EQ(project::flag_line(parse(c.flag)), c.line) << c.flag;
}

TEST(ProjectFlags, ScansTheProject) {
  Db db = Db::build("main");
  // An empty store has nothing to flag, and the namespace defaults to the context's "web".
  auto out = run(db, C::Flags{std::nullopt}, local());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->lines, std::vector<std::string>{"nothing to look at in `web`"});
  EXPECT_EQ(compact(out->json), R"({"op":"flags","branch":"main","namespace":"web","flags":[]})");

  // The same value under two keys in `api` gives one duplicate flag.
  put(db, "api:note:colour", "blue");
  put(db, "api:note:colours", "blue");
  out = run(db, C::Flags{"api"}, local());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->lines,
            std::vector<std::string>{"the same value is under api:note:colour and api:note:colours"});
  ASSERT_EQ(out->json["flags"].size(), 1u);
  EXPECT_EQ(out->json["flags"][0]["kind"], "duplicate");
  EXPECT_EQ(out->json["namespace"], "api");

  out = run(db, C::Flags{std::nullopt}, local(), "nope");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "no such branch: nope");
}

// --- lessons ---

TEST(ProjectLessons, Lines) {
  struct Case {
    const char* lesson;
    std::string line;
  };
  // Key, lesson and the source in brackets are joined by two blanks each. A null or missing branch
  // reads "?", a null writer reads "unknown", and a lesson that is not text is empty.
  const Case cases[] = {
      {R"({"key":"web:lesson:00000001","lesson":"tests first","branch":"try","by":"ann"})",
       "web:lesson:00000001  tests first  (from try, by ann)"},
      {R"({"key":"k","lesson":"l","branch":null,"by":null})", "k  l  (from ?, by unknown)"},
      {R"({"lesson":7})", "    (from ?, by unknown)"},
  };
  for (const Case& c : cases) EXPECT_EQ(project::lesson_line(parse(c.lesson)), c.line) << c.lesson;
}

TEST(ProjectLessons, TheNewestTwoHundred) {
  Db db = Db::build("main");
  // With no lessons the line points to `lorimet discard`, and the JSON carries an empty list.
  auto out = run(db, C::Lessons{std::nullopt}, local());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->lines, std::vector<std::string>{
                            "no lessons in `web`; leave one with `lorimet discard <branch> --lesson <text>`"});
  EXPECT_EQ(compact(out->json), R"({"op":"lessons","branch":"main","namespace":"web","lessons":[]})");

  for (std::uint64_t n = 1; n <= 201; ++n)
    put(db, upkeep::lessons::key("web", n), fmt::format(R"({{"lesson":"l{}","branch":"b"}})", n), {{kBy, "ann"}});
  // A plain-text value is read as the lesson itself, with no branch, and without writer meta the
  // writer is unknown.
  put(db, upkeep::lessons::key("web", 202), "plain words");  // no branch, no writer
  out = run(db, C::Lessons{std::nullopt}, local());
  ASSERT_TRUE(out) << out.error().text();
  // Of 202 lessons the newest 200 are kept, highest number first, so 202 down to 3 are shown and 1
  // and 2 are dropped.
  ASSERT_EQ(out->lines.size(), 200u);
  ASSERT_EQ(out->json["lessons"].size(), 200u);
  EXPECT_EQ(out->lines[0], "web:lesson:00000202  plain words  (from ?, by unknown)");
  EXPECT_EQ(out->lines[1], "web:lesson:00000201  l201  (from b, by ann)");
  EXPECT_EQ(out->lines[199], "web:lesson:00000003  l3  (from b, by ann)");
  EXPECT_EQ(member_keys(out->json), (std::vector<std::string>{"op", "branch", "namespace", "lessons"}));

  out = run(db, C::Lessons{"api"}, local());
  EXPECT_EQ(out->lines[0],
            "no lessons in `api`; leave one with `lorimet discard <branch> --lesson <text>`");
  out = run(db, C::Lessons{std::nullopt}, local(), "nope");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "no such branch: nope");
}

// --- stats ---

TEST(ProjectStats, TheSidecarsCounters) {
  Db db = Db::build("main");
  Context ctx = local();
  const std::string empty = compact(upkeep::sidecar::Sidecar().stats(std::nullopt));
  // Only the opening of the empty stats is pinned; the whole text is compared below.
  EXPECT_EQ(empty.substr(0, 26), R"({"projects":{},"total":{"b)");
  // Stats come from the sidecar alone, so an unknown branch is no error here.
  auto out = run(db, C::Stats{std::nullopt}, ctx, "nope");  // the branch plays no part
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->lines.empty());
  EXPECT_EQ(compact(out->json), R"({"op":"stats","stats":)" + empty + "}");

  // A find on the same context adds one to web's count, which shows in the total; stats for `api`
  // stay as empty as a new sidecar's.
  ASSERT_TRUE(run(db, C::Find{"x", 1, std::nullopt}, ctx));  // one find counted for web
  out = run(db, C::Stats{std::nullopt}, ctx);
  EXPECT_EQ(out->json["stats"]["total"]["finds"], 1);
  out = run(db, C::Stats{"api"}, ctx);
  EXPECT_EQ(compact(out->json["stats"]), empty);
}

// What an open cut off the daemon's log is told beside the counts while its copy is kept: a
// damaged record with the whole ones after it, and a torn tail, each counted from the copy.
TEST(ProjectStats, WhatWasCutOffTheLog) {
  Db db = Db::build("main");
  Context ctx = local();
  guards_test::TempDir dir;
  // The log copies are looked for in this data directory; with none there, the answer has no
  // `set_aside` member.
  ctx.shared->data_dir = dir.path();
  auto out = run(db, C::Stats{std::nullopt}, ctx);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_FALSE(out->json.contains("set_aside"));  // nothing was cut

  // Two whole frames after one whose checksum does not match.
  auto frame = [](const std::string& payload) {
    std::string f;
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(length >> (8 * i)));
    const std::uint64_t sum = persist::wal::checksum(length, payload);
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(sum >> (8 * i)));
    return f + payload;
  };
  std::string damaged = frame("first");
  // Byte 13 is the second byte of the payload "first", so flipping one bit there makes its
  // checksum fail while its length stays readable.
  damaged[13] ^= 1;
  damaged += frame("second") + frame("third");
  // The number after "cut-" is read as the offset where the cut was made, here 120.
  const auto copy = dir.write("lorimet.wal.cut-120", damaged);
  // frame("last") is 12 + 4 = 16 bytes; keeping the first 9 leaves not even a whole header.
  const auto torn = dir.write("lorimet.wal.cut-400.1", frame("last").substr(0, 9));
  // A suffix that is not a number is not read as a copy, which is why only two entries come back.
  dir.write("lorimet.wal.cut-x", "not a copy's name");
  out = run(db, C::Stats{std::nullopt}, ctx);
  ASSERT_TRUE(out) << out.error().text();
  const Value& cut = out->json["set_aside"];
  ASSERT_EQ(cut.size(), 2u) << compact(cut);
  // The count of 3 is the damaged record plus the 2 whole ones after it.
  EXPECT_EQ(compact(cut[0]),
            compact(Value{{"copy", copy.string()},
                          {"offset", 120},
                          {"bytes", damaged.size()},
                          {"whole_records", 2},
                          {"damaged", true},
                          {"text", fmt::format("3 records ({} bytes) cut off the log at offset 120 "
                                               "were set aside in {} and not replayed: the first "
                                               "is damaged, and 2 whole record(s) follow it",
                                               damaged.size(), copy.string())}}));
  // The torn copy holds no whole record and none marked damaged, so it gets the shorter sentence
  // about an incomplete final record.
  EXPECT_EQ(cut[1]["whole_records"], 0);
  EXPECT_EQ(cut[1]["damaged"], false);
  EXPECT_EQ(cut[1]["text"], "an incomplete final record (9 bytes) cut off the log at offset 400 "
                            "was kept in " + torn.string());
}

}  // namespace
}  // namespace lorimet::exec::project_test
