// Merges under each policy, fast-forwards, and diffs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/merge.hpp"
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
  // A branch pointing at a commit the store does not hold shares no ancestor with main.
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

// The base a merge reports is the first commit, breadth-first from the target's head, that the
// source's head reaches: checked against that search done naively over random histories with
// criss-cross merges.
TEST(MergeTest, BaseMatchesBreadthFirstDefinition) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 20; ++round) {
    Db db = Db::build("b0");
    std::vector<std::string> names{"b0"};
    for (int step = 0; step < 60; ++step) {
      const std::string a = names[rng() % names.size()];
      const std::string b = names[rng() % names.size()];
      switch (rng() % 4) {
        case 0:
          if (names.size() < 5) {
            names.push_back("b" + std::to_string(names.size()));
            ASSERT_TRUE(db.fork(a, names.back()));
          }
          break;
        case 1: {
          auto naive = [&]() -> CommitId {
            std::set<CommitId> anc;
            std::queue<CommitId> q;
            q.push(*db.head(a));
            while (!q.empty()) {
              CommitId id = q.front();
              q.pop();
              if (!anc.insert(id).second) continue;
              for (const auto& p : (*db.commit(id))->parents) q.push(p);
            }
            std::set<CommitId> seen;
            q.push(*db.head(b));
            while (!q.empty()) {
              CommitId id = q.front();
              q.pop();
              if (!seen.insert(id).second) continue;
              if (anc.contains(id)) return id;
              for (const auto& p : (*db.commit(id))->parents) q.push(p);
            }
            return CommitId();
          }();
          auto out = db.merge(a, b, MergePolicy::Theirs);
          ASSERT_TRUE(out) << out.error();
          ASSERT_EQ(out->base, naive);
          break;
        }
        default:
          ASSERT_TRUE(db.put(a, "k" + std::to_string(rng() % 6), val(std::to_string(step))));
      }
    }
  }
}

}  // namespace merge_test
