// The write road, branches, forks and reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/txn.hpp"
#include "tests/core/memory_journal.hpp"
#include "tests/core/values.hpp"

using lorimet::core::commit::CommitPtr;
using lorimet::core::db::Db;
using lorimet::core::db::validate_branch_name;
using lorimet::core::entry::Bytes;
using lorimet::core::entry::EntryPtr;
using lorimet::core::entry::Value;
using lorimet::core::error::Error;
using lorimet::core::id::CommitId;
using lorimet::core::journal::Record;
using lorimet::core::txn::Txn;
using lorimet_test::MemoryJournal;

namespace {

using lorimet_test::val;

// Builds a value whose text is always "x" and whose embedding is the given vector, so that in the
// validation cases only the embedding varies.
Value emb(std::vector<float> e) {
  Value v = val("x");
  v.embedding = std::move(e);
  return v;
}

// Calls error() without checking the result first, so it is only passed results that the test
// expects to have failed; it returns the error's text for direct comparison with a message.
std::string text_of(const auto& result) { return result.error().to_string(); }

// Hex id of the genesis commit that every fresh database starts from. The first test checks it
// twice: as the only log row of main, and as main's fork point.
constexpr std::string_view kGenesisId =
    "0a5d81c8f5dc08aa75b7388d8fdf1ae63a52a4ea6b7ee6ae3e9af3e520bbe1d6";

}  // namespace

// A new database holds exactly one commit. It sits at seq 0, has no parents, no ops and no keys,
// and carries the message "genesis"; the default branch reports it as its fork point. With a
// second argument of 0, log returns no rows even though genesis exists.
TEST(DbTest, FreshDatabaseHasGenesisOnly) {
  Db db = Db::build("main");
  auto log = db.log("main");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  const auto& row = (*log)[0];
  EXPECT_EQ(row.id.to_hex(), kGenesisId);
  EXPECT_EQ(row.seq, 0u);
  EXPECT_EQ(row.message, "genesis");
  EXPECT_TRUE(row.parents.empty());
  EXPECT_EQ(row.op_count, 0u);
  EXPECT_EQ(row.key_count, 0u);
  EXPECT_TRUE(db.log("main", 0)->empty());
  EXPECT_EQ(text_of(db.log("nope")), "no such branch: nope");
  auto branches = db.branches();
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_TRUE(branches[0].is_default);
  EXPECT_EQ(branches[0].forked_at.to_hex(), kGenesisId);
  EXPECT_EQ(db.all_commits().size(), 1u);
}

// Every case is put onto main in order, so earlier cases can change later ones. Key length is
// accepted up to 1024 bytes inclusive. Importance is accepted anywhere in [0, 1] inclusive,
// including -0.0, but NaN is refused.
TEST(DbTest, PutAndDeleteValidation) {
  Db db = Db::build("main");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string key;
    Value value;
    std::string error;  // empty: accepted
  };
  // Order matters. "e0" comes before any embedding is stored, so it fails as empty rather than on
  // dimension. "e3" is the first accepted embedding and fixes the dimension at 3, so "e4" then
  // fails with "uses 3". "enan" passes because only its length is checked, not its NaN or infinity
  // values.
  const std::vector<Case> cases = {
      {std::string(1024, 'k'), val("v"), ""},
      {std::string(1025, 'k'), val("v"), "key is 1025 bytes, maximum is 1024 bytes"},
      {"", val("v"), "key is empty"},
      {"i0", val("v", 0.0f), ""},
      {"i1", val("v", 1.0f), ""},
      {"ineg0", val("v", -0.0f), ""},
      {"inan", val("v", nan), "importance must be in [0, 1] and not NaN, got NaN"},
      {"ilow", val("v", -0.01f), "importance must be in [0, 1] and not NaN, got -0.01"},
      {"ihigh", val("v", 1.01f), "importance must be in [0, 1] and not NaN, got 1.01"},
      {"", val("v", nan), "key is empty"},  // the key is checked first
      {"e0", emb({}), "embedding is empty"},
      {"e3", emb({1, 2, 3}), ""},
      {"e4", emb({1, 2, 3, 4}), "embedding has 4 dimensions, this database uses 3"},
      {"e0again", emb({}), "embedding is empty"},
      {"enan", emb({nan, 0, std::numeric_limits<float>::infinity()}), ""},
  };
  for (const Case& c : cases) {
    auto r = db.put("main", c.key, c.value);
    // An empty expected message means the put must succeed; otherwise the error text must match
    // exactly.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.key << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().to_string(), c.error) << c.key;
    }
  }
  // The 1024-byte key was stored by the first case, so its delete succeeds. The delete of the
  // 1025-byte key shows that del applies the same key checks as put.
  EXPECT_TRUE(db.del("main", std::string(1024, 'k')));
  EXPECT_EQ(text_of(db.del("main", std::string(1025, 'k'))),
            "key is 1025 bytes, maximum is 1024 bytes");
  EXPECT_EQ(text_of(db.del("main", "")), "key is empty");
  // A missing branch is reported before a bad key.
  EXPECT_EQ(text_of(db.del("nope", "")), "no such branch: nope");
  // put, like del, reports the unknown branch even though its empty key would also be refused.
  EXPECT_EQ(text_of(db.put("nope", "", val("v"))), "no such branch: nope");
}

// The embedding dimension is fixed as soon as a put is staged. It stays fixed even when the
// transaction is dropped uncommitted, or when the journal refuses the commit.
TEST(DbTest, FirstEmbeddingFixesDimensionEvenWithoutCommit) {
  Db db = Db::build("main");
  {
    auto t = Txn::open(db, "main");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->put("k", emb({1, 2, 3})));
    // A failed stage leaves the transaction usable.
    EXPECT_FALSE(t->put("", val("v")));
    EXPECT_TRUE(t->get("k"));
  }  // never committed
  // The transaction was dropped, yet a 4-dimension put is still refused, and main's log still
  // holds only genesis.
  EXPECT_EQ(text_of(db.put("main", "k", emb({1, 2, 3, 4}))),
            "embedding has 4 dimensions, this database uses 3");
  EXPECT_EQ(db.log("main")->size(), 1u);

  // The same when the put's commit is refused by the journal.
  Db refused = Db::build("main");
  auto journal = std::make_shared<MemoryJournal>();
  refused.set_journal(journal);
  // While the journal refuses, every commit fails with the journal's message as the error text.
  journal->refuse("read-only");
  EXPECT_EQ(text_of(refused.put("main", "k", emb({1, 2, 3}))), "read-only");
  journal->refuse(std::nullopt);
  // The refused 3-dimension put still fixed the dimension: 4 dimensions are refused afterwards,
  // and another 3-dimension vector is accepted.
  EXPECT_EQ(text_of(refused.put("main", "k", emb({1, 2, 3, 4}))),
            "embedding has 4 dimensions, this database uses 3");
  EXPECT_TRUE(refused.put("main", "k", emb({4, 5, 6})));
}

// Names must be 1-255 bytes of valid UTF-8 with no whitespace or control characters. The no-break
// space, ideographic space, line separator, next-line and DEL all fail. A zero-width space passes
// because it is not treated as whitespace. Invalid UTF-8 such as a stray 0xff byte fails.
TEST(DbTest, BranchNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {std::string(255, 'b'), true},
      {std::string(256, 'b'), false},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a\u00A0b", false},
      {"a\u3000b", false},
      {"a\u2028b", false},
      {"a\x7f" "b", false},
      {"a\u0085b", false},
      {"a\u200Bb", true},
      {"feature/x-1.2", true},
      {"ünïcödé", true},
      {std::string("bad\xff"), false},
  };
  Db db = Db::build("main");
  const CommitId g = *db.head("main");
  // Each name is checked both directly and through create_branch at genesis, so the two paths must
  // agree. Valid names become real branches, the 255-byte one included; invalid ones must leave no
  // branch behind.
  for (const Case& c : cases) {
    auto r = validate_branch_name(c.name);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    auto created = db.create_branch(c.name, g);
    EXPECT_EQ(created.has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(r.error().to_string(),
                "invalid branch name `" + c.name +
                    "`: use 1-255 bytes of printable, non-whitespace UTF-8");
      EXPECT_FALSE(db.has_branch(c.name));
    }
  }
}

// Once the journal refuses, every mutating call fails with the journal's message: put, del,
// create_branch, fork and fork_at. None of them may move the head, add a commit, change a value or
// add a branch.
TEST(DbTest, RefusingJournalChangesNothing) {
  Db db = Db::build("main");
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  ASSERT_TRUE(db.put("main", "a", val("1")));
  ASSERT_EQ(journal->size(), 1u);
  const CommitId head = *db.head("main");
  const std::size_t commits = db.all_commits().size();

  journal->refuse("the disk is full");
  auto r = db.put("main", "a", val("2"));
  ASSERT_FALSE(r);
  // The error is the Journal variant carrying the message, and its text is the message alone with
  // no prefix.
  EXPECT_EQ(r.error(), Error(Error::Journal{"the disk is full"}));
  EXPECT_EQ(r.error().to_string(), "the disk is full");
  EXPECT_EQ(text_of(db.del("main", "a")), "the disk is full");
  EXPECT_EQ(text_of(db.create_branch("b", head)), "the disk is full");
  EXPECT_EQ(text_of(db.fork("main", "b")), "the disk is full");
  EXPECT_EQ(text_of(db.fork_at("main", 0, "b")), "the disk is full");
  EXPECT_EQ(*db.head("main"), head);
  EXPECT_EQ(db.all_commits().size(), commits);
  EXPECT_EQ((*db.get("main", "a"))->value.view(), "1");
  EXPECT_FALSE(db.has_branch("b"));
  EXPECT_EQ(db.branches().size(), 1u);

  journal->refuse(std::nullopt);
  ASSERT_TRUE(db.put("main", "a", val("2")));
  auto recs = journal->records();
  // There are exactly two records: the first put and this one. The refused calls wrote nothing.
  // This commit's seq is 2 (head was at seq 1), so the refused put used up no sequence number.
  ASSERT_EQ(recs.size(), 2u);
  const auto* c = recs[1].get_if<Record::Commit>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->branch, "main");
  EXPECT_EQ(c->parents, std::vector<CommitId>{head});
  EXPECT_EQ(c->seq, 2u);
  EXPECT_EQ(c->message, "put a");
  ASSERT_EQ(c->ops.size(), 1u);
  EXPECT_EQ(c->ops[0].put()->value, val("2"));
}

// Deleting an absent key is a successful no-op. It returns the current head, here genesis, and
// writes no journal record and no commit.
TEST(DbTest, DeletingAnAbsentKeyMakesNoCommit) {
  Db db = Db::build("main");
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  const CommitId g = *db.head("main");
  auto r = db.del("main", "missing");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, g);
  EXPECT_EQ(journal->size(), 0u);
  // A transaction staging only such a delete returns its base, with its message discarded.
  auto t = Txn::open(db, "main");
  ASSERT_TRUE(t->del("missing"));
  EXPECT_EQ(*std::move(*t).commit("ignored"), g);
  EXPECT_EQ(journal->size(), 0u);
  EXPECT_EQ(db.all_commits().size(), 1u);
}

// The transaction is opened at genesis g, and a direct put then moves main to `moved`. The late
// commit fails with BranchMoved naming g as its base and `moved` as the current head, and the
// other writer's value is kept.
TEST(DbTest, StaleTransactionGetsBranchMoved) {
  Db db = Db::build("main");
  const CommitId g = *db.head("main");
  auto stale = Txn::open(db, "main");
  ASSERT_TRUE(stale);
  ASSERT_TRUE(stale->put("k", val("mine")));
  const CommitId moved = *db.put("main", "k", val("theirs"));
  auto r = std::move(*stale).commit("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(Error::BranchMoved{"main", g, moved}));
  EXPECT_EQ(r.error().to_string(), "branch `main` moved from " + g.to_hex() + " to " +
                                       moved.to_hex() + " while the transaction was open");
  EXPECT_EQ(*db.head("main"), moved);
  EXPECT_EQ((*db.get("main", "k"))->value.view(), "theirs");
}

// The put of "keep" is seq 1, so the transaction will commit at seq 2. A key put twice keeps its
// last value. A staged entry already carries seq 2 as both created_seq and last_access_seq, and a
// staged delete hides the key from get.
TEST(DbTest, TransactionSemantics) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "keep", val("0")));  // seq 1
  auto t = Txn::open(db, "main");
  ASSERT_TRUE(t->put("b", val("first")));
  ASSERT_TRUE(t->put("b", val("second")));
  ASSERT_TRUE(t->put("a", val("x")));
  ASSERT_TRUE(t->del("keep"));
  auto staged = t->get("b");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->value.view(), "second");
  EXPECT_EQ(staged->created_seq, 2u);
  EXPECT_EQ(staged->last_access_seq, 2u);
  EXPECT_FALSE(t->get("keep"));
  // A null message leaves the commit without a message. Ops come out one per key in key order, not
  // in the order they were staged.
  auto id = std::move(*t).commit(std::nullopt);
  ASSERT_TRUE(id);
  CommitPtr c = *db.commit(*id);
  EXPECT_FALSE(c->message.has_value());
  ASSERT_EQ(c->ops.size(), 3u);  // key order: a, b, keep
  EXPECT_EQ(c->ops[0].key(), "a");
  EXPECT_EQ(c->ops[1].put()->value.value.view(), "second");
  EXPECT_EQ(c->ops[2].kind(), lorimet::core::entry::Op::Kind::Delete);

  // Rewriting identical content makes a commit and keeps created_seq.
  ASSERT_TRUE(db.put("main", "a", val("x")));  // seq 3
  auto a = *db.get("main", "a");
  EXPECT_EQ(a->created_seq, 2u);
  EXPECT_EQ(a->last_access_seq, 3u);
  // Deleted and put again: a new created_seq.
  ASSERT_TRUE(db.del("main", "a"));            // seq 4
  ASSERT_TRUE(db.put("main", "a", val("y")));  // seq 5
  EXPECT_EQ((*db.get("main", "a"))->created_seq, 5u);
  EXPECT_EQ((*db.log("main"))[0].seq, 5u);
  EXPECT_EQ((*db.log("main"))[0].message, "put a");
  EXPECT_EQ((*db.log("main"))[1].message, "delete a");
}

// Both branches share the genesis head, so the same put on each produces the same commit id.
// all_commits holds that commit once, beside genesis, for a count of 2.
TEST(DbTest, SamePutOnTwoBranchesIsOneCommit) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.fork("main", "other"));
  auto a = db.put("main", "k", val("v"));
  auto b = db.put("other", "k", val("v"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(db.all_commits().size(), 2u);
}

TEST(DbTest, AtAndResolve) {
  Db db = Db::build("main");
  std::vector<CommitId> heads{*db.head("main")};
  // heads[i] is main's head at seq i, for i from 0 to 5, where 0 is genesis.
  for (int i = 1; i <= 5; ++i) heads.push_back(*db.put("main", "k", val(std::to_string(i))));
  EXPECT_EQ(db.at("main", 5)->id(), heads[5]);
  EXPECT_EQ(db.at("main", 0)->id(), heads[0]);
  EXPECT_EQ((*db.at("main", 3)).get("k")->value.view(), "3");
  // Seq 6 is past the head at 5, so at fails with NoCommitAtSeq, which carries the requested seq
  // and the head's seq.
  auto past = db.at("main", 6);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), Error(Error::NoCommitAtSeq{"main", 6, 5}));
  EXPECT_EQ(past.error().to_string(), "branch `main` has no commit at seq 6 (head is at seq 5)");

  // A branch named like a commit id wins over the commit.
  const std::string spelled = heads[2].to_hex();
  // A branch named with heads[2]'s hex points at heads[4]. Resolving that string gives heads[4],
  // so branch names are tried before commit ids.
  ASSERT_TRUE(db.create_branch(spelled, heads[4]));
  EXPECT_EQ((*db.resolve(spelled))->id, heads[4]);
  EXPECT_EQ((*db.resolve(heads[3].to_hex()))->id, heads[3]);
  EXPECT_EQ((*db.resolve("main"))->id, heads[5]);
  // A name that is neither a branch nor a hex id fails as NoSuchBranch. A well-formed 64-character
  // hex string that names no held commit fails as NoSuchCommit.
  EXPECT_EQ(db.resolve("not-a-thing").error(), Error(Error::NoSuchBranch{"not-a-thing"}));
  const std::string unknown(64, 'e');
  EXPECT_EQ(db.resolve(unknown).error(), Error(Error::NoSuchCommit{*CommitId::from_hex(unknown)}));
}

// Main is written to seq 1500, "side" is forked at seq 700, and side is then written to seq 1000.
// At every 13th seq, the view from at must be the newest log row whose seq is at most s, which is
// the commit a first-parent walk from the head would reach.
TEST(DbTest, AtMatchesAFirstParentWalkInALongHistory) {
  Db db = Db::build("main");
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(db.put("main", "k" + std::to_string(i % 7), val("v")));
  ASSERT_TRUE(db.fork_at("main", 700, "side"));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(db.put("side", "s", val(std::to_string(i))));
  for (const char* branch : {"main", "side"}) {
    auto log = *db.log(branch);  // newest first: the first-parent chain
    for (std::uint64_t s = 0; s <= log.front().seq; s += 13) {
      auto view = db.at(branch, s);
      ASSERT_TRUE(view) << branch << " " << s;
      const auto expected = std::find_if(log.begin(), log.end(),
                                         [&](const auto& row) { return row.seq <= s; });
      ASSERT_EQ(view->id(), expected->id) << branch << " " << s;
    }
  }
  EXPECT_EQ(db.at("side", 1000)->seq(), 1000u);
  // Below the fork point the two branches share their first-parent history, so both give the same
  // commit at seq 650.
  EXPECT_EQ(db.at("side", 650)->id(), db.at("main", 650)->id());
}

// fork returns the source head it copied, here the seq 2 commit holding keys a and b.
// fork_at("main", 1) forks from the seq 1 commit, which holds only a. After this, feat and main
// are each at seq 3 with three keys.
TEST(DbTest, ForksAndBranchList) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "a", val("1")));
  const CommitId fork_point = *db.put("main", "b", val("2"));
  EXPECT_EQ(*db.fork("main", "feat"), fork_point);
  ASSERT_TRUE(db.put("feat", "c", val("3")));
  ASSERT_TRUE(db.put("main", "d", val("4")));
  const CommitId at1 = *db.fork_at("main", 1, "old");

  // An existing name is refused even for the same source. Invalid names and unknown sources are
  // refused too, and fork_at past the head reports the head's seq, which is 3.
  EXPECT_EQ(db.fork("main", "feat").error(), Error(Error::BranchExists{"feat"}));
  EXPECT_EQ(db.fork("main", "feat").error().to_string(), "branch already exists: feat");
  EXPECT_EQ(db.fork_at("main", 1, "feat").error(), Error(Error::BranchExists{"feat"}));
  EXPECT_EQ(db.fork("main", "a b").error().holds<Error::InvalidBranchName>(), true);
  EXPECT_EQ(db.fork_at("main", 1, "").error().holds<Error::InvalidBranchName>(), true);
  EXPECT_EQ(db.fork("ghost", "x").error(), Error(Error::NoSuchBranch{"ghost"}));
  EXPECT_EQ(db.fork_at("main", 9, "x").error().to_string(),
            "branch `main` has no commit at seq 9 (head is at seq 3)");

  // Rows come back here in name order: feat, main, old. "old" was never written, so its head is
  // still its fork point.
  auto rows = db.branches();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "feat");
  EXPECT_EQ(rows[0].forked_at, fork_point);
  EXPECT_EQ(rows[0].seq, 3u);
  EXPECT_EQ(rows[0].key_count, 3u);
  EXPECT_FALSE(rows[0].is_default);
  EXPECT_EQ(rows[1].name, "main");
  EXPECT_TRUE(rows[1].is_default);
  EXPECT_EQ(rows[1].key_count, 3u);
  EXPECT_EQ(rows[2].name, "old");
  EXPECT_EQ(rows[2].head, at1);
  EXPECT_EQ(rows[2].forked_at, at1);
  EXPECT_EQ(rows[2].key_count, 1u);
}

TEST(DbTest, ListByPrefix) {
  Db db = Db::build("main");
  // Keys sort bytewise, so "a:1" < "a:2" < "ab" < "b", since ':' sorts before 'b'. A limit caps
  // the count, 0 gives nothing, and an empty prefix lists everything.
  for (const char* k : {"b", "ab", "a:2", "a:1"}) ASSERT_TRUE(db.put("main", k, val(k)));
  auto keys = [](const auto& pairs) {
    std::vector<std::string> out;
    for (const auto& [k, e] : *pairs) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(db.list("main", "a:")), (V{"a:1", "a:2"}));
  EXPECT_EQ(keys(db.list("main", "a:", 1)), (V{"a:1"}));
  EXPECT_EQ(keys(db.list("main", "a:", 0)), V{});
  EXPECT_EQ(keys(db.list("main", "")), (V{"a:1", "a:2", "ab", "b"}));
  EXPECT_EQ(keys(db.list("main", "ab")), (V{"ab"}));
  // `each` visits exactly what `list` gives, in order, entries included.
  for (auto [prefix, limit] : {std::pair<const char*, std::size_t>{"a:", 9}, {"a:", 1}, {"a:", 0},
                               {"", 9}, {"", 3}, {"ab", 9}, {"zz", 9}}) {
    // Pointers are compared rather than values, so a match means each hands over the same entry
    // objects as list, in the same order.
    std::vector<std::pair<std::string, const void*>> seen, listed;
    ASSERT_TRUE(db.each("main", prefix, limit, [&](const std::string& k, const EntryPtr& e) {
      seen.emplace_back(k, e.get());
    }));
    const auto list = db.list("main", prefix, limit);
    for (const auto& [k, e] : *list) listed.emplace_back(k, e.get());
    EXPECT_EQ(seen, listed) << prefix << " " << limit;
  }
  // each fails on an unknown branch instead of visiting nothing.
  EXPECT_FALSE(db.each("gone", "", 9, [](const std::string&, const EntryPtr&) {}));
  auto view = *db.read("main");
  EXPECT_EQ(view.list("a", 2).size(), 2u);
  V from_view(view.keys().begin(), view.keys().end());
  EXPECT_EQ(from_view, (V{"a:1", "a:2", "ab", "b"}));
  // A missing key is not an error: get succeeds with an empty entry.
  EXPECT_FALSE(*db.get("main", "zzz"));
}

// A view taken before a write keeps showing the old value, while the branch itself shows the new
// one.
TEST(DbTest, ViewOutlivesLaterWrites) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "k", val("old")));
  auto view = *db.read("main");
  ASSERT_TRUE(db.put("main", "k", val("new")));
  EXPECT_EQ(view.get("k")->value.view(), "old");
  EXPECT_EQ((*db.get("main", "k"))->value.view(), "new");
}

// Eight threads write 8000 distinct keys to one branch, and branches() reads it concurrently. No
// put may fail, so concurrent writers on one branch never surface BranchMoved. main ends at seq
// 8000 with 8000 keys, and it is rows[0] because it is the only branch.
TEST(DbConcurrencyTest, ManyWritersOnOneBranch) {
  Db db = Db::build("main");
  constexpr int kThreads = 8, kPuts = 1000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPuts; ++i) {
        if (!db.put("main", "t" + std::to_string(t) + ":" + std::to_string(i), val("v")))
          failures++;
        if (i % 50 == 0) (void)db.branches();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = db.branches();
  EXPECT_EQ(rows[0].seq, 8000u);
  EXPECT_EQ(rows[0].key_count, 8000u);
}

TEST(DbConcurrencyTest, WritersOnEightBranches) {
  Db db = Db::build("main");
  constexpr int kThreads = 8, kPuts = 500;
  // Every branch forks at genesis, so 500 puts leave each at exactly seq 500.
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(db.fork("main", "b" + std::to_string(t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string branch = "b" + std::to_string(t);
      for (int i = 0; i < kPuts; ++i) {
        if (!db.put(branch, "k" + std::to_string(i), val(branch))) failures++;
        // A concurrent historical read. After i + 1 puts the head is at seq i + 1, so seq i / 2
        // always exists.
        if (i % 100 == 0) (void)db.at(branch, i / 2);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& row : db.branches()) {
    if (row.name == "main") continue;
    EXPECT_EQ(row.seq, std::uint64_t{kPuts}) << row.name;
    // k0 on each branch holds that branch's own name, so writes never landed on another branch.
    EXPECT_EQ((*db.get(row.name, "k0"))->value.view(), row.name);
  }
}

// A commit planned against another branch's head (a merge's second parent) must not land after
// that branch was discarded and its commits swept: the new commit would name a parent the
// store no longer holds.
TEST(DbTest, CommitOntoRefusesAParentSweptByADiscard) {
  Db db = Db::build("main");
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  ASSERT_TRUE(db.fork("main", "try"));
  const CommitId fork_head = *db.put("try", "k", val("v"));
  const CommitId main_head = *db.head("main");
  auto main_commit = *db.commit(main_head);
  ASSERT_TRUE(db.discard("try"));
  const std::size_t records = journal->size();

  // The expected head main_head is still current, so the only reason to fail is the second parent,
  // fork_head, which the discard swept. The head and the journal size must stay unchanged.
  lorimet::core::db::CommitParts parts;
  parts.entries = main_commit->entries;
  parts.parents = {main_head, fork_head};
  parts.seq = main_commit->seq + 1;
  parts.message = "merge try into main (fail)";
  auto r = db.commit_onto("main", main_head, std::move(parts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(Error::NoSuchCommit{fork_head}));
  EXPECT_EQ(*db.head("main"), main_head);
  EXPECT_EQ(journal->size(), records);
}

// The same for a fast-forward planned against another branch's head: moving a head onto a
// commit the discard swept would leave the branch naming a commit nobody holds, and journal a
// move that replay cannot follow.
TEST(DbTest, FastForwardRefusesAHeadSweptByADiscard) {
  Db db = Db::build("main");
  auto journal = std::make_shared<MemoryJournal>();
  db.set_journal(journal);
  ASSERT_TRUE(db.fork("main", "try"));
  const CommitId fork_head = *db.put("try", "k", val("v"));
  const CommitId main_head = *db.head("main");
  ASSERT_TRUE(db.discard("try"));
  const std::size_t records = journal->size();

  // The expected head is still correct; only the target was swept.
  auto r = db.fast_forward("main", main_head, fork_head);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(Error::NoSuchCommit{fork_head}));
  EXPECT_EQ(*db.head("main"), main_head);
  EXPECT_TRUE(db.read("main"));  // the head still names a held commit
  EXPECT_EQ(journal->size(), records);
}

// A commit planned against a head that has since been replaced (here: the branch discarded,
// its commits swept, and the name forked anew) is BranchMoved, which the budget's eviction
// retries on the new head, not NoSuchCommit for its own stale parent.
TEST(DbTest, CommitOntoAStaleSweptHeadIsBranchMoved) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.fork("main", "try"));
  const CommitId old_head = *db.put("try", "k", val("v"));
  auto old_commit = *db.commit(old_head);
  ASSERT_TRUE(db.discard("try"));
  // try is forked anew from main, so its new head differs from old_head.
  const CommitId new_head = *db.fork("main", "try");

  lorimet::core::db::CommitParts parts;
  parts.entries = old_commit->entries;
  parts.parents = {old_head};
  parts.seq = old_commit->seq + 1;
  parts.message = "evict 1 entr(ies) over budget";
  // old_head is both stale and swept. The error is BranchMoved and not NoSuchCommit, so the head
  // check comes before the parent check.
  auto r = db.commit_onto("try", old_head, std::move(parts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(Error::BranchMoved{"try", old_head, new_head}));
  EXPECT_EQ(*db.head("try"), new_head);
}
