// The memory budget: accounted sizes, scores, the eviction commit and the access log.
#include <gtest/gtest.h>

#include <random>

#include <cmath>
#include <string>
#include <vector>

#include "core/access.hpp"
#include "core/db.hpp"
#include "core/evict.hpp"
#include "core/txn.hpp"
#include "tests/core/memory_journal.hpp"
#include "tests/core/values.hpp"

using lorimet::core::access::BranchAccess;
using lorimet::core::commit::EntryMap;
using lorimet::core::db::Db;
using lorimet::core::entry::Bytes;
using lorimet::core::entry::Entry;
using lorimet::core::entry::Op;
using lorimet::core::entry::Value;
using lorimet::core::evict::BudgetSettings;
using lorimet::core::evict::choose;
using lorimet::core::evict::entry_size;
using lorimet::core::journal::Record;

namespace {

// Values of 100 bytes under one-byte keys: 229 accounted bytes each.
constexpr std::uint64_t kEntry = 229;

// A value of `bytes` bytes, which is what the budget counts.
Value val(float importance = 0.5f, std::size_t bytes = 100) {
  return lorimet_test::val(std::string(bytes, 'v'), importance);
}

std::vector<std::string> evicted_keys(Db& db, std::string_view branch) {
  auto c = *db.commit(*db.head(branch));
  std::vector<std::string> keys;
  for (const auto& op : c->ops) {
    EXPECT_EQ(op.kind(), Op::Kind::Evict);
    keys.push_back(op.key());
  }
  return keys;
}

// A map built the way commits build them.
EntryMap map_of(std::vector<std::pair<std::string, Value>> puts, std::uint64_t seq) {
  EntryMap m;
  std::vector<Op> ops;
  for (auto& [k, v] : puts) ops.emplace_back(Op::Put{k, v});
  lorimet::core::txn::apply_ops(m, ops, seq);
  return m;
}

}  // namespace

TEST(BudgetTest, EntrySize) {
  Entry e;
  e.value = Bytes(std::string(10, 'x'));
  EXPECT_EQ(entry_size("key", e), 128u + 3 + 10);
  e.embedding = std::vector<float>(5);
  e.meta = {{"ab", "cde"}, {"lorimet.by", ""}};
  EXPECT_EQ(entry_size("key", e), 128u + 3 + 10 + 20 + (2 + 3 + 48) + (10 + 0 + 48));
  // A commit's map weighs exactly the accounted sizes of its entries.
  EntryMap m = map_of({{"a", val()}, {"bb", val(0.5f, 7)}}, 1);
  EXPECT_EQ(m.weight(), (128u + 1 + 100) + (128u + 2 + 7));
}

TEST(BudgetTest, ChooseScoresAndOrder) {
  // Importance 1 for all; last writes at 10, 8, 6; d was read at 10.
  EntryMap m;
  lorimet::core::txn::apply_ops(m, std::vector<Op>{Op(Op::Put{"a", val(1)})}, 10);
  lorimet::core::txn::apply_ops(m, std::vector<Op>{Op(Op::Put{"b", val(1)})}, 8);
  lorimet::core::txn::apply_ops(m, std::vector<Op>{Op(Op::Put{"c", val(1)})}, 6);
  lorimet::core::txn::apply_ops(m, std::vector<Op>{Op(Op::Put{"d", val(1)})}, 2);
  const BranchAccess reads = {{"d", 10}, {"zz", 1}};
  auto all = choose(m, 10, reads, BudgetSettings{0, 2.0});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].key, "c");  // 2 half-lives: 1/4
  EXPECT_DOUBLE_EQ(all[0].score, 0.25);
  EXPECT_EQ(all[1].key, "b");  // 1 half-life: 1/2
  EXPECT_DOUBLE_EQ(all[1].score, 0.5);
  EXPECT_EQ(all[2].key, "a");  // read or written at the head: its importance; ties by key
  EXPECT_EQ(all[3].key, "d");
  EXPECT_DOUBLE_EQ(all[3].score, 1.0);
  EXPECT_EQ(all[0].size, kEntry);
  // Within budget: nothing. One entry over: just the lowest.
  EXPECT_TRUE(choose(m, 10, reads, BudgetSettings{4 * kEntry, 2.0}).empty());
  auto one = choose(m, 10, reads, BudgetSettings{4 * kEntry - 1, 2.0});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].key, "c");
  // Without decay the order is by importance alone, then key.
  auto flat = choose(m, 10, {}, BudgetSettings{0, 0});
  EXPECT_EQ(flat[0].key, "a");
  EXPECT_EQ(flat[3].key, "d");
}

TEST(BudgetTest, EvictionCommitAfterPut) {
  Db db = Db::build("main");
  auto journal = std::make_shared<lorimet_test::MemoryJournal>();
  db.set_journal(journal);
  ASSERT_TRUE(db.put("main", "a", val(0.9f)));
  ASSERT_TRUE(db.put("main", "b", val(0.1f)));
  ASSERT_TRUE(db.put("main", "c", val(0.5f)));
  db.set_budget(2 * kEntry - 1, 0);
  const auto put_id = db.put("main", "d", val(0.7f));  // 4 entries, room for 1
  ASSERT_TRUE(put_id);
  auto log = *db.log("main", 2);
  EXPECT_EQ(log[0].message, "evict 3 entr(ies) over budget");
  EXPECT_EQ(log[0].parents, std::vector{*put_id});
  EXPECT_EQ(log[0].seq, 5u);
  EXPECT_EQ(log[1].id, *put_id);
  EXPECT_EQ(evicted_keys(db, "main"), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(*db.get("main", "a"));
  EXPECT_EQ(journal->records().back().get_if<Record::Commit>()->ops.size(), 3u);
  // Within budget a put makes no eviction commit.
  ASSERT_TRUE(db.del("main", "a"));
  ASSERT_TRUE(db.put("main", "e", val()));
  EXPECT_EQ((*db.log("main", 1))[0].message, "put e");
}

TEST(BudgetTest, ZeroBudgetEvictsEverythingAndHugeEntriesGo) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "a", val()));
  ASSERT_TRUE(db.put("main", "b", val()));
  db.set_budget(0, 10);
  ASSERT_TRUE(db.put("main", "c", val()));
  EXPECT_EQ((*db.log("main", 1))[0].message, "evict 3 entr(ies) over budget");
  EXPECT_TRUE(db.list("main", "")->empty());

  Db big = Db::build("main");
  ASSERT_TRUE(big.put("main", "a", val(0.1f)));
  ASSERT_TRUE(big.put("main", "z", val(0.9f)));
  big.set_budget(3 * kEntry, 0);
  ASSERT_TRUE(big.put("main", "m", val(0.5f, 5000)));  // larger than the whole budget
  EXPECT_EQ(evicted_keys(big, "main"), (std::vector<std::string>{"a", "m"}));
  EXPECT_TRUE(*big.get("main", "z"));
}

TEST(BudgetTest, ReadsCountOnlyWhileABudgetIsSet) {
  // z is written before b; if the read of z counts, both were last touched at seq 2 and the
  // tie evicts b (smaller key); if it does not, z is older and goes.
  for (bool budget_first : {false, true}) {
    Db db = Db::build("main");
    ASSERT_TRUE(db.put("main", "z", val()));
    ASSERT_TRUE(db.put("main", "b", val()));
    if (budget_first) db.set_budget(100 * kEntry, 1);
    ASSERT_TRUE(*db.get("main", "z"));
    EXPECT_FALSE(*db.get("main", "absent"));
    db.set_budget(2 * kEntry, 1);
    ASSERT_TRUE(db.put("main", "c", val()));
    EXPECT_EQ(evicted_keys(db, "main"),
              std::vector<std::string>{budget_first ? "b" : "z"});
  }
}

TEST(BudgetTest, ForkCopiesTheAccessLogForkAtDoesNot) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "z", val()));
  ASSERT_TRUE(db.put("main", "b", val()));
  db.set_budget(100 * kEntry, 1);
  ASSERT_TRUE(db.list("main", "z", 1));  // notes z at seq 2
  ASSERT_TRUE(db.fork("main", "copy"));
  ASSERT_TRUE(db.fork_at("main", 2, "fresh"));
  ASSERT_TRUE(db.get("other-branch-reads-nothing", "z").error().holds<
              lorimet::core::error::Error::NoSuchBranch>());
  db.set_budget(2 * kEntry, 1);
  ASSERT_TRUE(db.put("copy", "c", val()));
  ASSERT_TRUE(db.put("fresh", "c", val()));
  EXPECT_EQ(evicted_keys(db, "copy"), std::vector<std::string>{"b"});
  EXPECT_EQ(evicted_keys(db, "fresh"), std::vector<std::string>{"z"});
}

TEST(BudgetTest, ListNotesOnlyTheKeysItReturns) {
  // b, c, a written at 1, 2, 3. Listing two keys notes a and b at 3; c stays at 2 and goes.
  // Had c been noted too, a would go (the smallest of three ties); had nothing been noted, b.
  // `each`, which visits without copying, notes the same.
  for (const bool visiting : {false, true}) {
    Db db = Db::build("main");
    for (const char* k : {"b", "c", "a"}) ASSERT_TRUE(db.put("main", k, val()));
    db.set_budget(100 * kEntry, 1);
    if (visiting) {
      std::size_t n = 0;
      ASSERT_TRUE(db.each("main", "", 2, [&](const auto&, const auto&) { ++n; }));
      ASSERT_EQ(n, 2u);
    } else {
      ASSERT_EQ(db.list("main", "", 2)->size(), 2u);
    }
    db.set_budget(3 * kEntry, 1);
    ASSERT_TRUE(db.put("main", "d", val()));
    EXPECT_EQ(evicted_keys(db, "main"), std::vector<std::string>{"c"}) << visiting;
  }
}

TEST(BudgetTest, ReadsCountPerBranchAndSurviveEvictions) {
  // x, b, a written at 1, 2, 3; main reads b at 3, another branch reads x at 3.
  Db db = Db::build("main");
  for (const char* k : {"x", "b", "a"}) ASSERT_TRUE(db.put("main", k, val()));
  ASSERT_TRUE(db.fork("main", "other"));
  db.set_budget(100 * kEntry, 1);
  ASSERT_TRUE(*db.get("main", "b"));
  ASSERT_TRUE(*db.get("other", "x"));
  db.set_budget(3 * kEntry, 1);
  // The other branch's read does not spare x here (counted, it would tie x with a and b).
  ASSERT_TRUE(db.put("main", "c", val()));  // seq 4, eviction at 5
  EXPECT_EQ(evicted_keys(db, "main"), std::vector<std::string>{"x"});
  // The eviction kept b's read: b and a tie at 3 and a goes (forgotten, b at 2 would go).
  ASSERT_TRUE(db.put("main", "d", val()));
  EXPECT_EQ(evicted_keys(db, "main"), std::vector<std::string>{"a"});
}

TEST(BudgetTest, WithoutABudgetNothingIsEvicted) {
  Db db = Db::build("main");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db.put("main", "k" + std::to_string(i), val(0, 4096)));
  EXPECT_EQ(db.list("main", "")->size(), 50u);
  EXPECT_EQ((*db.log("main", 1))[0].seq, 50u);
}

TEST(BudgetTest, RefusedEvictionIsReportedButThePutStands) {
  // Refuses eviction commits only.
  struct NoEvictions : lorimet::core::journal::Journal {
    std::expected<void, std::string> append(const Record& r) override {
      const auto* c = r.get_if<Record::Commit>();
      if (c && c->message && c->message->starts_with("evict")) return std::unexpected("nope");
      return {};
    }
  };
  Db db = Db::build("main");
  db.set_journal(std::make_shared<NoEvictions>());
  db.set_budget(0, 0);
  auto r = db.put("main", "k", val());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "nope");
  EXPECT_TRUE(*db.get("main", "k"));
  EXPECT_EQ((*db.log("main", 1))[0].message, "put k");

  // Reported apart, the commit is there and the budget step carries the refusal.
  auto apart = db.put_with_budget("main", "j", val());
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->commit, *db.head("main"));
  ASSERT_FALSE(apart->evicted);
  EXPECT_EQ(apart->evicted.error().to_string(), "nope");
  // A refused put fails before any budget step.
  EXPECT_FALSE(db.put_with_budget("nope", "j", val()));
}

TEST(BudgetTest, PutWithBudgetNamesTheEvictionCommit) {
  Db db = Db::build("main");
  auto plain = db.put_with_budget("main", "a", val());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->evicted);
  EXPECT_EQ(*plain->evicted, std::nullopt);
  db.set_budget(0, 0);
  auto over = db.put_with_budget("main", "b", val());
  ASSERT_TRUE(over);
  ASSERT_TRUE(over->evicted);
  ASSERT_TRUE(*over->evicted);
  EXPECT_EQ(**over->evicted, *db.head("main"));
  EXPECT_EQ((*db.log("main", 2))[1].id, over->commit);
}

// The eviction order kept up to date by differences picks what scoring every entry picks,
// through writes, deletes, reads and changes of half-life.
TEST(EvictIndexTest, ChoosesWhatAFullScoringChooses) {
  std::mt19937_64 rng(7);
  const float importances[] = {0.0f, -0.0f, 0.3f, 0.7f, 1.0f};
  for (double half_life : {0.0, 3.0, 7.0}) {
    SCOPED_TRACE(half_life);
    lorimet::core::evict::Index index;
    BranchAccess reads;
    auto head = std::make_shared<lorimet::core::commit::Commit>();
    auto read_of = [&](std::string_view k) -> std::optional<std::uint64_t> {
      auto it = reads.find(k);
      return it == reads.end() ? std::nullopt : std::optional(it->second);
    };
    for (std::uint64_t seq = 1; seq <= 150; ++seq) {
      auto next = std::make_shared<lorimet::core::commit::Commit>(*head);
      next->seq = seq;
      std::vector<Op> ops;
      for (int i = rng() % 4; i >= 0; --i) {
        const std::string key = "k" + std::to_string(rng() % 40);
        if (rng() % 5 == 0) {
          ops.emplace_back(Op::Delete{key});
        } else {
          ops.emplace_back(Op::Put{key, val(importances[rng() % 5], rng() % 50)});
        }
      }
      lorimet::core::txn::apply_ops(next->entries, ops, seq);
      std::vector<std::string> reread;
      for (int i = rng() % 3; i > 0; --i) {
        const std::string key = "k" + std::to_string(rng() % 40);
        reads.insert_or_assign(key, seq - rng() % 3);
        reread.push_back(key);
      }
      head = next;
      const auto removed = index.sync(head, half_life, reread, seq % 50 == 0, read_of);
      for (const auto& k : removed) EXPECT_FALSE(head->entries.contains(k)) << k;
      const BudgetSettings settings{head->entries.weight() / 2, half_life};
      std::vector<std::string> want, got;
      for (const auto& e : choose(head->entries, seq, reads, settings)) want.push_back(e.key);
      for (const auto& e : index.choose(settings, read_of)) got.push_back(e.key);
      ASSERT_EQ(got, want) << "at seq " << seq;
    }
  }
}
