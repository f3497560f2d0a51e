// The memory budget: accounted sizes, scores, the eviction commit and the access log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <map>
#include <random>
#include <tuple>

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
using lorimet::core::error::Error;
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
  // 4 entries, room for 1: the put's own entry, however low its importance, stays.
  const auto put_id = db.put("main", "d", val(0.05f));
  ASSERT_TRUE(put_id);
  auto log = *db.log("main", 2);
  EXPECT_EQ(log[0].message, "evict 3 entr(ies) over budget");
  EXPECT_EQ(log[0].parents, std::vector{*put_id});
  EXPECT_EQ(log[0].seq, 5u);
  EXPECT_EQ(log[1].id, *put_id);
  EXPECT_EQ(evicted_keys(db, "main"), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(*db.get("main", "d"));
  EXPECT_EQ(journal->records().back().get_if<Record::Commit>()->ops.size(), 3u);
  // Within budget a put makes no eviction commit.
  ASSERT_TRUE(db.del("main", "d"));
  ASSERT_TRUE(db.put("main", "e", val()));
  EXPECT_EQ((*db.log("main", 1))[0].message, "put e");
}

TEST(BudgetTest, AnEntryLargerThanTheBudgetIsRefusedBeforeAnythingIsWritten) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "a", val(0.1f)));
  ASSERT_TRUE(db.put("main", "z", val(0.9f)));
  db.set_budget(3 * kEntry, 0);
  const auto head = *db.head("main");
  auto huge = db.put_with_budget("main", "m", val(0.5f, 5000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), Error(Error::OverBudget{"m", 128 + 1 + 5000, 3 * kEntry}));
  EXPECT_EQ(huge.error().to_string(),
            "the entry for `m` takes 5129 bytes, more than the memory budget of 687 bytes");
  EXPECT_EQ(*db.head("main"), head);
  EXPECT_EQ(db.list("main", "")->size(), 2u);
  // One that fits exactly is taken, and evicts others to make room.
  ASSERT_TRUE(db.put("main", "m", val(0.5f, 3 * kEntry - 129)));
  EXPECT_EQ(evicted_keys(db, "main"), (std::vector<std::string>{"a", "z"}));

  // With a budget of 0 every put is refused, clearly; nothing is written.
  Db none = Db::build("main");
  none.set_budget(0, 10);
  auto r = none.put("main", "c", val());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().holds<Error::OverBudget>());
  EXPECT_EQ((*none.log("main")).size(), 1u);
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
  db.set_budget(kEntry, 0);  // room for one entry
  ASSERT_TRUE(db.put("main", "a", val()));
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

TEST(BudgetTest, PutWithBudgetNamesTheEvictionAndItsKeys) {
  Db db = Db::build("main");
  auto plain = db.put_with_budget("main", "a", val());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->evicted);
  EXPECT_EQ(*plain->evicted, std::nullopt);
  ASSERT_TRUE(db.put("main", "b", val(0.9f)));
  db.set_budget(2 * kEntry, 0);
  auto over = db.put_with_budget("main", "c", val());
  ASSERT_TRUE(over);
  ASSERT_TRUE(over->evicted);
  ASSERT_TRUE(*over->evicted);
  EXPECT_EQ((*over->evicted)->commit, *db.head("main"));
  EXPECT_EQ((*over->evicted)->keys, std::vector<std::string>{"a"});
  EXPECT_EQ((*db.log("main", 2))[1].id, over->commit);
}

// What the system keeps for coordination is neither counted against the budget nor evicted:
// here every key under "keep:".
TEST(BudgetTest, ExemptEntriesAreNeitherCountedNorEvicted) {
  Db db = Db::build("main");
  db.set_budget(2 * kEntry, 1, [](std::string_view key) { return key.starts_with("keep:"); });
  ASSERT_TRUE(db.put("main", "keep:task", val(0.0f)));
  // Larger than the whole budget, yet taken: it is not counted.
  ASSERT_TRUE(db.put("main", "keep:note", val(0.0f, 5000)));
  ASSERT_TRUE(db.put("main", "a", val()));
  ASSERT_TRUE(db.put("main", "b", val()));
  EXPECT_EQ((*db.log("main", 1))[0].message, "put b");  // two counted entries fit
  ASSERT_TRUE(db.put("main", "c", val()));
  EXPECT_EQ(evicted_keys(db, "main"), std::vector<std::string>{"a"});
  EXPECT_TRUE(*db.get("main", "keep:task"));
  EXPECT_TRUE(*db.get("main", "keep:note"));
  // Enforcing the budget on its own evicts nothing more.
  EXPECT_EQ(*db.enforce_budget("main"), std::nullopt);
  // Over budget after a merge (merges do not evict), writing an exempt entry evicts nothing:
  // it adds nothing the budget counts.
  ASSERT_TRUE(db.fork("main", "side"));
  ASSERT_TRUE(db.put("side", "d", val()));
  ASSERT_TRUE(db.put("main", "e", val()));
  ASSERT_TRUE(db.merge("side", "main", lorimet::core::merge::MergePolicy::Theirs));
  const auto over = db.put_with_budget("main", "keep:task", val(0.5f));
  ASSERT_TRUE(over);
  ASSERT_TRUE(over->evicted);
  EXPECT_EQ(*over->evicted, std::nullopt);
  EXPECT_EQ(db.list("main", "")->size(), 5u);
}

TEST(BudgetTest, ExactTiesGoByKeyUnderflowsByAge) {
  // a (importance 1) last written at 2, b (importance 1/4) at 8; the put of z at 11 looks
  // at them with a half-life of 3: a is 3 half-lives old, b 1, both score exactly 1/8. The
  // smaller key goes first, though log2(importance) + last / half-life rounds apart for them.
  {
    Db db = Db::build("main");
    ASSERT_TRUE(db.put("main", "a", val(1)));
    ASSERT_TRUE(db.put("main", "a", val(1)));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(db.put("main", "b", val(0.25f)));
    ASSERT_TRUE(db.put("main", "z", val(1)));
    ASSERT_TRUE(db.put("main", "z", val(1)));
    db.set_budget(2 * kEntry, 3);
    ASSERT_TRUE(db.put("main", "z", val(1)));
    EXPECT_EQ(evicted_keys(db, "main"), std::vector<std::string>{"a"});
  }
  // With a tiny half-life scores underflow to 0; they still go by how old they are (b, the
  // older, before a), after every entry of importance 0 (y).
  {
    Db db = Db::build("main");
    ASSERT_TRUE(db.put("main", "b", val(1)));
    ASSERT_TRUE(db.put("main", "a", val(1)));
    ASSERT_TRUE(db.put("main", "y", val(0)));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(db.put("main", "z", val(1)));
    db.set_budget(kEntry, 0.01);
    ASSERT_TRUE(db.put("main", "z", val(1)));
    EXPECT_EQ(evicted_keys(db, "main"), (std::vector<std::string>{"y", "b", "a"}));
  }
  // Scores below the smallest normal double keep few digits: a (importance 0.7) and b (0.65),
  // written together 1072 half-lives ago, both come to 3 * 2^-1074, so a, the smaller key,
  // goes first although its importance is higher.
  {
    Db db = Db::build("main");
    auto t = lorimet::core::txn::Txn::open(db, "main");
    ASSERT_TRUE(t->put("a", val(0.7f)));
    ASSERT_TRUE(t->put("b", val(0.65f)));
    ASSERT_TRUE(std::move(*t).commit("both"));
    for (int i = 0; i < 1071; ++i) ASSERT_TRUE(db.put("main", "z", val(1)));
    db.set_budget(2 * kEntry, 1);
    ASSERT_TRUE(db.put("main", "z", val(1)));
    EXPECT_EQ(evicted_keys(db, "main"), std::vector<std::string>{"a"});
  }
}

TEST(BudgetTest, NegativeZeroImportanceIsStoredAsZero) {
  Db db = Db::build("main");
  const auto minus = db.put("main", "k", lorimet_test::val("v", -0.0f));
  ASSERT_TRUE(minus);
  EXPECT_FALSE(std::signbit((*db.get("main", "k"))->importance));
  Db other = Db::build("main");
  EXPECT_EQ(*other.put("main", "k", lorimet_test::val("v", 0.0f)), *minus);  // the same commit
  auto t = lorimet::core::txn::Txn::open(db, "main");
  ASSERT_TRUE(t->put("t", lorimet_test::val("v", -0.0f)));
  ASSERT_TRUE(std::move(*t).commit("t"));
  EXPECT_FALSE(std::signbit((*db.get("main", "t"))->importance));
}

// The eviction order kept up to date by differences picks what scoring every entry picks,
// through writes, deletes, reads and changes of half-life, with exempt keys and a kept key;
// importances in powers of two and half-lives that do not divide the sequences make exact
// ties that the order's rounded sums cannot see.
TEST(EvictIndexTest, ChoosesWhatAFullScoringChooses) {
  std::mt19937_64 rng(7);
  const float importances[] = {0.0f, -0.0f, 0.25f, 0.5f, 1.0f, 0.3f, 0.7f};
  const auto exempt = std::make_shared<const lorimet::core::evict::Exempt>(
      [](std::string_view key) { return key.starts_with("k3"); });
  for (double half_life : {0.0, 3.0, 7.0, 0.0095}) {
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
          ops.emplace_back(Op::Put{key, val(importances[rng() % 7], rng() % 50)});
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
      // Exempt keys in half the runs; rebuilding places them as syncing does.
      BudgetSettings settings{0, half_life, half_life == 3.0 || half_life < 1 ? exempt : nullptr};
      const auto removed = index.sync(head, settings, reread, seq % 50 == 0, read_of);
      for (const auto& k : removed) EXPECT_FALSE(head->entries.contains(k)) << k;
      settings.memory_budget = head->entries.weight() / 3;
      const std::string keep = "k" + std::to_string(rng() % 40);
      std::vector<std::string> want, got;
      for (const auto& e : choose(head->entries, seq, reads, settings, keep)) want.push_back(e.key);
      for (const auto& e : index.choose(settings, read_of, keep)) got.push_back(e.key);
      ASSERT_EQ(got, want) << "at seq " << seq;
    }
  }
}

// ---- a model of the budget, checked against the engine over random sessions ----

namespace {

// The budget as its users are promised it, kept apart from the engine's own order: a put
// never evicts its own key; an entry the budget counts that is larger than the whole budget
// is refused; exempt entries are neither counted nor evicted; the lowest scores go first,
// exact ties by key, entries of importance 0 before all others, and scores that underflowed
// to 0 by how old they are (then the less important, the longer unused, the key).
class Model {
 public:
  struct Item {
    std::string value;
    float importance = 0;
    std::uint64_t created = 0, written = 0;
  };
  struct Branch {
    std::map<std::string, Item> items;
    std::uint64_t seq = 0;
    std::map<std::string, std::uint64_t> reads;
  };

  Model(std::uint64_t budget, double half_life) : budget_(budget), half_life_(half_life) {}

  static bool exempt(std::string_view key) { return key.starts_with("keep:"); }
  static std::uint64_t size(std::string_view key, const std::string& value) {
    return 128 + key.size() + value.size();
  }
  bool refuses(const std::string& key, const std::string& value) const {
    return !exempt(key) && size(key, value) > budget_;
  }

  // The keys the put's eviction removes, in order (the branch's sequence moves on for it).
  std::vector<std::string> put(Branch& b, const std::string& key, const std::string& value,
                               float importance) {
    ++b.seq;
    auto [it, added] = b.items.try_emplace(key);
    it->second = Item{value, importance == 0 ? 0.0f : importance,
                      added ? b.seq : it->second.created, b.seq};
    std::uint64_t counted = 0;
    using Rank = std::tuple<int, double, double, float, std::uint64_t, std::string>;
    std::vector<std::pair<Rank, std::uint64_t>> cands;
    for (const auto& [k, item] : b.items) {
      if (exempt(k)) continue;
      counted += size(k, item.value);
      if (k == key) continue;
      cands.push_back({rank(b, k, item), size(k, item.value)});
    }
    std::vector<std::string> out;
    if (counted <= budget_ || exempt(key)) return out;
    std::sort(cands.begin(), cands.end());
    for (const auto& [r, n] : cands) {
      if (counted <= budget_) break;
      counted -= n;
      out.push_back(std::get<5>(r));
    }
    ++b.seq;
    for (const auto& k : out) {
      b.items.erase(k);
      b.reads.erase(k);
    }
    return out;
  }

 private:
  std::tuple<int, double, double, float, std::uint64_t, std::string> rank(
      const Branch& b, const std::string& key, const Item& item) const {
    auto read = b.reads.find(key);
    const std::uint64_t last =
        read == b.reads.end() ? item.written : std::max(read->second, item.written);
    const double importance = item.importance;
    if (half_life_ <= 0) return {0, importance, 0, 0, 0, key};
    if (importance == 0) return {0, 0, 0, 0, 0, key};
    const double score = importance * std::exp2(-static_cast<double>(b.seq - last) / half_life_);
    if (score > 0) return {1, score, 0, 0, 0, key};
    return {1, 0, std::log2(importance) + static_cast<double>(last) / half_life_, item.importance,
            last, key};
  }

  std::uint64_t budget_;
  double half_life_;
};

Db replayed(const std::vector<Record>& records) {
  Db db = Db::build("main");
  db.begin_replay();
  for (const auto& r : records) EXPECT_TRUE(db.apply_record(r));
  db.end_replay();
  return db;
}

}  // namespace

// Random sessions of puts, gets, lists, searches, deletes, forks, merges, discards and
// restarts on up to five branches; after every put the engine's reply, its eviction commit and
// the branch's whole map must be the model's.
TEST(BudgetModelTest, RandomSessions) {
  const double half_lives[] = {0.0, 0.0095, 0.01, 0.5, 1.0, 3.0, 7.0, 1000.0};
  const float importances[] = {0.0f, -0.0f, 0.125f, 0.25f, 0.5f, 1.0f};
  std::size_t evictions = 0;
  for (std::uint64_t seed = 1; seed <= 32; ++seed) {
    std::mt19937_64 rng(seed);
    const double half_life = half_lives[seed % 8];
    const std::uint64_t budget = 400 + rng() % 2000;
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", half-life " << half_life
                                    << ", budget " << budget);
    Model model(budget, half_life);
    std::map<std::string, Model::Branch> branches{{"main", {}}};
    auto journal = std::make_shared<lorimet_test::MemoryJournal>();
    Db db = Db::build("main");
    auto start = [&] {
      db.set_journal(journal);
      db.set_budget(budget, half_life, Model::exempt);
    };
    start();
    int forks = 0;
    for (int step = 0; step < 400; ++step) {
      auto pick = std::next(branches.begin(), static_cast<std::ptrdiff_t>(rng() % branches.size()));
      const std::string name = pick->first;
      Model::Branch& b = pick->second;
      const std::string key = (rng() % 6 == 0 ? "keep:" : "k") + std::to_string(rng() % 10);
      const int op = static_cast<int>(rng() % 100);
      if (op < 55) {
        const std::string value(rng() % 400, 'v');
        Value v = lorimet_test::val(value, rng() % 3 ? importances[rng() % 6]
                                                     : static_cast<float>(rng() % 1000) / 999.0f);
        if (rng() % 4 == 0) v.embedding = std::vector<float>{1.0f, static_cast<float>(rng() % 5)};
        const std::uint64_t bytes = 128 + key.size() + value.size() + (v.embedding ? 8 : 0);
        const auto before = *db.head(name);
        auto r = db.put_with_budget(name, key, v);
        if (!Model::exempt(key) && bytes > budget) {
          ASSERT_FALSE(r);
          ASSERT_EQ(r.error(), Error(Error::OverBudget{key, bytes, budget}));
          ASSERT_EQ(*db.head(name), before);
          continue;
        }
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->evicted) << r->evicted.error();
        // The model counts the embedding in the value's bytes.
        const std::vector<std::string> want =
            model.put(b, key, value + (v.embedding ? "1234abcd" : ""), v.importance);
        const auto& got = *r->evicted;
        ASSERT_EQ(got ? got->keys : std::vector<std::string>{}, want) << "step " << step;
        if (got) {
          ++evictions;
          auto c = *db.commit(got->commit);
          ASSERT_EQ(c->parents, lorimet::core::commit::ParentList{r->commit});
          ASSERT_EQ(c->seq, b.seq);
          ASSERT_EQ(c->message, fmt::format("evict {} entr(ies) over budget", want.size()));
          std::vector<std::string> ops;
          for (const auto& o : c->ops) {
            ASSERT_EQ(o.kind(), Op::Kind::Evict);
            ops.push_back(o.key());
          }
          ASSERT_EQ(ops, want);
        }
        // The whole map, looked at through a view (which notes no read).
        const auto view = *db.read(name);
        ASSERT_EQ(view.seq(), b.seq);
        std::vector<std::tuple<std::string, std::string, std::uint32_t, std::uint64_t>> have, model_map;
        for (auto it = view.entries().begin(); it != view.entries().end(); ++it) {
          const Entry& e = *it.value();
          have.emplace_back(it.key(), std::string(e.value.view()) + (e.embedding ? "1234abcd" : ""),
                            std::bit_cast<std::uint32_t>(e.importance), e.last_access_seq);
        }
        for (const auto& [k, item] : b.items)
          model_map.emplace_back(k, item.value, std::bit_cast<std::uint32_t>(item.importance),
                                 item.written);
        ASSERT_EQ(have, model_map) << "step " << step;
      } else if (op < 67) {
        auto got = *db.get(name, key);
        ASSERT_EQ(got != nullptr, b.items.contains(key));
        if (got) b.reads[key] = b.seq;
      } else if (op < 73) {
        const std::size_t limit = 1 + rng() % 4;
        const auto listed = db.list(name, rng() % 2 ? "k" : "", limit);
        ASSERT_TRUE(listed);
        for (const auto& [k, e] : *listed) b.reads[k] = b.seq;
      } else if (op < 78) {
        const float query[] = {1.0f, static_cast<float>(rng() % 5)};
        auto hits = db.search(name, query, 2);
        ASSERT_TRUE(hits) << hits.error();
        for (const auto& h : *hits) b.reads[h.key] = b.seq;
      } else if (op < 84) {
        ASSERT_TRUE(db.del(name, key));
        if (b.items.erase(key)) ++b.seq;
      } else if (op < 89) {
        if (branches.size() >= 5) continue;
        const std::string fork = "f" + std::to_string(++forks);
        ASSERT_TRUE(db.fork(name, fork));
        Model::Branch copy = b;
        branches.emplace(fork, std::move(copy));
      } else if (op < 94) {
        // Merges are not what is modelled: the target takes the engine's map as it is, and
        // keeps its own reads. They never evict.
        auto other = std::next(branches.begin(), static_cast<std::ptrdiff_t>(rng() % branches.size()));
        if (other->first == name) continue;
        auto merged = db.merge(other->first, name,
                               rng() % 2 ? lorimet::core::merge::MergePolicy::Ours
                                         : lorimet::core::merge::MergePolicy::Theirs);
        ASSERT_TRUE(merged) << merged.error();
        const auto view = *db.read(name);
        b.seq = view.seq();
        b.items.clear();
        for (auto it = view.entries().begin(); it != view.entries().end(); ++it) {
          const Entry& e = *it.value();
          b.items[it.key()] = Model::Item{std::string(e.value.view()) +
                                              (e.embedding ? "1234abcd" : ""),
                                          e.importance, e.created_seq, e.last_access_seq};
        }
      } else if (op < 97) {
        if (name == "main") continue;
        ASSERT_TRUE(db.discard(name));
        branches.erase(pick);
      } else {
        // A restart: the journal replayed into a new store; reads are not kept.
        db = replayed(journal->records());
        start();
        for (auto& [n, br] : branches) br.reads.clear();
      }
    }
  }
  // The sessions evict often enough to mean something.
  EXPECT_GT(evictions, 1000u);
}
