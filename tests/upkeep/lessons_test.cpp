// Lessons: tidying, numbering, the cap, the parent of a fork, views and the newest lessons.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/upkeep/lessons.hpp"
#include "core/db.hpp"
#include "core/txn.hpp"
#include "support/json.hpp"

namespace lessons_test {
namespace {

namespace lessons = lorimet::upkeep::lessons;
namespace entry = lorimet::core::entry;
using lorimet::support::json::Value;
using lorimet::support::json::compact;
using lorimet::core::db::Db;

entry::Value val(std::string bytes, std::optional<std::string> by = std::nullopt) {
  entry::Value v;
  v.value = entry::Bytes(std::move(bytes));
  if (by) v.meta.emplace("lorimet.by", *by);
  return v;
}

void put(Db& db, std::string_view branch, std::string_view key, std::string bytes = "x") {
  ASSERT_TRUE(db.put(branch, key, val(std::move(bytes))).has_value()) << key;
}

// Puts many keys in one commit.
void fill(Db& db, std::string_view branch, const std::vector<std::string>& keys) {
  auto txn = lorimet::core::txn::Txn::open(db, branch);
  ASSERT_TRUE(txn);
  for (const auto& k : keys) ASSERT_TRUE(txn->put(k, val("old")));
  ASSERT_TRUE(std::move(*txn).commit("fill"));
}

std::vector<std::string> keys_under(const Db& db, std::string_view branch, std::string_view prefix) {
  std::vector<std::string> out;
  const auto listed = db.list(branch, prefix);
  for (const auto& [k, e] : listed.value()) out.push_back(k);
  return out;
}

lessons::Recorded task_lesson(Db& db, std::string_view text = "it failed") {
  auto r = lessons::record_about_task(db, "main", text, "t1", "ns", "alice");
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r.value_or(lessons::Recorded{});
}

TEST(LessonsTidy, Texts) {
  EXPECT_EQ(lessons::tidy("  a \n\t b  "), "a b");
  EXPECT_EQ(lessons::tidy("a\u00A0\u2003b\r\nc"), "a b c");  // Unicode white space
  for (const char* empty : {"", "   ", "\t\n\u2028"}) {
    EXPECT_EQ(lessons::tidy(empty),
              std::unexpected(std::string("a lesson cannot be empty; leave it out to discard without one")));
  }
  std::string long_text, kept;
  for (int i = 0; i < 301; ++i) {
    long_text += "\xC3\xA9";
    if (i < 300) kept += "\xC3\xA9";
  }
  EXPECT_EQ(lessons::tidy(long_text), kept);
  // The cut counts the joining spaces.
  EXPECT_EQ(lessons::tidy(std::string(299, 'a') + "   b"), std::string(299, 'a') + " ");
}

TEST(LessonsKeys, NumbersAndKeys) {
  EXPECT_EQ(lessons::key("shop", 42), "shop:lesson:00000042");
  EXPECT_EQ(lessons::key("shop", 100'000'000), "shop:lesson:100000000");
  const std::string p = "ns:lesson:";
  struct Case {
    const char* key;
    std::optional<std::uint64_t> number;
  };
  const Case cases[] = {
      {"ns:lesson:00000003", 3},  {"ns:lesson:10", 10},   {"ns:lesson:+5", 5},
      {"ns:lesson:notes", {}},    {"ns:lesson:", {}},     {"ns:lesson:+", {}},
      {"ns:lesson:-1", {}},       {"ns:lesson:1 ", {}},   {"ns:lesson:++1", {}},
      {"ns:lesson:18446744073709551615", UINT64_MAX},     {"ns:lesson:18446744073709551616", {}},
      {"other:lesson:1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lessons::number_of(c.key, p), c.number) << c.key;
}

TEST(LessonsWrite, FirstLessonAndItsEntry) {
  Db db = Db::build("main");
  const auto r = task_lesson(db);
  EXPECT_EQ(r.key, "ns:lesson:00000001");
  EXPECT_EQ(r.branch, "main");
  EXPECT_EQ(r.commit, *db.head("main"));
  const auto e = *db.get("main", r.key);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value.view(), R"({"lesson":"it failed","task":"t1"})");
  EXPECT_EQ(e->importance, 0.8f);
  EXPECT_EQ(e->embedding, std::nullopt);
  EXPECT_EQ(e->ttl_commits, std::nullopt);
  EXPECT_EQ(e->meta, (entry::Meta{{"lorimet.by", "alice"}}));
  EXPECT_EQ((*db.log("main", 1))[0].message, "lesson from task t1");
  // Without a writer the metadata is empty.
  auto anon = lessons::record_about_task(db, "main", "x", "t2", "ns", std::nullopt);
  ASSERT_TRUE(anon);
  EXPECT_TRUE((*db.get("main", anon->key))->meta.empty());
  // A missing branch fails with the store's error and writes nothing.
  auto missing = lessons::record_about_task(db, "gone", "x", "t", "ns", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<lorimet::core::error::Error::NoSuchBranch>());
}

TEST(LessonsWrite, NumberingSkipsGapsAndOtherKeys) {
  Db db = Db::build("main");
  fill(db, "main", {"ns:lesson:00000003", "ns:lesson:10", "ns:lesson:notes", "ns:lesson:99x"});
  EXPECT_EQ(task_lesson(db).key, "ns:lesson:00000011");
  // Numbering is per namespace and branch.
  ASSERT_TRUE(db.fork("main", "b"));
  auto other = lessons::record_about_task(db, "main", "x", "t", "shop", std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->key, "shop:lesson:00000001");
  auto on_b = lessons::record_about_task(db, "b", "x", "t", "ns", std::nullopt);
  ASSERT_TRUE(on_b);
  EXPECT_EQ(on_b->key, "ns:lesson:00000012");
  EXPECT_EQ(task_lesson(db).key, "ns:lesson:00000012");
}

TEST(LessonsWrite, CapOf200InOneCommit) {
  struct Case {
    int present;
    std::size_t deleted;
  };
  for (const Case c : {Case{199, 0}, Case{200, 1}, Case{205, 6}}) {
    Db db = Db::build("main");
    std::vector<std::string> keys = {"ns:lesson:notes"};
    for (int i = 1; i <= c.present; ++i) keys.push_back(lessons::key("ns", i));
    fill(db, "main", keys);
    const auto before = *db.head("main");
    const auto r = task_lesson(db);
    const auto log = *db.log("main", 2);
    EXPECT_EQ(log[1].id, before) << "one commit";
    EXPECT_EQ(log[0].op_count, 1 + c.deleted);
    const auto left = keys_under(db, "main", "ns:lesson:");
    EXPECT_EQ(left.size(), 201u) << "200 numbered and the note";  // never pruned
    EXPECT_EQ(left.back(), "ns:lesson:notes");
    EXPECT_EQ(left.front(), lessons::key("ns", 1 + c.deleted));
    EXPECT_EQ(r.key, lessons::key("ns", c.present + 1));
  }
}

TEST(LessonsWrite, EqualNumbersPruneByKey) {
  Db db = Db::build("main");
  std::vector<std::string> keys = {"ns:lesson:1", "ns:lesson:00000001"};
  for (int i = 2; i <= 199; ++i) keys.push_back(lessons::key("ns", i));
  fill(db, "main", keys);
  task_lesson(db);
  const auto left = keys_under(db, "main", "ns:lesson:");
  EXPECT_EQ(left.size(), 200u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "ns:lesson:00000001"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "ns:lesson:1"), 1);
}

TEST(LessonsWrite, ConcurrentWritersNeverShareANumber) {
  Db db = Db::build("main");
  std::vector<std::thread> threads;
  std::atomic<int> written = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&db, &written, t] {
      for (int i = 0; i < 20; ++i) {
        // A writer that loses every one of its attempts to the plain writes gives up with
        // BranchMoved; what counts is that no two written lessons share a number.
        auto r = lessons::record_about_task(db, "main", "x", "t", "ns", std::to_string(t));
        if (r)
          ++written;
        else
          EXPECT_TRUE(std::holds_alternative<lorimet::core::error::Error::BranchMoved>(r.error().variant()))
              << r.error().to_string();
      }
    });
  }
  // Plain writes to the same branch move the head under the lesson writers.
  threads.emplace_back([&db] {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(db.put("main", "ns:note:n" + std::to_string(i), val("y")));
  });
  for (auto& th : threads) th.join();
  const auto left = keys_under(db, "main", "ns:lesson:");
  ASSERT_EQ(left.size(), static_cast<std::size_t>(written.load()));
  ASSERT_GT(written.load(), 0);
  EXPECT_EQ(left.back(), lessons::key("ns", static_cast<std::uint64_t>(written.load())));
}

TEST(LessonsRecord, FromAFork) {
  Db db = Db::build("main");
  put(db, "main", "ns:note:a");
  ASSERT_TRUE(db.fork("main", "try"));
  put(db, "try", "ns:note:b");
  put(db, "try", "ns:note:c");
  auto r = lessons::record(db, "try", "dead end", "ns", "bob");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->branch, "main");
  EXPECT_EQ((*db.get("main", r->key))->value.view(), R"({"lesson":"dead end","branch":"try","commits":2})");
  EXPECT_EQ((*db.log("main", 1))[0].message, "lesson from try");
  // Once the fork is gone: the default branch, no commits.
  ASSERT_TRUE(db.discard("try"));
  r = lessons::record(db, "try", "late", "ns", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->branch, "main");
  EXPECT_EQ((*db.get("main", r->key))->value.view(), R"({"lesson":"late","branch":"try","commits":0})");
}

// A branch made at a commit names no source, as no fork of an earlier build did: the history
// decides.
void fork_unnamed(Db& db, std::string_view source, std::string_view name) {
  ASSERT_TRUE(db.create_branch(name, *db.head(source))) << name;
}

TEST(LessonsParent, WithoutANamedSourceTheHistoryDecides) {
  // A fork of a fork: A holds the origin, the default branch does not.
  {
    Db db = Db::build("main");
    put(db, "main", "k1");
    fork_unnamed(db, "main", "A");
    put(db, "A", "k2");
    fork_unnamed(db, "A", "F");
    put(db, "F", "k3");
    EXPECT_EQ(lessons::parent_of(db, "F"), "A");
    EXPECT_EQ(lessons::parent_of(db, "A"), "main");
    EXPECT_EQ(lessons::parent_of(db, "nope"), "main");
    // Once A is merged into the default branch both hold the origin equally: the default wins.
    ASSERT_TRUE(db.merge("A", "main", lorimet::core::merge::MergePolicy::Fail));
    EXPECT_EQ(lessons::parent_of(db, "F"), "main");
  }
  // Equal ranks apart from the name: the smaller name wins.
  {
    Db db = Db::build("main");
    put(db, "main", "k1");
    fork_unnamed(db, "main", "Y");
    fork_unnamed(db, "main", "X");
    put(db, "X", "k2");
    ASSERT_TRUE(db.merge("X", "Y", lorimet::core::merge::MergePolicy::Fail));  // fast-forward
    fork_unnamed(db, "X", "F");
    EXPECT_EQ(lessons::parent_of(db, "F"), "X");
  }
  // A sibling fork made at the same commit, with the parent moving on afterwards.
  {
    Db db = Db::build("main");
    put(db, "main", "k1");
    fork_unnamed(db, "main", "F");
    fork_unnamed(db, "main", "S");
    put(db, "main", "k2");
    EXPECT_EQ(lessons::parent_of(db, "F"), "main");
    EXPECT_EQ(lessons::parent_of(db, "S"), "main");
  }
  // A fork of the fork, with the parent further ahead than the child.
  {
    Db db = Db::build("main");
    put(db, "main", "k1");
    fork_unnamed(db, "main", "F");
    put(db, "F", "f1");
    fork_unnamed(db, "F", "C");
    put(db, "main", "k2");
    put(db, "main", "k3");
    EXPECT_EQ(lessons::parent_of(db, "F"), "main");
    EXPECT_EQ(lessons::parent_of(db, "C"), "F");
  }
  // A later fork of the parent, made after the fork's origin.
  {
    Db db = Db::build("main");
    put(db, "main", "k1");
    fork_unnamed(db, "main", "F");
    put(db, "main", "k2");
    fork_unnamed(db, "main", "L");
    put(db, "main", "k3");
    EXPECT_EQ(lessons::parent_of(db, "F"), "main");
  }
}

// The sequence a person ran: a fork merged back by a fast-forward leaves it on main's commit,
// and a later fork of main still names main.
TEST(LessonsParent, AForkOfMainAfterAFastForwardNamesMain) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.fork("main", "a"));
  put(db, "a", "x");
  ASSERT_TRUE(db.merge("a", "main", lorimet::core::merge::MergePolicy::Fail));
  ASSERT_TRUE(db.fork("main", "b"));
  put(db, "main", "z");
  put(db, "b", "y");
  auto r = lessons::record(db, "b", "b was a dead end", "ns", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->branch, "main");
  ASSERT_TRUE(db.discard("b"));
  ASSERT_TRUE(db.discard("a"));
  EXPECT_EQ(lessons::recent(db, "main", "ns", 10)->size(), 1u);
}

// Random orders of forks (of heads and of past sequences), writes, merges (fast-forwards
// among them), discards with and without lessons and names made again: a lesson lands on the
// branch its fork was made from while that branch lives, and never on the fork itself.
TEST(LessonsParent, ANamedSourceDecidesInEveryOrder) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Db db = Db::build("main");
    // The live branches, each with the incarnation of its name, and the source each fork names
    // (its name and incarnation); a name made again is a new incarnation.
    std::map<std::string, int> live{{"main", 0}};
    std::map<std::string, std::pair<std::string, int>> source;
    int incarnations = 0;
    const std::vector<std::string> names{"a", "b", "c", "d", "e", "f"};
    auto pick = [&](bool with_main) {
      std::vector<std::string> out;
      for (const auto& [n, i] : live)
        if (with_main || n != "main") out.push_back(n);
      return out.empty() ? std::string() : out[rng() % out.size()];
    };
    for (int step = 0; step < 120; ++step) {
      switch (rng() % 6) {
        case 0: {
          const std::string& name = names[rng() % names.size()];
          if (live.contains(name)) break;
          const std::string from = pick(true);
          const bool past = rng() % 3 == 0;
          auto head = (*db.log(from, 1))[0].seq;
          auto made = past ? db.fork_at(from, rng() % (head + 1), name) : db.fork(from, name);
          if (!made) break;  // a past sequence a merge left no map for
          live[name] = ++incarnations;
          source[name] = {from, live[from]};
          break;
        }
        case 1: {
          const std::string from = pick(true), into = pick(true);
          if (from != into) (void)db.merge(from, into, lorimet::core::merge::MergePolicy::Theirs);
          break;
        }
        case 2: {
          const std::string fork = pick(false);
          if (fork.empty()) break;
          const auto& [from, incarnation] = source[fork];
          const bool known = live.contains(from) && live[from] == incarnation;
          if (rng() % 3 != 0) {
            auto r = lessons::record(db, fork, "dead end " + std::to_string(step), "ns", std::nullopt);
            ASSERT_TRUE(r) << r.error().to_string();
            if (known) {
              EXPECT_EQ(r->branch, from) << fork << " at step " << step;
            }
            EXPECT_NE(r->branch, fork);
            EXPECT_TRUE(live.contains(r->branch));
          }
          ASSERT_TRUE(db.discard(fork));
          live.erase(fork);
          break;
        }
        default: {
          const std::string on = pick(true);
          put(db, on, "k" + std::to_string(rng() % 5), std::to_string(step));
        }
      }
    }
  }
}

// Many forks of main made, merged back by fast-forwards or discarded with a lesson, from
// eight threads at once: every lesson lands on main, none on a merged branch.
TEST(LessonsParent, ConcurrentDiscardsPutEveryLessonOnMain) {
  Db db = Db::build("main");
  put(db, "main", "ns:note:start");
  constexpr int kThreads = 8, kBranches = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = t; i < kBranches; i += kThreads) {
        const std::string name = "w" + std::to_string(i);
        if (!db.fork("main", name)) {
          ADD_FAILURE() << name;
          return;
        }
        EXPECT_TRUE(db.put(name, "ns:note:" + name, val("x")));
        if (i % 2 == 0) {
          // A merge into main races the others' writes there: the head it planned on moves.
          bool merged = false;
          for (int attempt = 0; attempt < 1000 && !merged; ++attempt)
            merged = db.merge(name, "main", lorimet::core::merge::MergePolicy::Theirs).has_value();
          EXPECT_TRUE(merged) << name;
          continue;
        }
        auto r = lessons::record(db, name, name + " was a dead end", "ns", std::nullopt);
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        if (r) {
          EXPECT_EQ(r->branch, "main") << name;
        }
        EXPECT_TRUE(db.discard(name));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> kept;
  const auto on_main = lessons::recent(db, "main", "ns", 1000);
  ASSERT_TRUE(on_main);
  for (const auto& v : *on_main) kept.insert(v["branch"].get<std::string>());
  std::set<std::string> discarded;
  for (int i = 1; i < kBranches; i += 2) discarded.insert("w" + std::to_string(i));
  EXPECT_EQ(kept, discarded);
}

TEST(LessonsView, Forms) {
  auto view = [](std::string bytes, std::optional<std::string> by = std::nullopt) {
    entry::Entry e;
    e.value = entry::Bytes(std::move(bytes));
    if (by) e.meta.emplace("lorimet.by", *by);
    return compact(lessons::view("ns:lesson:00000001", e));
  };
  EXPECT_EQ(view(R"({"lesson":"l","branch":"try","commits":2})", "bob"),
            R"({"key":"ns:lesson:00000001","lesson":"l","branch":"try","by":"bob"})");
  EXPECT_EQ(view(R"({"lesson":"l","task":"t1"})"),
            R"({"key":"ns:lesson:00000001","lesson":"l","branch":null,"by":null,"task":"t1"})");
  EXPECT_EQ(view("plain text"), R"({"key":"ns:lesson:00000001","lesson":"plain text","branch":null,"by":null})");
  EXPECT_EQ(view("bad \xFF"), "{\"key\":\"ns:lesson:00000001\",\"lesson\":\"bad \xEF\xBF\xBD\",\"branch\":null,\"by\":null}");
  EXPECT_EQ(view(R"({"lesson":[1,2]})"), R"({"key":"ns:lesson:00000001","lesson":[1,2],"branch":null,"by":null})");
  EXPECT_EQ(view("42"), R"({"key":"ns:lesson:00000001","lesson":"42","branch":null,"by":null})");
}

TEST(LessonsRecent, NewestFirstByKeyBytes) {
  Db db = Db::build("main");
  fill(db, "main", {"ns:lesson:99999998", "ns:lesson:notes", "ns:lessonx", "ns:lesson:+7"});
  auto r = lessons::record_about_task(db, "main", "a", "t", "ns", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "ns:lesson:99999999");
  r = lessons::record_about_task(db, "main", "b", "t", "ns", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "ns:lesson:100000000");
  auto keys = [&](std::size_t limit) {
    std::vector<std::string> out;
    const auto views = lessons::recent(db, "main", "ns", limit);
    for (const auto& v : views.value()) out.push_back(v["key"].get<std::string>());
    return out;
  };
  EXPECT_EQ(keys(3), (std::vector<std::string>{"ns:lesson:notes", "ns:lesson:99999999", "ns:lesson:99999998"}));
  EXPECT_EQ(keys(10), (std::vector<std::string>{"ns:lesson:notes", "ns:lesson:99999999", "ns:lesson:99999998",
                                                 "ns:lesson:100000000", "ns:lesson:+7"}));
  EXPECT_TRUE(keys(0).empty());
  EXPECT_EQ(compact((*lessons::recent(db, "main", "ns", 2))[1]),
            R"({"key":"ns:lesson:99999999","lesson":"a","branch":null,"by":null,"task":"t"})");
  EXPECT_FALSE(lessons::recent(db, "gone", "ns", 3).has_value());
}

TEST(LessonsRecent, MatchesTheReversedListing) {
  // Keys of assorted lengths and bytes, including one equal to the prefix's extension.
  Db db = Db::build("main");
  std::vector<std::string> keys = {"ns:lesson:", "ns:lesson:\xFF", "ns:lesson:\xFF\xFF", "ns:lesson:a",
                                   "ns:lesson:ab", "ns:lesson:abc", "ns:lesson:b", "ns:lesson:0"};
  for (int i = 0; i < 300; ++i) keys.push_back("ns:lesson:" + std::to_string(i * 7919 % 1000));
  fill(db, "main", keys);
  std::vector<std::string> listed = keys_under(db, "main", "ns:lesson:");
  std::reverse(listed.begin(), listed.end());
  for (std::size_t limit : {1u, 5u, 37u, 400u}) {
    std::vector<std::string> got;
    const auto views = lessons::recent(db, "main", "ns", limit);
    for (const auto& v : views.value()) got.push_back(v["key"].get<std::string>());
    std::vector<std::string> want(listed.begin(), listed.begin() + std::min(limit, listed.size()));
    EXPECT_EQ(got, want) << limit;
  }
}

}  // namespace

// Any client can write a lesson key. A value nested 200,000 deep (400 KB) is listed as its
// text, like any other value that is not a lesson record, instead of crashing the reader.
TEST(LessonsRecent, HostileDeepValueIsListedAsText) {
  Db db = Db::build("main");
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  put(db, "main", "ns:lesson:1", deep);
  put(db, "main", "ns:lesson:2", R"({"lesson":{"a":[[[1]]]},"branch":"b"})");
  const auto views = lessons::recent(db, "main", "ns", 5);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[1]["lesson"].get<std::string>(), deep);
  EXPECT_EQ(compact((*views)[0]),
            R"({"key":"ns:lesson:2","lesson":{"a":[[[1]]]},"branch":"b","by":null})");
}

}  // namespace lessons_test
