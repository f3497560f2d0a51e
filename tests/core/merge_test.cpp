// Merges under each policy, fast-forwards, and diffs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/merge.hpp"
#include "tests/common/sanitized.hpp"
#include "tests/core/memory_journal.hpp"
#include "tests/core/values.hpp"

using lorimet::core::db::Db;
using lorimet::core::entry::Bytes;
using lorimet::core::entry::Op;
using lorimet::core::entry::Value;
using lorimet::core::error::Error;
using lorimet::core::id::CommitId;
using lorimet::core::journal::Record;
using lorimet::core::merge::MergeKind;
using lorimet::core::merge::MergePolicy;
using lorimet::core::view::Change;
using lorimet::core::view::ChangeKind;
using lorimet_test::MemoryJournal;

namespace merge_test {
namespace {

// A value written by `writer`.
Value val(std::string bytes, std::string writer = "w") {
  return lorimet_test::val(std::move(bytes)).with_meta("lorimet.by", std::move(writer));
}

std::string state(Db& db, std::string_view branch, std::string_view key) {
  auto e = *db.get(branch, key);
  return e ? e->value.str() : "-";
}

}  // namespace

TEST(MergePolicyTest, Parse) {
  struct Case {
    const char* text;
    std::optional<MergePolicy> policy;
  };
  const Case cases[] = {
      {"fail", MergePolicy::Fail}, {"OURS", MergePolicy::Ours}, {"Theirs", MergePolicy::Theirs},
      {"", std::nullopt},          {" ours", std::nullopt},     {"ours ", std::nullopt},
      {"mine", std::nullopt},      {"ÖURS", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MergePolicy::parse(c.text), c.policy) << c.text;
  EXPECT_EQ(MergePolicy(MergePolicy::Theirs).text(), "theirs");
  EXPECT_EQ(lorimet::core::merge::to_text(MergeKind::FastForward), "fast-forward");
}

// Every row of the three-way table, under every policy. States: "-" absent, else the value;
// "X'" is X written by another client (content-equal to X).
TEST(MergeTest, CaseTable) {
  struct Row {
    const char* base;
    const char* ours;
    const char* theirs;
    const char* merged;  // the key after a clean merge ("" when the row conflicts)
  };
  const Row rows[] = {
      {"-", "-", "X", "X"},  {"-", "X", "-", "X"},  {"-", "X", "X'", "X"},
      {"-", "X", "Y", ""},   {"X", "X", "Y", "Y"},  {"X", "X", "-", "-"},
      {"X", "Y", "X", "Y"},  {"X", "-", "X", "-"},  {"X", "Y", "Y", "Y"},
      {"X", "-", "-", "-"},  {"X", "Y", "Z", ""},   {"X", "Y", "-", ""},
      {"X", "-", "Y", ""},
  };
  auto write = [](Db& db, const std::string& branch, const char* s) {
    if (std::string(s) == "-") {
      (void)db.del(branch, "k");
    } else if (std::string(s) == "X'") {
      ASSERT_TRUE(db.put(branch, "k", val("X", "someone-else")));
    } else {
      ASSERT_TRUE(db.put(branch, "k", val(s)));
    }
  };
  for (const Row& row : rows) {
    for (MergePolicy policy : {MergePolicy::Fail, MergePolicy::Ours, MergePolicy::Theirs}) {
      SCOPED_TRACE(std::string(row.base) + " " + row.ours + " " + row.theirs + " " +
                   std::string(policy.text()));
      Db db = Db::build("main");
      if (std::string(row.base) != "-") write(db, "main", row.base);
      ASSERT_TRUE(db.fork("main", "src"));
      // Unrelated changes on both sides force a real merge commit.
      ASSERT_TRUE(db.put("main", "o", val("ours-only")));
      ASSERT_TRUE(db.put("src", "t", val("theirs-only")));
      if (std::string(row.ours) != row.base) write(db, "main", row.ours);
      if (std::string(row.theirs) != row.base) write(db, "src", row.theirs);
      const std::string ours_state = state(db, "main", "k");
      const std::string theirs_state = state(db, "src", "k");
      const CommitId before = *db.head("main");

      auto out = db.merge("src", "main", policy);
      const bool conflict = std::string(row.merged).empty();
      if (conflict && policy == MergePolicy::Fail) {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), "merge has 1 conflicting key(s): k");
        EXPECT_EQ(*db.head("main"), before);
        continue;
      }
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->kind, MergeKind::Merged);
      EXPECT_EQ(state(db, "main", "t"), "theirs-only");
      EXPECT_EQ(state(db, "main", "o"), "ours-only");
      const std::string expected = !conflict ? row.merged
                                   : policy == MergePolicy::Ours ? ours_state
                                                                 : theirs_state;
      EXPECT_EQ(state(db, "main", "k"), expected);
      EXPECT_EQ(out->conflicts, conflict ? std::vector<std::string>{"k"}
                                         : std::vector<std::string>{});
      // "k" is among the merge's ops exactly when it had to change on the target.
      const bool k_changed = std::find(out->changed.begin(), out->changed.end(), "k") !=
                             out->changed.end();
      EXPECT_EQ(k_changed, (conflict && policy == MergePolicy::Theirs) ||
                               (!conflict && ours_state != row.merged));
    }
  }
}

TEST(MergeTest, BothWritersKeepTheirOwnMetadata) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.fork("main", "src"));
  ASSERT_TRUE(db.put("main", "k", val("same", "alice")));
  ASSERT_TRUE(db.put("src", "k", val("same", "bob")));
  ASSERT_TRUE(db.put("src", "x", val("1")));
  auto out = db.merge("src", "main", MergePolicy::Fail);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->conflicts.empty());
  EXPECT_EQ(out->changed, std::vector<std::string>{"x"});
  EXPECT_EQ((*db.get("main", "k"))->meta.at("lorimet.by"), "alice");
}

TEST(MergeTest, MergeCommitShape) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "shared", val("0")));  // seq 1, created 1
  ASSERT_TRUE(db.fork("main", "src"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db.put("src", "s" + std::to_string(i), val("s")));
  ASSERT_TRUE(db.put("src", "shared", val("from src")));  // src at seq 7
  ASSERT_TRUE(db.put("main", "m", val("m")));              // main at seq 2
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  const CommitId target = *db.head("main"), source = *db.head("src");

  auto out = db.merge("src", "main", MergePolicy::Fail);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, MergeKind::Merged);
  EXPECT_EQ(out->source, "src");
  EXPECT_EQ(out->target, "main");
  EXPECT_EQ(out->changed, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "shared"}));
  auto c = *db.commit(out->head);
  EXPECT_EQ(c->message, "merge src into main (fail)");
  ASSERT_EQ(c->parents.size(), 2u);
  EXPECT_EQ(c->parents[0], target);
  EXPECT_EQ(c->parents[1], source);
  EXPECT_EQ(c->seq, 3u);
  EXPECT_EQ(out->base, *db.commit(target).value()->parents.begin());
  EXPECT_EQ((*db.get("main", "shared"))->created_seq, 1u);  // kept from the target
  EXPECT_EQ((*db.get("main", "shared"))->last_access_seq, 3u);
  EXPECT_EQ((*db.get("main", "s0"))->created_seq, 3u);  // new to the target
  ASSERT_EQ(journal->size(), 1u);
  const auto records = journal->records();
  const auto* rec = records[0].get_if<Record::Commit>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->parents, (std::vector<CommitId>{target, source}));
  EXPECT_EQ(rec->ops.size(), 6u);
}

TEST(MergeTest, FastForwardJournalsOneMove) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "gone", val("1")));
  ASSERT_TRUE(db.put("main", "edit", val("1")));
  ASSERT_TRUE(db.put("main", "same", val("1")));
  ASSERT_TRUE(db.fork("main", "src"));
  ASSERT_TRUE(db.del("src", "gone"));
  ASSERT_TRUE(db.put("src", "edit", val("2")));
  ASSERT_TRUE(db.put("src", "new", val("1")));
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  const std::size_t commits = db.all_commits().size();
  const CommitId source = *db.head("src");

  auto out = db.merge("src", "main", MergePolicy::Fail);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, MergeKind::FastForward);
  EXPECT_EQ(out->head, source);
  EXPECT_EQ(out->changed, (std::vector<std::string>{"edit", "gone", "new"}));
  EXPECT_TRUE(out->conflicts.empty());
  EXPECT_EQ(*db.head("main"), source);
  EXPECT_EQ(db.all_commits().size(), commits);
  auto recs = journal->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], Record(Record::Move{"main", source}));
  // Reads at a past sequence now follow the source's first parents.
  EXPECT_EQ(db.at("main", 4)->id(), db.at("src", 4)->id());

  // A refused Move leaves the head where it was.
  ASSERT_TRUE(db.put("src", "later", val("1")));
  journal->refuse("no space");
  EXPECT_EQ(db.merge("src", "main", MergePolicy::Fail).error().to_string(), "no space");
  EXPECT_EQ(*db.head("main"), source);
}

TEST(MergeTest, UpToDateCases) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "a", val("1")));
  ASSERT_TRUE(db.fork("main", "old"));
  ASSERT_TRUE(db.put("main", "b", val("1")));
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  const CommitId head = *db.head("main");
  for (const char* source : {"main", "old"}) {
    auto out = db.merge(source, "main", MergePolicy::Fail);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, MergeKind::UpToDate);
    EXPECT_EQ(out->head, head);
    EXPECT_TRUE(out->changed.empty());
  }
  EXPECT_EQ(journal->size(), 0u);
  // Policy ours where every differing key conflicts: no commit, conflicts listed.
  ASSERT_TRUE(db.put("old", "b", val("2")));
  ASSERT_TRUE(db.put("old", "a", val("2")));
  ASSERT_TRUE(db.put("main", "a", val("3")));
  const CommitId before = *db.head("main");
  const std::size_t records = journal->size();
  auto out = db.merge("old", "main", MergePolicy::Ours);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, MergeKind::UpToDate);
  EXPECT_EQ(out->conflicts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*db.head("main"), before);
  EXPECT_EQ(journal->size(), records);
  // And under fail, the error lists them in key order.
  auto fail = db.merge("old", "main", MergePolicy::Fail);
  EXPECT_EQ(fail.error(), Error(Error::MergeConflict{{"a", "b"}}));
  EXPECT_EQ(fail.error().to_string(), "merge has 2 conflicting key(s): a, b");
}

TEST(MergeTest, Errors) {
  Db db = Db::build("main");
  EXPECT_EQ(db.merge("src", "nope", MergePolicy::Fail).error(), Error(Error::NoSuchBranch{"nope"}));
  EXPECT_EQ(db.merge("nope", "main", MergePolicy::Fail).error(), Error(Error::NoSuchBranch{"nope"}));
  // A branch pointing at a commit the store does not know shares no ancestor with main.
  ASSERT_TRUE(db.create_branch("orphan", *CommitId::from_hex(std::string(64, '9'))));
  auto r = db.merge("orphan", "main", MergePolicy::Fail);
  EXPECT_EQ(r.error().to_string(), "branches `orphan` and `main` have no common ancestor");
}

TEST(DiffTest, DiffBetweenRefs) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "a", val("1")));
  ASSERT_TRUE(db.put("main", "b", val("1")));
  ASSERT_TRUE(db.put("main", "w", val("1", "alice")));
  const CommitId before = *db.head("main");
  ASSERT_TRUE(db.fork("main", "x"));
  ASSERT_TRUE(db.del("x", "a"));
  ASSERT_TRUE(db.put("x", "b", val("2")));
  ASSERT_TRUE(db.put("x", "c", val("1")));
  ASSERT_TRUE(db.put("x", "w", val("1", "bob")));  // only the writer differs

  EXPECT_TRUE(db.diff("main", "main")->empty());
  const std::vector<Change> forward = {
      {"a", ChangeKind::Removed}, {"b", ChangeKind::Changed}, {"c", ChangeKind::Added}};
  EXPECT_EQ(*db.diff("main", "x"), forward);
  EXPECT_EQ(*db.diff(before.to_hex(), "x"), forward);
  const std::vector<Change> backward = {
      {"a", ChangeKind::Added}, {"b", ChangeKind::Changed}, {"c", ChangeKind::Removed}};
  EXPECT_EQ(*db.diff("x", "main"), backward);
  EXPECT_EQ(db.diff("nope", "also-nope").error(), Error(Error::NoSuchBranch{"nope"}));
  EXPECT_EQ(db.diff("main", "also-nope").error(), Error(Error::NoSuchBranch{"also-nope"}));
}

namespace {

// A history written as steps, one a line: "put B K V", "del B K", "fork B NEW",
// "fork_at B SEQ NEW", "merge S T" (under theirs), "mark B NAME" (names B's head), and
// "fold N", a fold with retention N that runs only where the caller asks for folds.
struct Script {
  Db db = Db::build("main");
  std::map<std::string, CommitId> marks;
  std::uint64_t dropped = 0;

  // False, with a failure reported, when a step fails.
  bool run(std::string_view steps, bool folds) {
    std::istringstream lines{std::string(steps)};
    std::string line;
    while (std::getline(lines, line, ';')) {
      std::istringstream in(line);
      std::string op, a, b, c;
      in >> op >> a >> b >> c;
      auto ok = [&](const auto& r) {
        if (!r) ADD_FAILURE() << line << ": " << r.error();
        return r.has_value();
      };
      bool done = true;
      if (op == "put") {
        done = ok(db.put(a, b, val(c)));
      } else if (op == "del") {
        done = ok(db.del(a, b));
      } else if (op == "fork") {
        done = ok(db.fork(a, b));
      } else if (op == "fork_at") {
        done = ok(db.fork_at(a, std::stoull(b), c));
      } else if (op == "merge") {
        done = ok(db.merge(a, b, MergePolicy::Theirs));
      } else if (op == "mark") {
        marks[b] = *db.head(a);
      } else if (op == "fold" && folds) {
        auto f = db.fold(std::stoull(a));
        done = ok(f);
        if (f) dropped += f->dropped;
      } else if (op != "fold") {
        ADD_FAILURE() << "unknown step " << line;
        done = false;
      }
      if (!done) return false;
    }
    return true;
  }

  // The branch's whole map as "k=v k=v", in key order.
  std::string map_of(std::string_view branch) {
    std::string out;
    const auto listed = db.list(branch, "");
    for (const auto& [k, e] : *listed) out += (out.empty() ? "" : " ") + k + "=" + e->value.str();
    return out;
  }
};

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : " ") + k;
  return out;
}

}  // namespace

// Merges over histories of several shapes, each with and without a fold of the history
// between the fork and the merge: the base is a lowest common ancestor, so a merge neither
// puts back what the target replaced, nor reports conflicts that are not there, nor leaves the
// source's changes out; where the heads have several, a key they disagree on conflicts unless
// both sides hold the same. The last step merges `source` into `target`, under theirs and
// under fail.
TEST(MergeTest, HistoryShapes) {
  struct Row {
    const char* name;
    const char* steps;
    const char* source;
    const char* target;
    MergeKind kind;
    const char* changed;
    const char* conflicts;
    const char* map;   // the target's whole map after the merge under theirs
    const char* base;  // the mark naming the base reported
    // A fold dropped the base's map: the merge is refused then, and changes nothing.
    bool refused_when_folded = false;
  };
  const Row rows[] = {
      {"a merge after another, the issue's history",
       "put main k 1; fork main A; put A x x; put main k 2; fork main B; mark main fork-b;"
       "put B y y; fold 1; put main z1 1; put main z2 2; put main k 3; merge A main",
       "B", "main", MergeKind::Merged, "y", "", "k=3 x=x y=y z1=1 z2=2", "fork-b"},
      {"a branch already merged through another",
       "put main k 0; fork main A; put A k a; mark A a; fork A B; put B b 1; put B b 2;"
       "put B b 3; fold 1; put main m 1; merge B main; put main k m",
       "A", "main", MergeKind::UpToDate, "", "", "b=3 k=m m=1", "a"},
      {"a branch merged twice",
       "put main k 0; fork main A; put main o 1; put A x 1; merge A main; fold 1;"
       "put main x 2; mark A a; put A y 1",
       "A", "main", MergeKind::Merged, "y", "", "k=0 o=1 x=2 y=1", "a"},
      {"merges in both directions",
       "put main k 0; fork main A; put main k 1; put A a 1; merge main A; fold 1; put A k 2;"
       "mark A a; put main m 1; merge A main; put main k 3; put A a 2",
       "A", "main", MergeKind::Merged, "a", "", "a=2 k=3 m=1", "a"},
      {"a target merged into the source",
       "put main k 0; fork main A; put main m 1; mark main m; put A a 1; merge main A; fold 1;"
       "put A a 2",
       "A", "main", MergeKind::FastForward, "a", "", "a=2 k=0 m=1", "m"},
      {"a criss-cross: a key the bases disagree on",
       "put main k 0; put main s 0; fork main A; fork main B; put A k a; put B s b;"
       "fork A A0; fork B B0; mark B b; merge B0 A; merge A0 B; fold 1; put A s c; put B t 1",
       "A", "B", MergeKind::Merged, "s", "s", "k=a s=c t=1", "b"},
      {"a criss-cross: both sides agree",
       "put main k 0; put main s 0; fork main A; fork main B; put A k a; put B s b;"
       "fork A A0; fork B B0; mark B b; merge B0 A; merge A0 B; fold 1; put A u 1; put B t 1",
       "A", "B", MergeKind::Merged, "u", "", "k=a s=b t=1 u=1", "b"},
      {"a fork of a fork",
       "put main k 0; fork main A; put A a 1; mark A a; fork A B; put B b 1; put A k 1;"
       "put main m 1; fold 1; merge A main; put main k 2",
       "B", "main", MergeKind::Merged, "b", "", "a=1 b=1 k=2 m=1", "a"},
      {"a commit made again after a fold dropped it",
       "put main k0 x; fork main side; put main k0 a; mark main p; put main k0 b; put main q 1;"
       "put main q 2; put main q 3; put side s 1; merge main side; put main q 4; put main q 5;"
       "put main q 6; fold 3; fork_at side 5 retry; put retry k0 a",
       "retry", "main", MergeKind::UpToDate, "", "", "k0=b q=6", "p"},
      {"a commit made again after a fold dropped it, and work on top of it",
       "put main k0 x; fork main side; put main k0 a; mark main p; put main k0 b; put main q 1;"
       "put main q 2; put main q 3; put side s 1; merge main side; put main q 4; put main q 5;"
       "put main q 6; fold 3; fork_at side 5 retry; put retry k0 a; put retry r 1",
       "retry", "main", MergeKind::Merged, "r", "", "k0=b q=6 r=1", "p"},
      // The base is no lowest common ancestor of two live heads when the fold runs (main's and
      // A's is A's later commit), so the fold keeps only its place in the history: the search
      // finds it, and the merge that would build on its map is refused.
      {"a branch made at a past sequence after a fold, on a base older than both windows",
       "put main k 0; fork main A; put A a 1; mark A a; put main m 1; merge A main;"
       "put A a 2; put A a 3; put A a 4; put A a 5; put main n 1; merge A main;"
       "put main p 1; put main p 2; fold 4; fork_at main 8 F",
       "A", "F", MergeKind::Merged, "a", "", "a=5 k=0 m=1 n=1", "a", true},
  };
  // One case; a fatal failure ends only that case.
  auto check = [](const Row& row, bool folds, MergePolicy policy) {
    Script s;
    // History below every fork, for the folds to drop.
    if (!s.run("put main h 1; put main h 2; put main h 3; del main h", folds) ||
        !s.run(row.steps, folds))
      return;
    if (folds) {
      EXPECT_GT(s.dropped, 0u);
    }
    const std::string before = s.map_of(row.target);
    auto out = s.db.merge(row.source, row.target, policy);
    if (folds && row.refused_when_folded) {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().holds<Error::FoldedHistory>()) << out.error();
      EXPECT_EQ(s.map_of(row.target), before);
      auto bases = s.db.merge_bases(row.target, *s.db.head(row.source), *s.db.head(row.target));
      ASSERT_TRUE(bases) << bases.error();
      EXPECT_EQ(bases->front(), s.marks.at(row.base));
      EXPECT_TRUE(s.db.commit(bases->front()).error().holds<Error::FoldedHistory>());
      return;
    }
    if (policy == MergePolicy::Fail && *row.conflicts) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), Error(Error::MergeConflict{{row.conflicts}}));
      EXPECT_EQ(s.map_of(row.target), before);
      return;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->kind, row.kind);
    EXPECT_EQ(joined(out->changed), row.changed);
    EXPECT_EQ(joined(out->conflicts), row.conflicts);
    EXPECT_EQ(s.map_of(row.target), row.map);
    EXPECT_EQ(out->base, s.marks.at(row.base));
  };
  for (const Row& row : rows) {
    for (bool folds : {false, true}) {
      for (MergePolicy policy : {MergePolicy::Theirs, MergePolicy::Fail}) {
        SCOPED_TRACE(fmt::format("{}{}, {}", row.name, folds ? ", folded" : "", policy.text()));
        check(row, folds, policy);
      }
    }
  }
}

// The same changes made again after a fold dropped what they held, as a chain from a commit
// the fold kept: each commit of the chain is the commit main's history holds, so merging the
// chain is up to date, and with work of its own on top, a merge on the chain's top. Chains of
// every length, short of main's head, up to it and past it (a fast-forward then).
TEST(MergeTest, ChangesMadeAgainAfterAFoldAreTheCommitsTheyWere) {
  constexpr int kMain = 16;  // puts on main after the fork
  for (int again = 1; again <= 20; ++again) {
    for (const bool top : {false, true}) {
      SCOPED_TRACE(fmt::format("{} commits made again{}", again, top ? ", and work on top" : ""));
      Script s;
      std::string steps = "put main k 0; fork main keep";
      for (int i = 1; i <= kMain; ++i) steps += fmt::format("; put main k {}", i);
      steps += "; fold 2; fork_at keep 1 retry";
      for (int i = 1; i <= again; ++i) steps += fmt::format("; put retry k {}", i);
      const std::string chain = "mark retry chain";
      steps += "; " + chain;
      if (top) steps += "; put retry r 1";
      ASSERT_TRUE(s.run(steps, true));
      EXPECT_GT(s.dropped, 10u);
      const CommitId main_head = *s.db.head("main");
      auto out = s.db.merge("retry", "main", MergePolicy::Theirs);
      ASSERT_TRUE(out) << out.error();
      if (again > kMain) {
        EXPECT_EQ(out->kind, MergeKind::FastForward);
        EXPECT_EQ(out->base, main_head);
        EXPECT_EQ(s.map_of("main"), fmt::format("k={}{}", again, top ? " r=1" : ""));
      } else if (!top) {
        EXPECT_EQ(out->kind, MergeKind::UpToDate);
        EXPECT_EQ(out->base, s.marks.at("chain"));
        EXPECT_EQ(s.map_of("main"), fmt::format("k={}", kMain));
      } else {
        EXPECT_EQ(out->kind, again == kMain ? MergeKind::FastForward : MergeKind::Merged);
        EXPECT_EQ(out->base, s.marks.at("chain"));
        EXPECT_EQ(joined(out->changed), "r");
        EXPECT_EQ(s.map_of("main"), fmt::format("k={} r=1", kMain));
      }
    }
  }
}

// Long histories that merge often (short-lived branches merged back, branches that live long
// beside them, merged into each other now and then, others forked at past sequences), folded
// with a small retention every few dozen steps: every two heads have the lowest common
// ancestors, in the same order, that the same history has unfolded, however far down the graph
// the search steps, over runs and merged branches at once; and a merge of them gives the same
// answer, or is refused only where a base's map is no longer held.
TEST(MergeTest, BasesOnTheFoldedGraphAreThoseOfTheWholeHistory) {
  std::mt19937_64 rng(97);
  int compared = 0, refused = 0;
  for (int round = 0; round < (LORIMET_TEST_SANITIZED ? 3 : 8); ++round) {
    Db whole = Db::build("main"), folded = Db::build("main");
    auto both = [&](auto&& step) {
      auto w = step(whole);
      auto f = step(folded);
      ASSERT_EQ(static_cast<bool>(w), static_cast<bool>(f));
    };
    std::vector<std::string> long_lived;
    int next = 0;
    for (int step = 0; step < 1500; ++step) {
      SCOPED_TRACE(fmt::format("round {} step {}", round, step));
      const auto roll = rng() % 100;
      const std::string value = fmt::format("{}", step);
      if (roll < 30) {
        // A short-lived branch, merged back at once.
        const std::string name = fmt::format("s{}", next++);
        both([&](Db& db) { return db.fork("main", name); });
        for (int i = 0; i < 1 + static_cast<int>(rng() % 3); ++i) {
          const std::string key = fmt::format("k{}", rng() % 5);
          both([&](Db& db) { return db.put(name, key, val(value)); });
        }
        both([&](Db& db) { return db.put("main", "m", val(value)); });
        both([&](Db& db) { return db.merge(name, "main", MergePolicy::Theirs); });
        both([&](Db& db) { return db.discard(name); });
      } else if (roll < 33 && long_lived.size() < 4) {
        long_lived.push_back(fmt::format("l{}", next++));
        const std::uint64_t head = (*whole.commit(*whole.head("main")))->seq;
        const std::uint64_t at = head - rng() % std::min<std::uint64_t>(head + 1, 3);
        both([&](Db& db) { return db.fork_at("main", at, long_lived.back()); });
      } else if (roll < 40 && !long_lived.empty()) {
        const std::string l = long_lived[rng() % long_lived.size()];
        const std::string key = fmt::format("k{}", rng() % 5);
        both([&](Db& db) { return db.put(l, key, val(value)); });
      } else if (roll < 43 && !long_lived.empty()) {
        // A long-lived branch takes main, or another one, or gives itself to main.
        const std::string l = long_lived[rng() % long_lived.size()];
        const std::string o = rng() % 2 ? std::string("main") : long_lived[rng() % long_lived.size()];
        const bool into = rng() % 2;
        both([&](Db& db) { return db.merge(into ? l : o, into ? o : l, MergePolicy::Theirs); });
      } else {
        const std::string key = fmt::format("k{}", rng() % 5);
        both([&](Db& db) { return db.put("main", key, val(value)); });
      }
      if (step % 40 == 39) {
        ASSERT_TRUE(folded.fold(2));
      }
    }
    ASSERT_EQ(folded.branches(), whole.branches());
    std::vector<std::string> heads{"main"};
    heads.insert(heads.end(), long_lived.begin(), long_lived.end());
    for (const std::string& a : heads) {
      for (const std::string& b : heads) {
        if (a == b) continue;
        SCOPED_TRACE(fmt::format("round {}: {} into {}", round, a, b));
        const CommitId source = *whole.head(a), target = *whole.head(b);
        auto want = whole.merge_bases(b, source, target);
        auto got = folded.merge_bases(b, source, target);
        ASSERT_TRUE(want && got) << (want ? got.error() : want.error());
        ASSERT_EQ(*got, *want);
        ++compared;
        auto f = folded.merge(a, b, MergePolicy::Theirs);
        if (!f && f.error().holds<Error::FoldedHistory>()) {
          ++refused;
          bool gone = false;
          for (const CommitId& base : *want) gone = gone || !folded.commit(base);
          ASSERT_TRUE(gone) << f.error();
          continue;
        }
        auto w = whole.merge(a, b, MergePolicy::Theirs);
        ASSERT_TRUE(w && f);
        ASSERT_EQ(f->kind, w->kind);
        ASSERT_EQ(f->base, w->base);
        ASSERT_EQ(f->changed, w->changed);
        ASSERT_EQ(f->conflicts, w->conflicts);
        ASSERT_EQ(*folded.head(b), *whole.head(b));
      }
    }
  }
  RecordProperty("compared", compared);
  EXPECT_LE(refused * 10, compared);
}

namespace {

// The three-way merge done naively, for checking the engine's: every ancestor set in full,
// the lowest common ancestors by definition, and each key's rule on plain maps of values.
struct Reference {
  Db& db;
  std::map<CommitId, std::set<CommitId>> memo;

  const std::set<CommitId>& ancestors(const CommitId& id) {  // the commit itself included
    if (auto it = memo.find(id); it != memo.end()) return it->second;
    std::set<CommitId> all{id};
    for (const auto& p : (*db.commit(id))->parents) {
      const auto& more = ancestors(p);
      all.insert(more.begin(), more.end());
    }
    return memo[id] = std::move(all);
  }

  std::map<std::string, std::string> map_of(const CommitId& id) {
    std::map<std::string, std::string> out;
    const auto& entries = (*db.commit(id))->entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) out[std::string(it.key())] = it.value()->value.str();
    return out;
  }

  // The length of the longest line of parents down to the root.
  std::uint64_t generation(const CommitId& id) {
    if (auto it = generations.find(id); it != generations.end()) return it->second;
    std::uint64_t g = 0;
    for (const auto& p : (*db.commit(id))->parents) g = std::max(g, generation(p) + 1);
    return generations[id] = g;
  }
  std::map<CommitId, std::uint64_t> generations;

  // The lowest common ancestors, the one of the greatest generation first (then by id).
  std::vector<CommitId> lowest(const CommitId& source, const CommitId& target) {
    const auto& s = ancestors(source);
    std::set<CommitId> common;
    for (const auto& c : ancestors(target))
      if (s.contains(c)) common.insert(c);
    std::vector<CommitId> out;
    for (const auto& c : common) {
      bool below_another = false;
      for (const auto& d : common) below_another = below_another || (d != c && ancestors(d).contains(c));
      if (!below_another) out.push_back(c);
    }
    std::ranges::sort(out, [&](const CommitId& a, const CommitId& b) {
      return generation(a) != generation(b) ? generation(a) > generation(b) : a < b;
    });
    return out;
  }

  struct Outcome {
    MergeKind kind;
    std::vector<std::string> changed, conflicts;
    std::map<std::string, std::string> map;  // the target's afterwards
    CommitId base;
  };
  Outcome merge(const CommitId& source, const CommitId& target, MergePolicy policy) {
    const std::vector<CommitId> bases = lowest(source, target);
    Outcome out{MergeKind::Merged, {}, {}, map_of(target), bases.front()};
    const auto theirs = map_of(source);
    if (bases == std::vector{source}) {
      out.kind = MergeKind::UpToDate;
      return out;
    }
    if (bases == std::vector{target}) {
      out.kind = MergeKind::FastForward;
      for (const auto& [k, v] : theirs)
        if (!out.map.contains(k) || out.map[k] != v) out.changed.push_back(k);
      for (const auto& [k, v] : out.map)
        if (!theirs.contains(k)) out.changed.push_back(k);
      std::ranges::sort(out.changed);
      out.map = theirs;
      return out;
    }
    using State = std::optional<std::string>;  // nothing: absent
    std::vector<std::map<std::string, std::string>> maps;
    std::set<std::string> keys;
    for (const auto& b : bases) {
      maps.push_back(map_of(b));
      for (const auto& [k, v] : maps.back()) keys.insert(k);
    }
    const auto ours = out.map;
    for (const auto& [k, v] : ours) keys.insert(k);
    for (const auto& [k, v] : theirs) keys.insert(k);
    auto at = [](const std::map<std::string, std::string>& m, const std::string& k) -> State {
      auto it = m.find(k);
      return it == m.end() ? State() : State(it->second);
    };
    for (const std::string& k : keys) {
      bool agree = true;
      for (const auto& m : maps) agree = agree && at(m, k) == at(maps.front(), k);
      const State b = at(maps.front(), k), o = at(ours, k), t = at(theirs, k);
      bool take = false;
      if (agree && t == b) continue;
      if (agree && o == b) {
        take = true;
      } else if (o != t) {
        out.conflicts.push_back(k);
        take = policy == MergePolicy::Theirs;
      }
      if (!take) continue;
      out.changed.push_back(k);
      if (t) {
        out.map[k] = *t;
      } else {
        out.map.erase(k);
      }
    }
    if (out.changed.empty()) out.kind = MergeKind::UpToDate;
    return out;
  }
};

}  // namespace

// Random histories of puts, deletes, forks (also at a past sequence) and merges under every
// policy, over a few keys and values so that both sides often hold the same: every merge does
// what the reference does (kind, base, changed keys, conflicts and the target's whole map), and
// a refused one changes nothing. Criss-cross merges, with several lowest common ancestors,
// come up often enough to be checked too.
TEST(MergeTest, MatchesTheReferenceOnRandomHistories) {
  std::mt19937_64 rng(88);
  int merges = 0, several = 0;
  const MergePolicy policies[] = {MergePolicy::Fail, MergePolicy::Ours, MergePolicy::Theirs};
  for (int round = 0; round < 150; ++round) {
    Db db = Db::build("b0");
    Reference ref{db, {}, {}};
    std::vector<std::string> names{"b0"};
    int next = 1;
    for (int step = 0; step < 80; ++step) {
      SCOPED_TRACE(fmt::format("round {} step {}", round, step));
      const std::string a = names[rng() % names.size()];
      const std::string b = names[rng() % names.size()];
      const std::string key = "k" + std::to_string(rng() % 4);
      const auto roll = rng() % 10;
      if (roll == 0 && names.size() < 5) {
        names.push_back("b" + std::to_string(next++));
        const std::uint64_t head = (*db.commit(*db.head(a)))->seq;
        if (rng() % 2) {
          ASSERT_TRUE(db.fork(a, names.back()));
        } else {
          ASSERT_TRUE(db.fork_at(a, head - rng() % (head + 1), names.back()));
        }
      } else if (roll < 5) {
        const MergePolicy policy = policies[rng() % 3];
        const CommitId source = *db.head(a), target = *db.head(b);
        const Reference::Outcome want = ref.merge(source, target, policy);
        several += ref.lowest(source, target).size() > 1;
        ++merges;
        auto out = db.merge(a, b, policy);
        if (policy == MergePolicy::Fail && !want.conflicts.empty()) {
          ASSERT_FALSE(out);
          ASSERT_EQ(out.error(), Error(Error::MergeConflict{want.conflicts}));
          ASSERT_EQ(*db.head(b), target);
          continue;
        }
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->kind, want.kind);
        ASSERT_EQ(out->base, want.base);
        ASSERT_EQ(out->changed, want.changed);
        ASSERT_EQ(out->conflicts, want.conflicts);
        ASSERT_EQ(ref.map_of(*db.head(b)), want.map);
      } else if (roll < 6) {
        (void)db.del(a, key);
      } else {
        ASSERT_TRUE(db.put(a, key, val(std::to_string(rng() % 3))));
      }
    }
  }
  RecordProperty("merges", merges);
  EXPECT_GT(several, merges / 100);
}

}  // namespace merge_test
