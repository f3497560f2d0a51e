// The writer queue: changes that wait behind a batch being written form the next batch; each
// is judged in queue order as if alone (and fails alone), a batch never grows past its byte
// bound, a staging function runs on its caller's thread, a merge or discard behind a stream
// of writers is not starved, and readers see only what the journal has taken.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/db.hpp"
#include "core/txn.hpp"
#include "tests/core/gate_journal.hpp"
#include "tests/core/values.hpp"

using lorimet::core::db::Db;
using lorimet::core::entry::Bytes;
using lorimet::core::entry::Value;
using lorimet::core::error::Error;
using lorimet::core::id::CommitId;
using lorimet::core::journal::Record;
using lorimet::core::merge::MergePolicy;
using lorimet::core::txn::Txn;
using lorimet_test::GateJournal;

namespace queue_test {
namespace {

using lorimet_test::val;

// What a change returned, as text: the commit id or the error.
template <class T>
std::string shown(const lorimet::core::error::Result<T>& r) {
  if (!r) return "error: " + r.error().to_string();
  if constexpr (std::is_same_v<T, CommitId>) return r->to_hex();
  else if constexpr (std::is_same_v<T, lorimet::core::merge::MergeOutcome>) return r->head.to_hex();
  else return "ok";
}

// Starts each change on its own thread once the one before it is in the queue, so they queue
// in the order given; returns the threads.
std::vector<std::thread> queue_in_order(const Db& db, std::vector<std::function<void()>> changes) {
  std::vector<std::thread> threads;
  const std::size_t before = db.queued();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    threads.emplace_back(changes[i]);
    while (db.queued() < before + i + 1) std::this_thread::yield();
  }
  return threads;
}

// A journal for `db` holding up the first batch that writes to branch "gate", and a put there
// that makes one: changes queued meanwhile form the batch after it.
struct Held {
  std::shared_ptr<GateJournal> gate;
  std::thread put;
  explicit Held(Db& db)
      : gate(std::make_shared<GateJournal>([](const Record& r) {
          const auto* c = r.get_if<Record::Commit>();
          return c && c->branch == "gate";
        })) {
    db.set_journal(gate);
    put = std::thread([db]() mutable { EXPECT_TRUE(db.put("gate", "k", val("g"))); });
    gate->wait_for_writer();
  }
  // Lets the held batch through and waits for its writer.
  void release() {
    gate->open();
    put.join();
  }
};

// A database with branches x and y that conflict on key c, and a branch to hold batches on.
Db conflicted() {
  Db db = Db::build("main");
  EXPECT_TRUE(db.put("main", "c", val("0")));
  EXPECT_TRUE(db.fork("main", "x"));
  EXPECT_TRUE(db.fork("main", "y"));
  EXPECT_TRUE(db.fork("main", "gate"));
  EXPECT_TRUE(db.put("x", "c", val("1")));
  EXPECT_TRUE(db.put("y", "c", val("2")));
  return db;
}

}  // namespace

// Changes of every kind queued behind a batch being written form one batch. Those that are
// refused (a conflict, a missing branch, a refused value, a stale transaction, the default
// branch, a taken name) fail alone with the error they get one at a time; the others commit,
// and every result is what the same changes give one at a time in the same order.
TEST(QueueTest, ChangesOfABatchFailAloneAsOneAtATime) {
  std::vector<std::string> one_at_a_time, batched;
  for (bool queued : {false, true}) {
    Db db = conflicted();
    auto stale = Txn::open(db, "main");
    ASSERT_TRUE(stale->put("t", val("stale")));
    std::vector<std::string> results(9);
    std::vector<std::function<void()>> changes = {
        [&] { results[0] = shown(db.put("main", "a", val("1"))); },
        [&] { results[1] = shown(db.merge("x", "y", MergePolicy::Fail)); },
        [&] { results[2] = shown(db.put("nope", "a", val("1"))); },
        [&] { results[3] = shown(db.put("main", "b", val("1", 2.0f))); },
        [&] { results[4] = shown(std::move(*stale).commit("stale")); },
        [&] { results[5] = shown(db.discard("main")); },
        [&] { results[6] = shown(db.fork("main", "x")); },
        [&] { results[7] = shown(db.del("main", "absent")); },
        [&] { results[8] = shown(db.put("main", "c", val("3"))); },
    };
    if (!queued) {
      for (auto& c : changes) c();
      one_at_a_time = results;
      continue;
    }
    Held held(db);
    auto threads = queue_in_order(db, changes);
    held.release();
    for (auto& t : threads) t.join();
    batched = results;
    const auto batches = held.gate->batches();
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[1].size(), 2u);  // the two puts that commit, in one batch
    EXPECT_EQ(batches[1][0].get_if<Record::Commit>()->message, "put a");
    EXPECT_EQ(batches[1][1].get_if<Record::Commit>()->message, "put c");
    EXPECT_EQ((*db.get("main", "c"))->value.view(), "3");
  }
  EXPECT_EQ(batched, one_at_a_time);
  EXPECT_EQ(batched[1], "error: merge has 1 conflicting key(s): c");
  EXPECT_EQ(batched[2], "error: no such branch: nope");
  EXPECT_EQ(batched[3], "error: importance must be in [0, 1] and not NaN, got 2");
  EXPECT_TRUE(batched[4].starts_with("error: branch `main` moved from "));
  EXPECT_EQ(batched[5], "error: the default branch `main` cannot be discarded");
  EXPECT_EQ(batched[6], "error: branch already exists: x");
  EXPECT_EQ(batched[7], batched[0]);  // nothing to delete: the head as the put left it
}

// A change larger than a batch's byte bound goes alone; changes around it go in batches of
// their own rather than with it.
TEST(QueueTest, HugeTransactionCommitsAlone) {
  Db db = conflicted();
  Held held(db);
  auto threads = queue_in_order(
      db, {[&] { EXPECT_TRUE(db.put("main", "small1", val("1"))); },
           [&] {
             auto t = Txn::open(db, "x");
             for (int i = 0; i < 3; ++i)
               ASSERT_TRUE(t->put(fmt::format("big{}", i), val(std::string(600 * 1024, 'b'))));
             EXPECT_TRUE(std::move(*t).commit("huge"));
           },
           [&] { EXPECT_TRUE(db.put("main", "small2", val("2"))); },
           [&] { EXPECT_TRUE(db.put("y", "small3", val("3"))); }});
  held.release();
  for (auto& t : threads) t.join();
  std::vector<std::vector<std::string>> messages;
  for (const auto& b : held.gate->batches()) {
    messages.emplace_back();
    for (const auto& r : b) messages.back().push_back(*r.get_if<Record::Commit>()->message);
  }
  EXPECT_EQ(messages, (std::vector<std::vector<std::string>>{
                          {"put k"}, {"put small1"}, {"huge"}, {"put small2", "put small3"}}));
}

// A staging function runs on its caller's thread, after every change queued before it is
// published: it reads the commit it builds on, and what the writers before it wrote.
TEST(QueueTest, StagingRunsOnItsCallersThreadOnPublishedState) {
  Db db = conflicted();
  Held held(db);
  std::thread::id caller, staged_on;
  bool saw_base = false, saw_before = false;
  const std::function<lorimet::core::error::Result<void>(Txn&)> stage = [&](Txn& t) {
    staged_on = std::this_thread::get_id();
    saw_base = db.commit(t.base()).has_value();
    auto before = db.get("main", "before");
    saw_before = before && *before;
    return t.put("staged", val("s"));
  };
  auto threads = queue_in_order(
      db, {[&] { EXPECT_TRUE(db.put("main", "before", val("1"))); },
           [&] {
             caller = std::this_thread::get_id();
             EXPECT_TRUE(db.write("main", "staged", 1, stage));
           },
           [&] { EXPECT_TRUE(db.put("main", "after", val("2"))); }});
  held.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(staged_on, caller);
  EXPECT_TRUE(saw_base);
  EXPECT_TRUE(saw_before);
  std::vector<std::string> messages;
  const auto rows = db.log("main", 3);
  for (const auto& row : *rows) messages.push_back(*row.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"put after", "staged", "put before"}));
}

// What a writer's changes came to is counted on the writer's own thread, whichever thread led
// the batch that wrote them: published, refused and kept out of the journal (nothing), or
// refused and perhaps kept in it (uncertain). A change that fails before the journal counts
// nothing.
TEST(QueueTest, EachWriterCountsWhatItsOwnChangesCameTo) {
  using lorimet::core::db::WritesHere;
  using lorimet::core::db::writes_here;
  struct Case {
    std::string name;
    bool refused;
    bool kept_out;
    WritesHere put;  // each put's thread, around its put
  };
  const std::vector<Case> cases = {
      {"taken", false, false, {1, 0}},
      {"refused, kept out", true, true, {0, 0}},
      {"refused, perhaps kept", true, false, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db = conflicted();
    const WritesHere here = writes_here();
    Held held(db);
    held.gate->keep_out(c.kept_out);
    std::vector<WritesHere> counted(3);
    auto around = [&](int i, const std::function<void()>& change) {
      return [&, i, change] {
        const WritesHere before = writes_here();
        change();
        const WritesHere after = writes_here();
        counted[i] = {after.published - before.published, after.uncertain - before.uncertain};
      };
    };
    auto threads = queue_in_order(
        db, {around(0, [&] { EXPECT_EQ(db.put("main", "a", val("1")).has_value(), !c.refused); }),
             around(1, [&] { EXPECT_FALSE(db.put("nope", "a", val("1"))); }),
             around(2, [&] { EXPECT_EQ(db.put("main", "b", val("1")).has_value(), !c.refused); })});
    held.gate->decide(false, c.refused);
    held.put.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(counted, (std::vector<WritesHere>{c.put, {0, 0}, c.put}));
    EXPECT_EQ(writes_here(), here) << "nothing counted on the test's own thread";
  }
}

namespace {

// Takes every batch after a pause (a slow disk) and counts them.
class SlowJournal : public lorimet::core::journal::Journal {
 public:
  std::expected<void, std::string> append(const Record&) override { return {}; }
  lorimet::core::journal::Appended append_all(std::span<const Record> records) override {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    ++batches;
    return {records.size(), std::nullopt};
  }
  std::atomic<int> batches{0};
};

}  // namespace

// Sixteen writers keep putting to main. A merge into main and a discard queued among them
// are each done within a few batches: the queue is first come, first served. The count is taken
// from outside the queue, so a test thread put off the processor between reading it and queueing
// its change sees more batches go by: of a few tries, the best must be within the bound, which a
// starved change never is.
TEST(QueueTest, MergeAndDiscardAreNotStarvedByAStreamOfWriters) {
  constexpr int kTries = 5;
  Db db = Db::build("main");
  for (int t = 0; t < kTries; ++t) {
    ASSERT_TRUE(db.fork("main", fmt::format("side{}", t)));
    ASSERT_TRUE(db.put(fmt::format("side{}", t), fmt::format("s{}", t), val("side")));
    ASSERT_TRUE(db.fork("main", fmt::format("doomed{}", t)));
  }
  auto journal = std::make_shared<SlowJournal>();
  db.set_journal(journal);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 16; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) ASSERT_TRUE(db.put("main", fmt::format("w{}", w), val(std::to_string(i))));
    });
  while (journal->batches < 20) std::this_thread::yield();
  int best_merge = INT_MAX, best_discard = INT_MAX;
  for (int t = 0; t < kTries; ++t) {
    int start = journal->batches;
    auto merged = db.merge(fmt::format("side{}", t), "main", MergePolicy::Theirs);
    best_merge = std::min(best_merge, journal->batches - start);
    start = journal->batches;
    auto discarded = db.discard(fmt::format("doomed{}", t));
    best_discard = std::min(best_discard, journal->batches - start);
    // Not fatal here: the writers still use the store.
    EXPECT_TRUE(merged);
    if (merged) {
      EXPECT_EQ(merged->kind, lorimet::core::merge::MergeKind::Merged);
    }
    EXPECT_TRUE(discarded);
  }
  stop = true;
  for (auto& t : writers) t.join();
  // The batch being written, the one of everything queued before, and its own.
  EXPECT_LE(best_merge, 3);
  EXPECT_LE(best_discard, 3);
  for (int t = 0; t < kTries; ++t) EXPECT_EQ((*db.get("main", fmt::format("s{}", t)))->value.view(), "side");
}

namespace {

// Notes every value the batches it takes put.
class NotingJournal : public lorimet::core::journal::Journal {
 public:
  std::expected<void, std::string> append(const Record& r) override {
    (void)append_all(std::span<const Record>(&r, 1));
    return {};
  }
  lorimet::core::journal::Appended append_all(std::span<const Record> records) override {
    std::lock_guard lock(mu_);
    for (const Record& r : records)
      if (const auto* c = r.get_if<Record::Commit>())
        for (const auto& op : c->ops)
          if (const auto* p = op.put()) taken_.insert(p->value.value.str());
    return {records.size(), std::nullopt};
  }
  bool took(const std::string& v) const {
    std::lock_guard lock(mu_);
    return taken_.contains(v);
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> taken_;
};

}  // namespace

// Sixty-four writers on one branch (and a few on others) and sixteen readers: every value a
// reader finds was taken by the journal before it became visible, and every acknowledged put
// is there at the end. Run under TSan as well.
TEST(QueueTest, SixtyFourWritersAndSixteenReaders) {
  Db db = Db::build("main");
  for (const char* b : {"b1", "b2"}) ASSERT_TRUE(db.fork("main", b));
  auto journal = std::make_shared<NotingJournal>();
  db.set_journal(journal);
  constexpr int kWriters = 64, kReaders = 16, kPuts = 25;
  std::atomic<bool> stop{false};
  std::atomic<int> early{0}, seen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      while (!stop) {
        const std::string branch = r % 4 == 0 ? "b1" : "main";
        auto view = db.read(branch);
        ASSERT_TRUE(view);
        for (const auto& [k, e] : view->list(fmt::format("w{}/", r * 4 % kWriters), std::nullopt)) {
          if (!journal->took(e->value.str())) ++early;
          ++seen;
        }
        (void)db.log(branch, 3);
        (void)db.branches();
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::string branch = w % 16 == 0 ? "b1" : w % 16 == 1 ? "b2" : "main";
      for (int i = 0; i < kPuts; ++i)
        ASSERT_TRUE(db.put(branch, fmt::format("w{}/{}", w, i), val(fmt::format("w{}.{}", w, i))));
    });
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_GT(seen.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    const std::string branch = w % 16 == 0 ? "b1" : w % 16 == 1 ? "b2" : "main";
    EXPECT_EQ(db.list(branch, fmt::format("w{}/", w))->size(), static_cast<std::size_t>(kPuts));
  }
  EXPECT_EQ((*db.log("main", 1))[0].seq, static_cast<std::uint64_t>((kWriters - 8) * kPuts));
}

}  // namespace queue_test
